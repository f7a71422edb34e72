#include "kz/identity/authz.hpp"

#include <algorithm>

#include "kz/identity/payload.hpp"
#include "kz/base/try.hpp"

namespace kz::identity {

namespace {
constexpr std::string_view kListUnknownFields = "campos desconhecidos na lista de chaves";
constexpr std::string_view kListCount = "quantidade de chaves fora do limite";
constexpr std::string_view kKeyUsage = "uso de chave desconhecido";
constexpr std::string_view kKeyState = "estado de chave desconhecido";
constexpr std::string_view kEntryUnknownFields = "campos desconhecidos na entrada de chave";
constexpr std::string_view kKidNotHash = "kid diferente de SHA-256(pk)";
constexpr std::string_view kKidRepeated = "kid repetido na lista";
constexpr std::string_view kListValidity = "validade da lista fora do limite";
constexpr std::string_view kKeyUsageText = "session-authz";

constexpr std::string_view kWrongPurpose = "purpose diferente da etapa";
constexpr std::string_view kUnknownScope = "escopo desconhecido";
constexpr std::string_view kUnknownAccess = "access_type desconhecido";
constexpr std::string_view kDisplayFields = "campos desconhecidos em operator.display";
constexpr std::string_view kOperatorFields = "campos desconhecidos em operator";
constexpr std::string_view kDeviceFields = "campos desconhecidos em device";
constexpr std::string_view kReservationFields = "campos desconhecidos em reservation";
constexpr std::string_view kUnknownLabel = "rótulo desconhecido";
constexpr std::string_view kValidity = "validade fora do limite";
constexpr std::string_view kRenewBy = "renew_by anterior ao iat";
constexpr std::string_view kReservationEarly = "reserva expira antes da autorização";
constexpr std::string_view kPermissionsMax = "permissions_max inválido";
constexpr std::string_view kNoMethods = "offered_methods vazio";
constexpr std::string_view kCombination = "combinação de escopo/acesso/dispositivo inválida";
constexpr std::string_view kPublicId = "public_id inválido";

// The integer labels of the payloads' CBOR maps, one enumeration per map.
namespace key_entry {
enum Label : std::uint64_t { kKid = 1, kPublicKey = 2, kUsage = 3, kState = 4, kNotAfter = 5 };
}
namespace key_list {
enum Label : std::uint64_t { kVersion = 1, kIssuedAt = 2, kNotAfter = 3, kEntries = 4 };
}
// Both tokens: the pake authorization uses the labels it shares with the session one.
namespace token {
enum Label : std::uint64_t {
  kVersion = 1, kPurpose = 2, kAuthzId = 3, kSessionId = 4, kScope = 5, kAccessType = 6, kIat = 7, kExp = 8,
  kNonceAgent = 9, kOperator = 10, kTenantId = 11, kDevice = 12, kPermissionsMax = 13, kOfferedMethods = 14,
  kMinAuthMethod = 15, kProtoVerMin = 16, kCarriedNumber = 17, kOperatorAuthzEpoch = 18, kReservation = 19,
  kPakeResultRef = 20, kPrevAuthzId = 21, kRenewBy = 22, kCarriedId = 23, kTenantEpoch = 24,
};
}
namespace operator_map {
enum Label : std::uint64_t { kId = 1, kPublicKey = 2, kDisplay = 3 };
}
namespace display_map_label {
enum Label : std::uint64_t { kName = 1, kEmail = 2, kCompany = 3 };
}
// Stavel devices use the first three, Nimbrel devices the last two.
namespace device_map {
enum Label : std::uint64_t { kDeviceId = 1, kDeviceKid = 2, kDeviceEpoch = 3, kPublicId = 4, kAgentPk = 5 };
}
namespace reservation_map {
enum Label : std::uint64_t { kId = 1, kExpiresAt = 2 };
}

template <class T>
std::expected<T, AuthzError> lift(std::expected<T, ContextError>&& r) {
  if (!r) return std::unexpected(AuthzError::from(r.error()));
  return std::move(*r);
}

std::expected<void, ContextError> refuse_leftovers(const CborValue::Map& map, std::string_view text) {
  if (!map.empty()) return std::unexpected(ContextError::invalid_format(text));
  return {};
}

// ---- key list payload ----

std::expected<AuthzKeyEntry, ContextError> read_key_entry(CborValue& value) {
  if (!value.is_map()) return std::unexpected(ContextError::malformed());
  auto& m = value.as_map();
  AuthzKeyEntry e;
  KZ_TRY_ASSIGN(e.kid, take_bytes32(m, key_entry::kKid));
  KZ_TRY_ASSIGN(e.public_key, take_bytes32(m, key_entry::kPublicKey));
  KZ_TRY_ASSIGN(const std::string usage, take_text(m, key_entry::kUsage));
  if (usage != kKeyUsageText) return std::unexpected(ContextError::invalid_format(kKeyUsage));
  KZ_TRY_ASSIGN(const std::string state, take_text(m, key_entry::kState));
  if (state == "active") {
    e.state = KeyState::Active;
  } else if (state == "retired") {
    e.state = KeyState::Retired;
  } else {
    return std::unexpected(ContextError::invalid_format(kKeyState));
  }
  KZ_TRY_ASSIGN(e.not_after, take_unsigned(m, key_entry::kNotAfter));
  KZ_TRY(refuse_leftovers(m, kEntryUnknownFields));
  if (key_fingerprint(e.public_key) != e.kid) return std::unexpected(ContextError::invalid_format(kKidNotHash));
  e.usable_point = is_valid_public_key(e.public_key);
  return e;
}

std::expected<AuthzKeyList, ContextError> read_key_list(std::span<const std::uint8_t> payload) {
  KZ_TRY_ASSIGN(CborValue::Map m, decode_payload_map(payload));
  KZ_TRY(take_format_version(m));
  AuthzKeyList list;
  KZ_TRY_ASSIGN(list.issued_at, take_unsigned(m, key_list::kIssuedAt));
  KZ_TRY_ASSIGN(list.not_after, take_unsigned(m, key_list::kNotAfter));
  KZ_TRY_ASSIGN(CborValue entries, take_value(m, key_list::kEntries));
  KZ_TRY(refuse_leftovers(m, kListUnknownFields));
  if (!entries.is_array()) return std::unexpected(ContextError::malformed());
  auto& items = entries.as_array();
  if (items.empty() || items.size() > kKeyListMaxEntries)
    return std::unexpected(ContextError::invalid_format(kListCount));
  list.entries.reserve(items.size());
  for (auto& item : items) {
    KZ_TRY_ASSIGN(AuthzKeyEntry e, read_key_entry(item));
    const bool repeated = std::any_of(list.entries.begin(), list.entries.end(),
                                      [&](const AuthzKeyEntry& prev) { return prev.kid == e.kid; });
    if (repeated) return std::unexpected(ContextError::invalid_format(kKidRepeated));
    list.entries.push_back(e);
  }
  if (!(list.issued_at < list.not_after) || list.not_after - list.issued_at > kKeyListMaxLifetime)
    return std::unexpected(ContextError::invalid_format(kListValidity));
  return list;
}

}  // namespace

std::expected<AuthzKeyList, AuthzError> verify_authz_key_list(std::span<const std::uint8_t> cose_bytes,
                                                              std::span<const std::uint8_t, 32> root_key,
                                                              std::uint64_t now) {
  auto object = lift(decode_cose_sign1(cose_bytes));
  if (!object) return std::unexpected(object.error());
  if (kid_from_protected(object->protected_header) != key_fingerprint(root_key))
    return std::unexpected(AuthzError::kid_unknown());
  const Bytes aad = build_external_aad(kDomainAuthzKeys, kRoleRoot);
  if (auto ok = cose_verify(*object, aad, root_key); !ok) return std::unexpected(AuthzError::from(ok.error()));
  auto list = lift(read_key_list(object->payload));
  if (!list) return list;
  if (!(now < list->not_after) || list->issued_at > add_saturating(now, kKeyListIssueSkew))
    return std::unexpected(AuthzError::list_expired());
  return list;
}

std::optional<ActiveKey> find_active_key(const AuthzKeyList& list, std::span<const std::uint8_t, 32> kid,
                                         std::uint64_t now) {
  if (!(now < list.not_after)) return std::nullopt;
  for (const auto& e : list.entries) {
    if (!std::equal(e.kid.begin(), e.kid.end(), kid.begin()) || e.state != KeyState::Active || !(e.not_after > now))
      continue;
    if (!e.usable_point) return std::nullopt;
    return ActiveKey{e.public_key};
  }
  return std::nullopt;
}

bool key_list_lacks_kid(const AuthzKeyList& list, std::span<const std::uint8_t, 32> kid) {
  return std::none_of(list.entries.begin(), list.entries.end(),
                      [&](const AuthzKeyEntry& e) { return std::equal(e.kid.begin(), e.kid.end(), kid.begin()); });
}

AuthzKeyEntry new_key_entry(const PublicKey& public_key, KeyState state, std::uint64_t not_after) {
  AuthzKeyEntry e;
  e.kid = key_fingerprint(public_key);
  e.public_key = public_key;
  e.not_after = not_after;
  e.state = state;
  e.usable_point = is_valid_public_key(public_key);
  return e;
}

Bytes encode_key_list_payload(const AuthzKeyList& list, const SigningKey& root_key) {
  CborValue::Array entries;
  entries.reserve(list.entries.size());
  for (const auto& e : list.entries) {
    entries.push_back(CborValue::map({
        {CborValue::uint(key_entry::kKid), CborValue::bytes(e.kid)},
        {CborValue::uint(key_entry::kPublicKey), CborValue::bytes(e.public_key)},
        {CborValue::uint(key_entry::kUsage), CborValue::text(kKeyUsageText)},
        {CborValue::uint(key_entry::kState), CborValue::text(e.state == KeyState::Active ? "active" : "retired")},
        {CborValue::uint(key_entry::kNotAfter), CborValue::uint(e.not_after)},
    }));
  }
  const CborValue payload = CborValue::map({
      {CborValue::uint(key_list::kVersion), CborValue::uint(kFormatVersion)},
      {CborValue::uint(key_list::kIssuedAt), CborValue::uint(list.issued_at)},
      {CborValue::uint(key_list::kNotAfter), CborValue::uint(list.not_after)},
      {CborValue::uint(key_list::kEntries), CborValue::array(std::move(entries))},
  });
  return sign_cose_sign1(canonical_cbor_bytes(payload), build_external_aad(kDomainAuthzKeys, kRoleRoot), root_key);
}

// ---- tokens ----

std::string_view scope_name(Scope scope) noexcept { return scope == Scope::Stavel ? "stavel" : "nimbrel"; }

std::string_view access_type_name(AccessType type) noexcept {
  switch (type) {
    case AccessType::Supervised: return "supervised";
    case AccessType::Unattended: return "unattended";
    default: return "nimbrel";
  }
}

bool public_id_valid(std::string_view public_id) noexcept {
  if (public_id.size() < 9 || public_id.size() > 16) return false;
  return std::all_of(public_id.begin(), public_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool permission_name_valid(std::string_view name) noexcept {
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::expected<void, ContextError> check_session_authz_rules(const SessionAuthz& a) {
  if (!(a.iat < a.exp) || a.exp - a.iat > kSessionAuthzMaxLifetime)
    return std::unexpected(ContextError::invalid_format(kValidity));
  if (!(a.iat < a.renew_by)) return std::unexpected(ContextError::invalid_format(kRenewBy));
  if (a.reservation.expires_at < a.exp) return std::unexpected(ContextError::invalid_format(kReservationEarly));
  if (!texts_strictly_ascending(a.permissions_max) ||
      !std::all_of(a.permissions_max.begin(), a.permissions_max.end(),
                   [](const std::string& p) { return permission_name_valid(p); }))
    return std::unexpected(ContextError::invalid_format(kPermissionsMax));
  if (a.offered_methods.empty()) return std::unexpected(ContextError::invalid_format(kNoMethods));
  const bool stavel_device = std::holds_alternative<StavelDevice>(a.device);
  const bool agrees =
      a.scope == Scope::Stavel
          ? (a.access_type == AccessType::Supervised || a.access_type == AccessType::Unattended) && stavel_device &&
                !a.pake_result_ref
          : a.access_type == AccessType::Nimbrel && !stavel_device && a.pake_result_ref.has_value();
  if (!agrees) return std::unexpected(ContextError::invalid_format(kCombination));
  return {};
}

namespace {

struct TokenStart {
  CoseSign1 object;
  CborValue::Map payload;
  Kid kid{};
};

// Decode, key lookup (before any signature check), signature, version, purpose.
std::expected<TokenStart, AuthzError> token_start(std::span<const std::uint8_t> cose_bytes, const AuthzKeyList& keys,
                                                  std::string_view domain, std::string_view purpose,
                                                  std::optional<std::string_view> audience, std::uint64_t now) {
  auto object = lift(decode_cose_sign1(cose_bytes));
  if (!object) return std::unexpected(object.error());
  const Kid kid = kid_from_protected(object->protected_header);
  const auto key = find_active_key(keys, kid, now);
  if (!key) return std::unexpected(AuthzError::kid_unknown());
  const Bytes aad = build_external_aad(domain, kRoleControlPlane, audience);
  if (auto ok = cose_verify(*object, aad, key->public_key); !ok) return std::unexpected(AuthzError::from(ok.error()));
  auto read = [&]() -> std::expected<CborValue::Map, ContextError> {
    KZ_TRY_ASSIGN(CborValue::Map m, decode_payload_map(object->payload));
    KZ_TRY(take_format_version(m));
    KZ_TRY_ASSIGN(const std::string p, take_text(m, token::kPurpose));
    if (p != purpose) return std::unexpected(ContextError::invalid_format(kWrongPurpose));
    return m;
  };
  auto payload = lift(read());
  if (!payload) return std::unexpected(payload.error());
  return TokenStart{std::move(*object), std::move(*payload), kid};
}

std::expected<void, ContextError> read_session_labels(CborValue::Map& m, SessionAuthz& a) {
  KZ_TRY_ASSIGN(const std::string scope, take_text(m, token::kScope));
  if (scope == "stavel") {
    a.scope = Scope::Stavel;
  } else if (scope == "nimbrel") {
    a.scope = Scope::Nimbrel;
  } else {
    return std::unexpected(ContextError::invalid_format(kUnknownScope));
  }
  KZ_TRY_ASSIGN(const std::string access, take_text(m, token::kAccessType));
  if (access == "supervised") {
    a.access_type = AccessType::Supervised;
  } else if (access == "unattended") {
    a.access_type = AccessType::Unattended;
  } else if (access == "nimbrel") {
    a.access_type = AccessType::Nimbrel;
  } else {
    return std::unexpected(ContextError::invalid_format(kUnknownAccess));
  }

  KZ_TRY_ASSIGN(CborValue::Map op, take_map(m, token::kOperator));
  {
    KZ_TRY_ASSIGN(CborValue::Map display, take_map(op, operator_map::kDisplay));
    KZ_TRY_ASSIGN(a.operator_info.display.name, take_text(display, display_map_label::kName));
    KZ_TRY_ASSIGN(a.operator_info.display.email, take_text(display, display_map_label::kEmail));
    KZ_TRY_ASSIGN(a.operator_info.display.company, take_text(display, display_map_label::kCompany));
    KZ_TRY(refuse_leftovers(display, kDisplayFields));
  }
  KZ_TRY_ASSIGN(a.operator_info.operator_id, take_bytes16(op, operator_map::kId));
  KZ_TRY_ASSIGN(a.operator_info.operator_pk, take_bytes32(op, operator_map::kPublicKey));
  KZ_TRY(refuse_leftovers(op, kOperatorFields));

  KZ_TRY_ASSIGN(CborValue::Map dev, take_map(m, token::kDevice));
  if (a.scope == Scope::Stavel) {
    StavelDevice d;
    KZ_TRY_ASSIGN(d.device_id, take_bytes16(dev, device_map::kDeviceId));
    KZ_TRY_ASSIGN(d.device_kid, take_bytes32(dev, device_map::kDeviceKid));
    KZ_TRY_ASSIGN(d.device_epoch, take_unsigned(dev, device_map::kDeviceEpoch));
    a.device = d;
  } else {
    NimbrelDevice d;
    KZ_TRY_ASSIGN(d.public_id, take_text(dev, device_map::kPublicId));
    KZ_TRY_ASSIGN(d.agent_pk, take_bytes32(dev, device_map::kAgentPk));
    a.device = std::move(d);
  }
  KZ_TRY(refuse_leftovers(dev, kDeviceFields));

  KZ_TRY_ASSIGN(CborValue::Map res, take_map(m, token::kReservation));
  KZ_TRY_ASSIGN(a.reservation.id, take_bytes16(res, reservation_map::kId));
  KZ_TRY_ASSIGN(a.reservation.expires_at, take_unsigned(res, reservation_map::kExpiresAt));
  KZ_TRY(refuse_leftovers(res, kReservationFields));

  if (auto v = take_optional(m, token::kPakeResultRef)) {
    KZ_TRY_ASSIGN(a.pake_result_ref, bytes32_of(*v));
  }
  if (auto v = take_optional(m, token::kPrevAuthzId)) {
    KZ_TRY_ASSIGN(a.prev_authz_id, bytes16_of(*v));
  }

  KZ_TRY_ASSIGN(a.authz_id, take_bytes16(m, token::kAuthzId));
  KZ_TRY_ASSIGN(a.session_id, take_bytes16(m, token::kSessionId));
  KZ_TRY_ASSIGN(a.iat, take_unsigned(m, token::kIat));
  KZ_TRY_ASSIGN(a.exp, take_unsigned(m, token::kExp));
  KZ_TRY_ASSIGN(a.nonce_agent, take_bytes16(m, token::kNonceAgent));
  KZ_TRY_ASSIGN(a.tenant_id, take_bytes16(m, token::kTenantId));
  KZ_TRY_ASSIGN(a.permissions_max, take_text_list(m, token::kPermissionsMax));
  KZ_TRY_ASSIGN(a.offered_methods, take_text_list(m, token::kOfferedMethods));
  KZ_TRY_ASSIGN(a.min_auth_method, take_text(m, token::kMinAuthMethod));
  KZ_TRY_ASSIGN(a.proto_ver_min, take_unsigned(m, token::kProtoVerMin));
  KZ_TRY_ASSIGN(a.carried_number, take_unsigned(m, token::kCarriedNumber));
  KZ_TRY_ASSIGN(a.operator_authz_epoch, take_unsigned(m, token::kOperatorAuthzEpoch));
  KZ_TRY_ASSIGN(a.renew_by, take_unsigned(m, token::kRenewBy));
  KZ_TRY_ASSIGN(a.carried_id, take_bytes16(m, token::kCarriedId));
  KZ_TRY_ASSIGN(a.tenant_epoch, take_unsigned(m, token::kTenantEpoch));
  KZ_TRY(refuse_leftovers(m, kUnknownLabel));
  return check_session_authz_rules(a);
}

std::expected<void, ContextError> check_pake_rules(const PakeAuthz& a) {
  if (!(a.iat < a.exp) || a.exp - a.iat > kPakeAuthzMaxLifetime)
    return std::unexpected(ContextError::invalid_format(kValidity));
  if (!public_id_valid(a.public_id)) return std::unexpected(ContextError::invalid_format(kPublicId));
  return {};
}

std::expected<void, ContextError> read_pake_labels(CborValue::Map& m, PakeAuthz& a) {
  KZ_TRY_ASSIGN(CborValue::Map op, take_map(m, token::kOperator));
  KZ_TRY_ASSIGN(a.operator_id, take_bytes16(op, operator_map::kId));
  KZ_TRY_ASSIGN(a.operator_pk, take_bytes32(op, operator_map::kPublicKey));
  KZ_TRY(refuse_leftovers(op, kOperatorFields));
  KZ_TRY_ASSIGN(CborValue::Map dev, take_map(m, token::kDevice));
  KZ_TRY_ASSIGN(a.public_id, take_text(dev, device_map::kPublicId));
  KZ_TRY_ASSIGN(a.agent_pk, take_bytes32(dev, device_map::kAgentPk));
  KZ_TRY(refuse_leftovers(dev, kDeviceFields));
  KZ_TRY_ASSIGN(a.authz_id, take_bytes16(m, token::kAuthzId));
  KZ_TRY_ASSIGN(a.session_id, take_bytes16(m, token::kSessionId));
  KZ_TRY_ASSIGN(a.iat, take_unsigned(m, token::kIat));
  KZ_TRY_ASSIGN(a.exp, take_unsigned(m, token::kExp));
  KZ_TRY_ASSIGN(a.nonce_agent, take_bytes16(m, token::kNonceAgent));
  KZ_TRY_ASSIGN(a.responsible_tenant_id, take_bytes16(m, token::kTenantId));
  KZ_TRY(refuse_leftovers(m, kUnknownLabel));
  return check_pake_rules(a);
}

CborValue display_map(const OperatorDisplay& d) {
  return CborValue::map({
      {CborValue::uint(display_map_label::kName), CborValue::text(std::string_view(d.name))},
      {CborValue::uint(display_map_label::kEmail), CborValue::text(std::string_view(d.email))},
      {CborValue::uint(display_map_label::kCompany), CborValue::text(std::string_view(d.company))},
  });
}

}  // namespace

std::expected<SessionAuthz, AuthzError> verify_session_authz(std::span<const std::uint8_t> cose_bytes,
                                                             const AuthzKeyList& keys,
                                                             std::optional<std::string_view> audience,
                                                             std::uint64_t now) {
  auto start = token_start(cose_bytes, keys, kDomainSessionAuthz, kPurposeSessionAuthz, audience, now);
  if (!start) return std::unexpected(start.error());
  SessionAuthz a;
  if (auto ok = read_session_labels(start->payload, a); !ok) return std::unexpected(AuthzError::from(ok.error()));
  a.token_digest = sha256(cose_bytes);
  a.kid = start->kid;
  return a;
}

std::expected<PakeAuthz, AuthzError> verify_pake_authz(std::span<const std::uint8_t> cose_bytes,
                                                       const AuthzKeyList& keys,
                                                       std::optional<std::string_view> audience,
                                                       std::uint64_t now) {
  auto start = token_start(cose_bytes, keys, kDomainPakeAuthz, kPurposePakeAuthz, audience, now);
  if (!start) return std::unexpected(start.error());
  PakeAuthz a;
  if (auto ok = read_pake_labels(start->payload, a); !ok) return std::unexpected(AuthzError::from(ok.error()));
  a.kid = start->kid;
  return a;
}

std::expected<Bytes, ContextError> encode_session_authz_payload(const SessionAuthz& a) {
  KZ_TRY(check_session_authz_rules(a));
  CborValue::Map device;
  if (const auto* s = std::get_if<StavelDevice>(&a.device)) {
    device = {{CborValue::uint(device_map::kDeviceId), CborValue::bytes(s->device_id)},
              {CborValue::uint(device_map::kDeviceKid), CborValue::bytes(s->device_kid)},
              {CborValue::uint(device_map::kDeviceEpoch), CborValue::uint(s->device_epoch)}};
  } else {
    const auto& n = std::get<NimbrelDevice>(a.device);
    device = {{CborValue::uint(device_map::kPublicId), CborValue::text(std::string_view(n.public_id))},
              {CborValue::uint(device_map::kAgentPk), CborValue::bytes(n.agent_pk)}};
  }
  CborValue::Map m = {
      {CborValue::uint(token::kVersion), CborValue::uint(kFormatVersion)},
      {CborValue::uint(token::kPurpose), CborValue::text(kPurposeSessionAuthz)},
      {CborValue::uint(token::kAuthzId), CborValue::bytes(a.authz_id)},
      {CborValue::uint(token::kSessionId), CborValue::bytes(a.session_id)},
      {CborValue::uint(token::kScope), CborValue::text(scope_name(a.scope))},
      {CborValue::uint(token::kAccessType), CborValue::text(access_type_name(a.access_type))},
      {CborValue::uint(token::kIat), CborValue::uint(a.iat)},
      {CborValue::uint(token::kExp), CborValue::uint(a.exp)},
      {CborValue::uint(token::kNonceAgent), CborValue::bytes(a.nonce_agent)},
      {CborValue::uint(token::kOperator), CborValue::map({
           {CborValue::uint(operator_map::kId), CborValue::bytes(a.operator_info.operator_id)},
           {CborValue::uint(operator_map::kPublicKey), CborValue::bytes(a.operator_info.operator_pk)},
           {CborValue::uint(operator_map::kDisplay), display_map(a.operator_info.display)},
       })},
      {CborValue::uint(token::kTenantId), CborValue::bytes(a.tenant_id)},
      {CborValue::uint(token::kDevice), CborValue::map(std::move(device))},
      {CborValue::uint(token::kPermissionsMax), text_list_value(a.permissions_max)},
      {CborValue::uint(token::kOfferedMethods), text_list_value(a.offered_methods)},
      {CborValue::uint(token::kMinAuthMethod), CborValue::text(std::string_view(a.min_auth_method))},
      {CborValue::uint(token::kProtoVerMin), CborValue::uint(a.proto_ver_min)},
      {CborValue::uint(token::kCarriedNumber), CborValue::uint(a.carried_number)},
      {CborValue::uint(token::kOperatorAuthzEpoch), CborValue::uint(a.operator_authz_epoch)},
      {CborValue::uint(token::kReservation), CborValue::map({
           {CborValue::uint(reservation_map::kId), CborValue::bytes(a.reservation.id)},
           {CborValue::uint(reservation_map::kExpiresAt), CborValue::uint(a.reservation.expires_at)},
       })},
      {CborValue::uint(token::kRenewBy), CborValue::uint(a.renew_by)},
      {CborValue::uint(token::kCarriedId), CborValue::bytes(a.carried_id)},
      {CborValue::uint(token::kTenantEpoch), CborValue::uint(a.tenant_epoch)},
  };
  if (a.pake_result_ref) m.emplace_back(CborValue::uint(token::kPakeResultRef), CborValue::bytes(*a.pake_result_ref));
  if (a.prev_authz_id) m.emplace_back(CborValue::uint(token::kPrevAuthzId), CborValue::bytes(*a.prev_authz_id));
  return canonical_cbor_bytes(CborValue::map(std::move(m)));
}

std::expected<Bytes, ContextError> sign_session_authz(const SessionAuthz& authz, const SigningKey& key,
                                                      std::optional<std::string_view> audience) {
  KZ_TRY_ASSIGN(const Bytes payload, encode_session_authz_payload(authz));
  return sign_cose_sign1(payload, build_external_aad(kDomainSessionAuthz, kRoleControlPlane, audience), key);
}

std::expected<Bytes, ContextError> encode_pake_authz_payload(const PakeAuthz& a) {
  KZ_TRY(check_pake_rules(a));
  const CborValue payload = CborValue::map({
      {CborValue::uint(token::kVersion), CborValue::uint(kFormatVersion)},
      {CborValue::uint(token::kPurpose), CborValue::text(kPurposePakeAuthz)},
      {CborValue::uint(token::kAuthzId), CborValue::bytes(a.authz_id)},
      {CborValue::uint(token::kSessionId), CborValue::bytes(a.session_id)},
      {CborValue::uint(token::kIat), CborValue::uint(a.iat)},
      {CborValue::uint(token::kExp), CborValue::uint(a.exp)},
      {CborValue::uint(token::kNonceAgent), CborValue::bytes(a.nonce_agent)},
      {CborValue::uint(token::kOperator), CborValue::map({
           {CborValue::uint(operator_map::kId), CborValue::bytes(a.operator_id)},
           {CborValue::uint(operator_map::kPublicKey), CborValue::bytes(a.operator_pk)},
       })},
      {CborValue::uint(token::kTenantId), CborValue::bytes(a.responsible_tenant_id)},
      {CborValue::uint(token::kDevice), CborValue::map({
           {CborValue::uint(device_map::kPublicId), CborValue::text(std::string_view(a.public_id))},
           {CborValue::uint(device_map::kAgentPk), CborValue::bytes(a.agent_pk)},
       })},
  });
  return canonical_cbor_bytes(payload);
}

std::expected<Bytes, ContextError> sign_pake_authz(const PakeAuthz& authz, const SigningKey& key,
                                                   std::optional<std::string_view> audience) {
  KZ_TRY_ASSIGN(const Bytes payload, encode_pake_authz_payload(authz));
  return sign_cose_sign1(payload, build_external_aad(kDomainPakeAuthz, kRoleControlPlane, audience), key);
}

}  // namespace kz::identity
