// Conventions shared by every signed payload: label readers over a decoded
// map, the external additional data that binds a kind to its context, and the
// domain labels in use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kz/identity/cbor.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

// Domain labels and signer roles of the external additional data.
inline constexpr std::string_view kDomainAuthzKeys = "kovra-zolt/authz-keys/v1";
inline constexpr std::string_view kDomainSessionAuthz = "kovra-zolt/session-authz/v1";
inline constexpr std::string_view kDomainPakeAuthz = "kovra-zolt/wz-pake-authz/v1";
inline constexpr std::string_view kDomainPakeResult = "kovra-zolt/wz-pake-result/v1";
inline constexpr std::string_view kDomainInstance = "kovra-zolt/wz-instance/v1";
inline constexpr std::string_view kDomainSessionCtx = "kovra-zolt/session-ctx/v1";

inline constexpr std::string_view kRoleRoot = "root";
inline constexpr std::string_view kRoleControlPlane = "control-plane";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleInstance = "wz-instance";

// Label 1 of every kind.
inline constexpr std::uint64_t kFormatVersion = 1;

// Texts of the readers.
inline constexpr std::string_view kMissingLabel = "campo obrigatório ausente";

// The deterministic encoding of [domain label, signer role] or
// [domain label, signer role, audience]. Cannot fail.
Bytes build_external_aad(std::string_view domain_label, std::string_view signer_role,
                         std::optional<std::string_view> audience = std::nullopt);

// Label readers. Each finds the first entry whose key is the unsigned integer
// `label`, removes it (the last entry moves into its place) and converts the
// value. Missing: InvalidFormat "campo obrigatório ausente"; wrong kind or
// length: Malformed. `map` must hold a map value.
[[nodiscard]] std::expected<CborValue, ContextError> take_value(CborValue::Map& map, std::uint64_t label);
std::optional<CborValue> take_optional(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::string, ContextError> take_text(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::uint64_t, ContextError> take_unsigned(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<bool, ContextError> take_bool(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::vector<std::string>, ContextError> take_text_list(CborValue::Map& map,
                                                                     std::uint64_t label);
[[nodiscard]] std::expected<std::pair<std::string, Bytes>, ContextError> take_text_bytes_pair(CborValue::Map& map,
                                                                                std::uint64_t label);
[[nodiscard]] std::expected<Bytes16, ContextError> take_bytes16(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<Bytes32, ContextError> take_bytes32(CborValue::Map& map, std::uint64_t label);
// A map value taken whole (Malformed when the value is not a map).
[[nodiscard]] std::expected<CborValue::Map, ContextError> take_map(CborValue::Map& map, std::uint64_t label);

// Converters for values already taken.
[[nodiscard]] std::expected<Bytes16, ContextError> bytes16_of(const CborValue& value);
[[nodiscard]] std::expected<Bytes32, ContextError> bytes32_of(const CborValue& value);

// Payload bytes decoded as a map (Malformed when they hold another kind).
[[nodiscard]] std::expected<CborValue::Map, ContextError> decode_payload_map(std::span<const std::uint8_t> payload);

// Label 1 must be the unsigned 1: another number is Version, another kind
// Malformed, absence "campo obrigatório ausente".
[[nodiscard]] std::expected<void, ContextError> take_format_version(CborValue::Map& map);

// Byte order of texts: shorter first when one is a prefix of the other.
bool texts_strictly_ascending(const std::vector<std::string>& texts);
bool texts_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool texts_contain(const std::vector<std::string>& texts, std::string_view text);

// Saturating addition of Unix seconds.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace kz::identity
