#include "kz/base/secret.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace kz::base {
namespace {

TEST(Secret, FormatsAsRedactionMarker) {
  SecretString token("sk_live_abcdefghijklmnop");
  Secret key(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  EXPECT_EQ(fmt::format("{}|{}", token, key), "[REDIGIDO]|[REDIGIDO]");
}

TEST(Secret, MoveHandsOverTheBlockAndEmptiesTheSource) {
  SecretString a("0123456789");
  const char* block = a.data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.data(), block);  // no copy was made
  EXPECT_EQ(b.view(), "0123456789");
  EXPECT_TRUE(a.empty());      // NOLINT(bugprone-use-after-move)
}

TEST(Secret, AppendStaysWithinTheReservedCapacity) {
  auto s = SecretString::with_capacity(8);
  const char* block = s.data();
  EXPECT_TRUE(s.append("Bearer "));
  EXPECT_TRUE(s.append("x"));
  EXPECT_FALSE(s.append("y"));  // growing would reallocate and leave a copy
  EXPECT_EQ(s.view(), "Bearer x");
  EXPECT_EQ(s.data(), block);
}

TEST(Secret, ClearAndResizeZeroTheDroppedBytes) {
  Secret s(std::array<std::uint8_t, 4>{9, 9, 9, 9});
  const std::uint8_t* p = s.data();
  s.resize(2);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 0);
  s.clear();
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
}

TEST(Secret, EqualityComparesContentAndLength) {
  EXPECT_EQ(SecretString("abc"), SecretString("abc"));
  EXPECT_FALSE(SecretString("abc") == SecretString("abd"));
  EXPECT_FALSE(SecretString("abc") == SecretString("ab"));
  EXPECT_EQ(SecretString(""), SecretString());
}

}  // namespace
}  // namespace kz::base
