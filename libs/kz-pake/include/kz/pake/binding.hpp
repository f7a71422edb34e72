// What ties one key exchange to its signalling session, support ID, origin
// and the two parties' keys, and the values derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kz/pake/cpace.hpp"
#include "kz/pake/error.hpp"

namespace kz::pake {

inline constexpr std::string_view kChannelLabel = "kovra-zolt/wz-pake/v1";
inline constexpr std::string_view kSidLabel = "kovra-zolt/wz-pake-sid/v1";
inline constexpr std::string_view kConfirmInfo = "kovra-zolt/wz-pake-confirm/v1";
inline constexpr std::string_view kAttendanceLabel = "kovra-zolt/wz-attendance/v1";

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

struct PakeBinding {
  std::string public_id;  // the support ID, 9 to 16 ASCII digits
  std::string origin;     // the canonical API origin
  Bytes16 session_id{};   // the signalling session id
  Bytes16 nonce_agent{};  // the agent's challenge nonce
  Bytes32 operator_pk{};
  Bytes32 agent_pk{};

  friend bool operator==(const PakeBinding&, const PakeBinding&) = default;
};

// The form checks both sides run before an exchange (Binding on failure):
// origin longer than 8 bytes, "https://", no trailing "/", only a-z 0-9 - . : [ ]
// after the scheme; public_id 9 to 16 ASCII digits. Not a canonicality check.
[[nodiscard]] std::expected<void, PakeError> check_binding_form(const PakeBinding& binding);
bool public_id_form_ok(std::string_view public_id) noexcept;

// First 16 bytes of SHA-512(sid label || session_id || nonce_operator || nonce_agent).
Sid derive_pake_sid(std::span<const std::uint8_t, 16> session_id, std::span<const std::uint8_t, 16> nonce_operator,
                    std::span<const std::uint8_t, 16> nonce_agent);
// The deterministic CBOR array [label, session_id, public_id, operator_pk, agent_pk, origin].
std::vector<std::uint8_t> build_channel_identifier(const PakeBinding& binding);
// CI = SHA-512(lv_cat(operator_pk, agent_pk, channel identifier)).
Bytes64 cpace_channel_identifier(const PakeBinding& binding);
// pake_confirm = HKDF-SHA-512(salt sid, ikm ISK, info confirm label), 32 bytes.
Bytes32 derive_confirm_key(const Sid& sid, const Isk& isk);
// SHA-256(attendance label || bytes), no length prefix.
Bytes32 attendance_digest(std::span<const std::uint8_t> bytes);

}  // namespace kz::pake
