#include "kz/base/sodium.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kz::base {
namespace {

TEST(ConstantTimeEqual, LengthsAndBytes) {
  std::vector<std::uint8_t> d32(32, 0x5a);
  const struct {
    std::vector<std::uint8_t> a, b;
    bool eq;
  } cases[] = {
      {d32, d32, true},
      {std::vector<std::uint8_t>(31, 0x5a), d32, false},
      {d32, [&] { auto x = d32; x[31] ^= 1; return x; }(), false},
      {d32, [&] { auto x = d32; x[0] ^= 0x80; return x; }(), false},
      {{}, {}, true},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.eq);
  }
}

}  // namespace
}  // namespace kz::base
