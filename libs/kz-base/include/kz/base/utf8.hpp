// Reading UTF-8 one scalar value at a time, and Unicode's white space: the
// protocol's text checks, the console and the window's texts share them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kz::base {

constexpr bool is_utf8_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts at s[i] (a byte >= 0x80), or 0:
// overlong forms, surrogates and values above U+10FFFF are not well formed.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && is_utf8_continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char c1 = at(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return is_utf8_continuation(c1) && is_utf8_continuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char c1 = at(1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return is_utf8_continuation(c1) && is_utf8_continuation(at(2)) && is_utf8_continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// The scalar value of a well-formed sequence of `len` bytes at s[i].
inline char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t len) noexcept {
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return at(0);
    case 2: return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
    case 3: return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    default: return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
}

// Decodes the scalar at s[i] (i < s.size()) into `cp`; its length, 0 when the
// bytes there are not well-formed UTF-8.
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = c < 0x80 ? 1 : utf8_sequence(s, i);
  if (len != 0) cp = utf8_decode(s, i, len);
  return len;
}

// Unicode's White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kz::base
