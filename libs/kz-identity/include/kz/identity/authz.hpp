// The authorization key list (signed by the trusted root key) and the two
// authorization tokens the control plane signs with its keys: verifiers for
// the agent, writers for the issuer side (tests and the operator double).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"
#include "kz/proto/message.hpp"

namespace kz::identity {

// ---- key list --------------------------------------------------------------

enum class KeyState : std::uint8_t { Active = 0, Retired = 1 };

inline constexpr std::uint64_t kKeyListMaxLifetime = 2'592'000;  // 30 days
inline constexpr std::uint64_t kKeyListIssueSkew = 300;
inline constexpr std::size_t kKeyListMaxEntries = 16;

struct AuthzKeyEntry {
  Kid kid{};
  PublicKey public_key{};
  std::uint64_t not_after = 0;  // exclusive
  KeyState state = KeyState::Active;
  // Set by the list verifier and new_key_entry: the key is a valid point of
  // the prime-order subgroup. An entry built by hand stays unusable.
  bool usable_point = false;

  friend bool operator==(const AuthzKeyEntry&, const AuthzKeyEntry&) = default;
};

struct AuthzKeyList {
  std::vector<AuthzKeyEntry> entries;
  std::uint64_t issued_at = 0;
  std::uint64_t not_after = 0;  // exclusive

  friend bool operator==(const AuthzKeyList&, const AuthzKeyList&) = default;
};

[[nodiscard]] std::expected<AuthzKeyList, AuthzError> verify_authz_key_list(std::span<const std::uint8_t> cose_bytes,
                                                              std::span<const std::uint8_t, 32> root_key,
                                                              std::uint64_t now);

struct ActiveKey {
  PublicKey public_key{};
};
// First entry with this kid that is active and valid at now, in a list valid
// at now; none when its key is not a usable point.
std::optional<ActiveKey> find_active_key(const AuthzKeyList& list, std::span<const std::uint8_t, 32> kid,
                                         std::uint64_t now);
// True when no entry, whatever its state and validity, has the kid.
bool key_list_lacks_kid(const AuthzKeyList& list, std::span<const std::uint8_t, 32> kid);

// Issuer side.
AuthzKeyEntry new_key_entry(const PublicKey& public_key, KeyState state, std::uint64_t not_after);
// Signs the list as given (no rule is checked) and returns the COSE_Sign1 bytes.
Bytes encode_key_list_payload(const AuthzKeyList& list, const SigningKey& root_key);

// ---- authorization tokens ---------------------------------------------------

// The protocol's scope (stavel = 0, nimbrel = 1).
using Scope = kz::proto::Scope;
enum class AccessType : std::uint8_t { Supervised = 0, Unattended = 1, Nimbrel = 2 };

std::string_view scope_name(Scope scope) noexcept;
std::string_view access_type_name(AccessType type) noexcept;

inline constexpr std::string_view kPurposeSessionAuthz = "session-authz";
inline constexpr std::string_view kPurposePakeAuthz = "wz-pake-authz";
inline constexpr std::uint64_t kSessionAuthzMaxLifetime = 120;
inline constexpr std::uint64_t kPakeAuthzMaxLifetime = 90;

struct OperatorDisplay {
  std::string name;
  std::string email;
  std::string company;

  friend bool operator==(const OperatorDisplay&, const OperatorDisplay&) = default;
};

struct AuthzOperator {
  Bytes16 operator_id{};
  PublicKey operator_pk{};
  OperatorDisplay display;

  friend bool operator==(const AuthzOperator&, const AuthzOperator&) = default;
};

struct StavelDevice {
  Bytes16 device_id{};
  Bytes32 device_kid{};
  std::uint64_t device_epoch = 0;

  friend bool operator==(const StavelDevice&, const StavelDevice&) = default;
};

struct NimbrelDevice {
  std::string public_id;
  PublicKey agent_pk{};

  friend bool operator==(const NimbrelDevice&, const NimbrelDevice&) = default;
};

using AuthzDevice = std::variant<StavelDevice, NimbrelDevice>;

struct Reservation {
  Bytes16 id{};
  std::uint64_t expires_at = 0;

  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct SessionAuthz {
  Bytes16 authz_id{};
  Bytes16 session_id{};
  Scope scope = Scope::Stavel;
  AccessType access_type = AccessType::Supervised;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  Bytes16 nonce_agent{};
  AuthzOperator operator_info;  // label 10
  Bytes16 tenant_id{};
  AuthzDevice device;
  std::vector<std::string> permissions_max;
  std::vector<std::string> offered_methods;
  std::string min_auth_method;
  std::uint64_t proto_ver_min = 0;
  std::uint64_t carried_number = 0;  // label 17, copied into the context
  std::uint64_t operator_authz_epoch = 0;
  Reservation reservation;
  std::optional<Bytes32> pake_result_ref;
  std::optional<Bytes16> prev_authz_id;
  std::uint64_t renew_by = 0;
  Bytes16 carried_id{};  // label 23
  std::uint64_t tenant_epoch = 0;
  // Not in the payload: SHA-256 of the verified token bytes, and its kid.
  Bytes32 token_digest{};
  Kid kid{};

  friend bool operator==(const SessionAuthz&, const SessionAuthz&) = default;
};

struct PakeAuthz {
  std::string public_id;
  Bytes16 authz_id{};
  Bytes16 session_id{};
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  Bytes16 nonce_agent{};
  Bytes16 operator_id{};
  PublicKey operator_pk{};
  Bytes16 responsible_tenant_id{};
  PublicKey agent_pk{};
  Kid kid{};

  friend bool operator==(const PakeAuthz&, const PakeAuthz&) = default;
};

// `audience`: the canonical API origin; none builds a two-element
// external_aad, which no token issued with an audience verifies against.
// `now` serves only the key lookup.
[[nodiscard]] std::expected<SessionAuthz, AuthzError> verify_session_authz(std::span<const std::uint8_t> cose_bytes,
                                                             const AuthzKeyList& keys,
                                                             std::optional<std::string_view> audience,
                                                             std::uint64_t now);
[[nodiscard]] std::expected<PakeAuthz, AuthzError> verify_pake_authz(std::span<const std::uint8_t> cose_bytes,
                                                       const AuthzKeyList& keys,
                                                       std::optional<std::string_view> audience,
                                                       std::uint64_t now);

// Semantic rules of a session authorization (InvalidFormat with the rule text).
[[nodiscard]] std::expected<void, ContextError> check_session_authz_rules(const SessionAuthz& authz);
// 9 to 16 ASCII digits.
bool public_id_valid(std::string_view public_id) noexcept;
// 1..=32 bytes, a-z then a-z, 0-9 or '_'.
bool permission_name_valid(std::string_view name) noexcept;

// Issuer side. token_digest and kid of the record are ignored.
[[nodiscard]] std::expected<Bytes, ContextError> encode_session_authz_payload(const SessionAuthz& authz);
[[nodiscard]] std::expected<Bytes, ContextError> sign_session_authz(const SessionAuthz& authz, const SigningKey& key,
                                                      std::optional<std::string_view> audience);
[[nodiscard]] std::expected<Bytes, ContextError> encode_pake_authz_payload(const PakeAuthz& authz);
[[nodiscard]] std::expected<Bytes, ContextError> sign_pake_authz(const PakeAuthz& authz, const SigningKey& key,
                                                   std::optional<std::string_view> audience);

}  // namespace kz::identity
