#include "kz/proto/types.hpp"

#include <limits>

#include "utf8.hpp"

namespace kz::proto {

namespace {
constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_snake_tail(char c) noexcept { return is_lower(c) || is_digit(c) || c == '_'; }

// One segment of the snake form: a-z, then a-z, 0-9 or '_'.
bool is_snake_segment(std::string_view s) noexcept {
  if (s.empty() || !is_lower(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!is_snake_tail(s[i])) return false;
  }
  return true;
}

bool two_digits(std::string_view s, std::size_t at, int lo, int hi) noexcept {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  const int v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return v >= lo && v <= hi;
}
}  // namespace

bool check_char_count(std::string_view text, std::size_t min, std::size_t max) noexcept {
  const std::size_t limit = max == std::numeric_limits<std::size_t>::max() ? max : max + 1;
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
  // Whole blocks while the budget cannot be exceeded inside one.
  while (i + 32 <= n && limit - count > 32) {
    for (std::size_t k = 0; k < 32; ++k) {
      count += detail::is_continuation(static_cast<unsigned char>(text[i + k])) ? 0 : 1;
    }
    i += 32;
  }
  for (; i < n && count < limit; ++i) {
    count += detail::is_continuation(static_cast<unsigned char>(text[i])) ? 0 : 1;
  }
  return count >= min && count <= max;
}

bool is_valid_utf8(std::string_view text) noexcept { return detail::valid_utf8(text); }

bool is_snake_identifier(std::string_view text) noexcept { return text.size() <= 32 && is_snake_segment(text); }

bool is_error_code(std::string_view text) noexcept {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view segment = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!is_snake_segment(segment)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_trace_id(std::string_view text) noexcept {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

bool is_plain_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool parse_rfc3339(std::string_view s) noexcept {
  if (s.size() < 20 || s.size() > 64) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(s[i])) return false;
  }
  if (s[4] != '-' || !two_digits(s, 5, 1, 12) || s[7] != '-' || !two_digits(s, 8, 1, 31)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!two_digits(s, 11, 0, 23) || s[13] != ':' || !two_digits(s, 14, 0, 59) || s[16] != ':' ||
      !two_digits(s, 17, 0, 60)) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == first) return false;
  }
  const std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-')) return false;
  return two_digits(zone, 1, 0, 23) && zone[3] == ':' && two_digits(zone, 4, 0, 59);
}

bool is_access_token(std::string_view token) noexcept {
  return detail::valid_utf8(token) && check_char_count(token, 16, 4096);
}

std::expected<kz::base::SecretString, ContractError> check_access_token(kz::base::SecretString token) {
  if (!is_access_token(token.view())) return std::unexpected(kAccessTokenError);  // the holder wipes the token
  return token;
}

namespace detail {
bool ErrorCodeRule::check(std::string_view text) noexcept { return text.size() <= 100 && is_error_code(text); }
bool TraceIdRule::check(std::string_view text) noexcept { return is_trace_id(text); }
bool SdpMidRule::check(std::string_view text) noexcept { return valid_utf8(text) && check_char_count(text, 0, kSdpMidMaxChars); }
bool PublicIdRule::check(std::string_view text) noexcept {
  if (text.size() < 9 || text.size() > 16) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}
bool PermissionRule::check(std::string_view text) noexcept { return is_snake_identifier(text); }
bool SdpRule::check(std::string_view text) noexcept {
  return valid_utf8(text) && check_char_count(text, kSdpMinChars, kSdpMaxChars);
}
bool CandidateRule::check(std::string_view text) noexcept {
  return valid_utf8(text) && check_char_count(text, 0, kCandidateMaxChars);
}
}  // namespace detail

}  // namespace kz::proto
