// Statements about an operator, signed with role "operator" and bound to an
// audience (a canonical https origin): the operator key statement, the
// signalling-service token and the operator authentication. Errors are
// ContextError values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kz/identity/authz.hpp"
#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

inline constexpr std::string_view kDomainOperatorKey = "kovra-zolt/operator-key/v1";
inline constexpr std::string_view kDomainSignalingToken = "kovra-zolt/f5-signaling-token/v1";
inline constexpr std::string_view kDomainOperatorAuth = "kovra-zolt/f5-operator-auth/v1";

inline constexpr std::string_view kPurposeOperatorKey = "operator-key";
inline constexpr std::string_view kPurposeSignalingToken = "f5-signaling-token";
inline constexpr std::string_view kPurposeOperatorAuth = "f5-operator-auth";

// Reader texts.
inline constexpr std::string_view kStatementPurpose = "purpose inesperado";
inline constexpr std::string_view kStatementAudience = "audiência inválida";
inline constexpr std::string_view kStatementAudienceForm = "audiência fora da forma canônica";
inline constexpr std::string_view kStatementUnknownLabel = "rótulo desconhecido";
inline constexpr std::string_view kStatementScope = "scope inválido";
inline constexpr std::string_view kStatementAccessMode = "access_mode inválido";
inline constexpr std::string_view kStatementIncoherent = "escopo, alvo e access_mode incoerentes";
inline constexpr std::string_view kStatementPublicId = "public_id inválido";
inline constexpr std::string_view kStatementPermissions =
    "requested_permissions tem de ser ordenado e sem repetição";
inline constexpr std::string_view kStatementRole = "papel inesperado";
inline constexpr std::string_view kStatementAudienceField = "audiência do payload";

enum class OperatorAccessMode : std::uint8_t { Supervised = 0, Unattended = 1 };

// Scope stavel names a device, scope nimbrel a support ID.
struct DeviceTarget {
  Bytes16 device_id{};
  friend bool operator==(const DeviceTarget&, const DeviceTarget&) = default;
};
struct PublicIdTarget {
  std::string public_id;
  friend bool operator==(const PublicIdTarget&, const PublicIdTarget&) = default;
};
using OperatorTarget = std::variant<DeviceTarget, PublicIdTarget>;

struct OperatorKeyClaims {
  std::string audience;                            // 5
  std::vector<std::string> requested_permissions;  // 11
  OperatorTarget target;                           // 9
  Bytes16 first_id{};                              // 3
  Bytes16 second_id{};                             // 4
  std::uint64_t number = 0;                        // 6
  Bytes16 third_id{};                              // 8
  Scope scope = Scope::Stavel;                     // 7
  std::optional<OperatorAccessMode> access_mode;   // 10, stavel only

  friend bool operator==(const OperatorKeyClaims&, const OperatorKeyClaims&) = default;
};

struct SignalingTokenClaims {
  std::string audience;     // 5
  Bytes16 first_id{};       // 3
  Bytes16 second_id{};      // 4
  std::uint64_t number = 0; // 6
  Bytes16 third_id{};       // 7
  Bytes16 fourth_id{};      // 8

  friend bool operator==(const SignalingTokenClaims&, const SignalingTokenClaims&) = default;
};

struct OperatorAuthClaims {
  std::string audience;            // 6
  Bytes16 id{};                    // 3
  Bytes32 first_value{};           // 4
  Bytes32 second_value{};          // 5
  std::uint64_t first_number = 0;  // 7
  // label 8 is always the role "operator"
  Bytes16 second_id{};             // 9
  std::uint64_t second_number = 0; // 10

  friend bool operator==(const OperatorAuthClaims&, const OperatorAuthClaims&) = default;
};

// [domain label, "operator", audience].
Bytes build_operator_aad(std::string_view domain_label, std::string_view audience);

// Decodes the payload, checks labels 1 and 2 and gives the rest of the map.
[[nodiscard]]
std::expected<CborValue::Map, ContextError> decode_statement_payload(std::span<const std::uint8_t> payload,
                                                                     std::string_view purpose);

// Envelope, key and signature under [domain, "operator", audience]; gives the payload bytes.
[[nodiscard]] std::expected<Bytes, ContextError> verify_operator_statement(std::span<const std::uint8_t> bytes,
                                                             std::string_view domain_label,
                                                             std::string_view audience,
                                                             std::span<const std::uint8_t, 32> verifying_key);

// Consistency of scope, target, access mode, public_id and permission order.
[[nodiscard]] std::expected<void, ContextError> check_operator_key_claims(const OperatorKeyClaims& claims);

[[nodiscard]]
std::expected<Bytes, ContextError> sign_operator_key(const OperatorKeyClaims& claims, const SigningKey& key);
[[nodiscard]]
std::expected<Bytes, ContextError> sign_signaling_token(const SignalingTokenClaims& claims, const SigningKey& key);
[[nodiscard]]
std::expected<Bytes, ContextError> sign_operator_auth(const OperatorAuthClaims& claims, const SigningKey& key);

[[nodiscard]] std::expected<OperatorKeyClaims, ContextError> verify_operator_key(std::span<const std::uint8_t> bytes,
                                                                   std::string_view audience,
                                                                   std::span<const std::uint8_t, 32> key);
[[nodiscard]]
std::expected<SignalingTokenClaims, ContextError> verify_signaling_token(std::span<const std::uint8_t> bytes,
                                                                         std::string_view audience,
                                                                         std::span<const std::uint8_t, 32> key);
[[nodiscard]] std::expected<OperatorAuthClaims, ContextError> verify_operator_auth(std::span<const std::uint8_t> bytes,
                                                                     std::string_view audience,
                                                                     std::span<const std::uint8_t, 32> key);

}  // namespace kz::identity
