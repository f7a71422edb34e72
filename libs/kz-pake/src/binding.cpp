#include "kz/pake/binding.hpp"

#include <sodium.h>

#include <algorithm>

#include "kz/base/sodium.hpp"

namespace kz::pake {

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Shortest-form CBOR head.
void cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else if (n <= 0xffffffffull) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
}
void cbor_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  cbor_head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
void cbor_text(std::vector<std::uint8_t>& out, std::string_view t) {
  cbor_head(out, 3, t.size());
  out.insert(out.end(), t.begin(), t.end());
}
}  // namespace

bool public_id_form_ok(std::string_view public_id) noexcept {
  if (public_id.size() < 9 || public_id.size() > 16) return false;
  return std::all_of(public_id.begin(), public_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, PakeError> check_binding_form(const PakeBinding& b) {
  constexpr std::string_view kScheme = "https://";
  const std::string_view origin = b.origin;
  if (origin.size() <= kScheme.size() || !origin.starts_with(kScheme) || origin.ends_with('/'))
    return std::unexpected(PakeError::Binding);
  for (char c : origin.substr(kScheme.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
              c == ']';
    if (!ok) return std::unexpected(PakeError::Binding);
  }
  if (!public_id_form_ok(b.public_id)) return std::unexpected(PakeError::Binding);
  return {};
}

Sid derive_pake_sid(std::span<const std::uint8_t, 16> session_id, std::span<const std::uint8_t, 16> nonce_operator,
                    std::span<const std::uint8_t, 16> nonce_agent) {
  kz::base::ensure_sodium();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  auto label = bytes_of(kSidLabel);
  crypto_hash_sha512_update(&st, label.data(), label.size());
  crypto_hash_sha512_update(&st, session_id.data(), session_id.size());
  crypto_hash_sha512_update(&st, nonce_operator.data(), nonce_operator.size());
  crypto_hash_sha512_update(&st, nonce_agent.data(), nonce_agent.size());
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&st, digest);
  Sid sid{};
  std::copy(digest, digest + sid.size(), sid.begin());
  return sid;
}

std::vector<std::uint8_t> build_channel_identifier(const PakeBinding& b) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 2 + kChannelLabel.size() + 1 + 16 + 3 + b.public_id.size() + 2 * (2 + 32) + 9 +
              b.origin.size());
  cbor_head(out, 4, 6);
  cbor_text(out, kChannelLabel);
  cbor_bytes(out, b.session_id);
  cbor_text(out, b.public_id);
  cbor_bytes(out, b.operator_pk);
  cbor_bytes(out, b.agent_pk);
  cbor_text(out, b.origin);
  return out;
}

Bytes64 cpace_channel_identifier(const PakeBinding& b) {
  kz::base::ensure_sodium();
  // The channel identifier is always at least 128 bytes, so its length
  // prefix takes two bytes; lv_cat sizes every prefix from the length.
  std::vector<std::uint8_t> chan = build_channel_identifier(b);
  std::vector<std::uint8_t> ci_input = lv_cat({b.operator_pk, b.agent_pk, chan});
  Bytes64 ci{};
  crypto_hash_sha512(ci.data(), ci_input.data(), ci_input.size());
  return ci;
}

Bytes32 derive_confirm_key(const Sid& sid, const Isk& isk) {
  SecretBytes<32> out;
  // Cannot fail: 32 bytes is far within HKDF-SHA-512's output range.
  (void)hkdf_sha512(sid, isk.span(), bytes_of(kConfirmInfo), out.span());
  Bytes32 confirm{};
  std::copy(out.data(), out.data() + 32, confirm.begin());
  return confirm;
}

Bytes32 attendance_digest(std::span<const std::uint8_t> bytes) {
  kz::base::ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto label = bytes_of(kAttendanceLabel);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, bytes.data(), bytes.size());
  Bytes32 out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

}  // namespace kz::pake
