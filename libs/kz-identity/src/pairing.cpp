#include "kz/identity/pairing.hpp"

#include <sodium.h>

namespace kz::identity {
namespace {

constexpr bool is_printable(unsigned char c) noexcept { return c >= 0x21 && c <= 0x7E; }
constexpr bool is_lower(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }

IdentityError invalid_code() { return IdentityError(IdentityError::Kind::InvalidCode); }
IdentityError code_policy() { return IdentityError(IdentityError::Kind::CodePolicy); }

// size^length >= 2^40, computed exactly: the product only grows, so a product
// that no longer fits 64 bits is far above the floor.
bool reaches_entropy_floor(std::uint64_t size, std::size_t length) noexcept {
  if (length == 0) return false;
  constexpr std::uint64_t kFloor = std::uint64_t{1} << kMinCodeEntropyBits;
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < length; ++i) {
    if (__builtin_mul_overflow(total, size, &total)) return true;
    if (total >= kFloor) return true;
    if (total == 0) return false;
  }
  return false;
}

}  // namespace

std::expected<base::SecretString, IdentityError> normalize_pairing_code(std::string_view typed) {
  if (typed.empty() || typed.size() > kMaxTypedPairingCode) return std::unexpected(invalid_code());
  auto out = base::SecretString::with_capacity(kMaxPairingCode);
  for (const char ch : typed) {
    // Any byte >= 0x80 starts a non-ASCII character, and every such character
    // is refused, so a byte walk is the same as a character walk here.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '-') continue;
    if (!is_printable(c)) return std::unexpected(invalid_code());
    const char kept = is_lower(c) ? static_cast<char>(c - 'a' + 'A') : ch;
    if (!out.append(std::string_view(&kept, 1))) return std::unexpected(invalid_code());
  }
  if (out.empty()) return std::unexpected(invalid_code());
  return out;
}

std::expected<PairingCode, IdentityError> parse_pairing_code(std::string_view text) {
  auto normal = normalize_pairing_code(text);
  if (!normal) return std::unexpected(normal.error());
  if (normal->view() != text) return std::unexpected(invalid_code());
  return PairingCode(std::move(*normal));
}

std::expected<std::string, IdentityError> check_code_alphabet(std::string_view alphabet) {
  const IdentityError out_of_bounds(IdentityError::Kind::PolicyOutOfBounds);
  if (alphabet.size() < 2) return std::unexpected(out_of_bounds);
  std::array<bool, 256> seen{};
  for (const char ch : alphabet) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_printable(c) || is_lower(c) || c == '-') return std::unexpected(out_of_bounds);
    if (seen[c]) return std::unexpected(out_of_bounds);
    seen[c] = true;
  }
  return std::string(alphabet);
}

std::expected<void, IdentityError> check_code_policy(std::optional<std::string_view> alphabet,
                                                     std::span<const std::uint8_t> code) {
  std::uint64_t size = kDefaultCodeAlphabetSize;
  if (alphabet) {
    std::array<bool, 256> member{};
    for (const char ch : *alphabet) member[static_cast<unsigned char>(ch)] = true;
    for (const std::uint8_t c : code) {
      if (!member[c]) return std::unexpected(code_policy());
    }
    size = alphabet->size();
  }
  if (!reaches_entropy_floor(size, code.size())) return std::unexpected(code_policy());
  return {};
}

std::expected<void, IdentityError> check_code_policy(std::optional<std::string_view> alphabet,
                                                     std::string_view code) {
  return check_code_policy(
      alphabet, std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

std::string format_short_fingerprint(std::span<const std::uint8_t, 8> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(19);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace kz::identity
