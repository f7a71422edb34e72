// UTF-8 helpers shared by the reader, the writer and the text checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kz/base/utf8.hpp"

namespace kz::proto::detail {

using kz::base::utf8_decode;
using kz::base::utf8_sequence;
constexpr bool is_continuation(unsigned char c) noexcept { return kz::base::is_utf8_continuation(c); }

inline void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) noexcept;

}  // namespace kz::proto::detail

namespace kz::proto::detail {

// Skips bytes that a JSON string holds as they are (no quote, backslash or
// control character; with `ascii_only`, no byte >= 0x80 either), eight at a
// time where possible. Returns the index of the first other byte, or n.
inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t n, bool ascii_only) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t high_mask = ascii_only ? kHigh : 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    // A byte below 0x20 (exact for a bound below 0x80), a quote or a backslash.
    const std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                                  has_zero(w ^ (kOnes * '\\')) | (w & high_mask);
    if (special) break;
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (ascii_only && c >= 0x80)) break;
  }
  return i;
}

}  // namespace kz::proto::detail
