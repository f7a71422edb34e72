#include "kz/base/variant_ref.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kz::base {
namespace {

TEST(VariantRef, GivesTheHeldAlternativeAndStopsOnAnother) {
  std::variant<int, std::string> v = std::string("texto");
  variant_ref<std::string>(v) += "!";
  EXPECT_EQ(variant_ref<1>(v), "texto!");
  const auto& cv = v;
  static_assert(std::is_same_v<decltype(variant_ref<1>(cv)), const std::string&>);
  EXPECT_DEATH((void)variant_ref<int>(v), "does not hold");
  EXPECT_DEATH((void)variant_ref<0>(cv), "does not hold");
}

}  // namespace
}  // namespace kz::base
