#include "kz/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kz::base {
namespace {

TEST(Utf8, DecodesWellFormedScalarsAndRefusesTheRest) {
  struct Row {
    std::string bytes;
    std::size_t length;  // 0: not well formed
    char32_t scalar;
  };
  const Row rows[] = {
      {"A", 1, U'A'},
      {"\xC3\xA7", 2, U'ç'},
      {"\xE2\x80\xAE", 3, 0x202E},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},              // overlong
      {"\xE0\x80\xAF", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},          // surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xE2\x80", 0, 0},              // cut short
      {"\x80", 0, 0},                  // lone continuation
      {"\xC3\x28", 0, 0},              // no continuation
  };
  for (const auto& row : rows) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(row.bytes, 0, cp), row.length) << testing::PrintToString(row.bytes);
    if (row.length != 0) {
      EXPECT_EQ(cp, row.scalar) << testing::PrintToString(row.bytes);
    }
  }
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_TRUE(is_unicode_white_space(U'\t'));
  EXPECT_FALSE(is_unicode_white_space(0x200B));  // zero-width space is not White_Space
}

}  // namespace
}  // namespace kz::base
