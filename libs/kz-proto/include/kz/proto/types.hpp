// Value types of the signalling contract: bounded texts, byte fields, the
// secret operator token, the text checks and the cross-field error type.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kz/base/secret.hpp"

namespace kz::proto {

// A refusal by one of the contract's checks: always one of the fixed texts.
class ContractError {
 public:
  constexpr explicit ContractError(std::string_view text) noexcept : text_(text) {}
  constexpr std::string_view display() const noexcept { return text_; }
  friend constexpr bool operator==(const ContractError& a, const ContractError& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string_view text_;
};

using Bytes = std::vector<std::uint8_t>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Fixed-size secret bytes: wiped on destruction and before being overwritten,
// compared in constant time, formatted as "[REDIGIDO]".
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretArray(const SecretArray& other) noexcept : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { kz::base::wipe(bytes_.data(), N); }

  std::span<std::uint8_t, N> bytes() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
  static constexpr std::size_t size() noexcept { return N; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    unsigned diff = 0;
    for (std::size_t i = 0; i < N; ++i) diff |= static_cast<unsigned>(a.bytes_[i] ^ b.bytes_[i]);
    return diff == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// ---- Text checks.

// True when the text has min..=max Unicode scalar values. Reads at most max + 1
// characters. The text must be valid UTF-8 (as every contract text is).
bool check_char_count(std::string_view text, std::size_t min, std::size_t max) noexcept;
// 1 to 32 bytes: a-z, then a-z, 0-9 or '_' (the Permission form).
bool is_snake_identifier(std::string_view text) noexcept;
// Dot-separated segments of the snake form, with no length limit.
bool is_error_code(std::string_view text) noexcept;
// 8 to 64 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool is_trace_id(std::string_view text) noexcept;
// 1 to 64 bytes of A-Z, a-z, 0-9, '+', '-' and '.'.
bool is_plain_label(std::string_view text) noexcept;
// Strict RFC 3339 date-time ("2024-01-31T23:59:60Z", "2024-01-31t10:00:00.5+03:00").
bool parse_rfc3339(std::string_view text) noexcept;
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

inline constexpr ContractError kAccessTokenError{"access_token fora de 16..=4096"};
// A bearer token of 16 to 4,096 characters; the token is handed back, or wiped on refusal.
[[nodiscard]] std::expected<kz::base::SecretString, ContractError> check_access_token(kz::base::SecretString token);
bool is_access_token(std::string_view token) noexcept;

// ---- Bounded contract texts.

// Lengths in characters (Unicode scalar values), as the contract bounds them.
inline constexpr std::size_t kSdpMidMaxChars = 64;
inline constexpr std::size_t kSdpMinChars = 1;
inline constexpr std::size_t kSdpMaxChars = 65'536;
inline constexpr std::size_t kCandidateMaxChars = 1'024;

namespace detail {
struct ErrorCodeRule {
  static constexpr std::string_view kError = "ErrorCode fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct TraceIdRule {
  static constexpr std::string_view kError = "TraceId fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct SdpMidRule {
  static constexpr std::string_view kError = "SdpMid fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct PublicIdRule {
  static constexpr std::string_view kError = "PublicId fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct PermissionRule {
  static constexpr std::string_view kError = "Permission fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct SdpRule {
  static constexpr std::string_view kError = "Sdp fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
struct CandidateRule {
  static constexpr std::string_view kError = "Candidate fora do formato do contrato";
  static bool check(std::string_view text) noexcept;
};
}  // namespace detail

// A text that can only be made through its checking constructor `make`.
template <class Rule>
class ContractText {
 public:
  static constexpr ContractError kError{Rule::kError};

  // The empty text, as a moved-from value holds it; only `make` gives a checked value.
  ContractText() = default;

  [[nodiscard]] static std::expected<ContractText, ContractError> make(std::string text) {
    if (!Rule::check(text)) return std::unexpected(kError);
    return ContractText(std::move(text));
  }
  const std::string& text() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  std::string into_text() && noexcept { return std::move(text_); }

  friend bool operator==(const ContractText&, const ContractText&) = default;
  friend auto operator<=>(const ContractText&, const ContractText&) = default;

 private:
  explicit ContractText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// 1-100 bytes of dot-joined snake segments ("auth.token_expired").
using ErrorCode = ContractText<detail::ErrorCodeRule>;
// 8-64 bytes of A-Z a-z 0-9 - _.
using TraceId = ContractText<detail::TraceIdRule>;
// 0 to kSdpMidMaxChars characters.
using SdpMid = ContractText<detail::SdpMidRule>;
// 9-16 ASCII digits.
using PublicId = ContractText<detail::PublicIdRule>;
// 1-32 bytes of the snake form ("view").
using Permission = ContractText<detail::PermissionRule>;
// kSdpMinChars to kSdpMaxChars characters.
using Sdp = ContractText<detail::SdpRule>;
// 0 to kCandidateMaxChars characters.
using Candidate = ContractText<detail::CandidateRule>;

// Marks a value for diagnostic output: formats as the bare marker "[REDIGIDO]".
template <class T>
struct Redacted {
  const T& value;
};

}  // namespace kz::proto

template <class Rule>
struct fmt::formatter<kz::proto::ContractText<Rule>> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::ContractText<Rule>& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};

template <std::size_t N>
struct fmt::formatter<kz::proto::SecretArray<N>> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::SecretArray<N>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::base::kRedacted, ctx);
  }
};

template <class T>
struct fmt::formatter<kz::proto::Redacted<T>> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::Redacted<T>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::base::kRedacted, ctx);
  }
};

template <>
struct fmt::formatter<kz::proto::ContractError> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::ContractError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
