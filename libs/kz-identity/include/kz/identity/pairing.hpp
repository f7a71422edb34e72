// Pairing-code rules: normalising a typed code, the alphabet and entropy
// policy, the keyed code digest, constant-time comparison and the short
// grouped fingerprint shown to people.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kz/base/secret.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

// Longest typed text accepted before normalisation, and longest normal form.
inline constexpr std::size_t kMaxTypedPairingCode = 256;
inline constexpr std::size_t kMaxPairingCode = 64;
// Alphabet size assumed when no alphabet is configured.
inline constexpr std::uint64_t kDefaultCodeAlphabetSize = 32;
// A code must carry at least 2^40 possibilities.
inline constexpr unsigned kMinCodeEntropyBits = 40;

inline constexpr std::size_t kCodeDigestSize = 32;
using CodeDigest = std::array<std::uint8_t, kCodeDigestSize>;
using CodeKey = std::array<std::uint8_t, 32>;

// A code in normal form: 1 to 64 bytes of 0x21..0x7E, no lowercase, no '-'.
// Held in wiped memory; never printed.
class PairingCode {
 public:
  std::string_view view() const noexcept { return code_.view(); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(code_.data()), code_.size()};
  }
  std::size_t size() const noexcept { return code_.size(); }

 private:
  friend std::expected<PairingCode, IdentityError> parse_pairing_code(std::string_view text);
  explicit PairingCode(base::SecretString code) : code_(std::move(code)) {}
  base::SecretString code_;
};

inline constexpr std::string_view kPairingCodeDebug = "PairingCode(<redigido>)";

// Drops spaces and '-', upper-cases a-z, refuses anything outside 0x21..0x7E.
[[nodiscard]] std::expected<base::SecretString, IdentityError> normalize_pairing_code(std::string_view typed);

// The text must already be its own normal form.
[[nodiscard]] std::expected<PairingCode, IdentityError> parse_pairing_code(std::string_view text);

// At least 2 distinct printable bytes, none lowercase or '-'. Gives the alphabet back.
[[nodiscard]] std::expected<std::string, IdentityError> check_code_alphabet(std::string_view alphabet);

// Every byte in the alphabet (when one is given) and size^length >= 2^40.
[[nodiscard]] std::expected<void, IdentityError> check_code_policy(std::optional<std::string_view> alphabet,
                                                     std::span<const std::uint8_t> code);
[[nodiscard]] std::expected<void, IdentityError> check_code_policy(std::optional<std::string_view> alphabet,
                                                     std::string_view code);

// True when value is at least the larger floor and at most the ceiling.
constexpr bool check_policy_bound(std::uint64_t value, std::uint64_t first_floor,
                                  std::uint64_t second_floor, std::uint64_t ceiling) noexcept {
  const std::uint64_t floor = first_floor > second_floor ? first_floor : second_floor;
  return value >= floor && value <= ceiling;
}

// HMAC-SHA-256 (RFC 2104) under a 32-byte key.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t> message);

// 8 bytes as "0123-4567-89AB-CDEF".
std::string format_short_fingerprint(std::span<const std::uint8_t, 8> bytes);

}  // namespace kz::identity

template <>
struct fmt::formatter<kz::identity::PairingCode> : fmt::formatter<std::string_view> {
  auto format(const kz::identity::PairingCode&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::identity::kPairingCodeDebug, ctx);
  }
};
