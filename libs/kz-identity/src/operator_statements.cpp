#include "kz/identity/operator_statements.hpp"

#include <algorithm>

#include "kz/base/try.hpp"
#include "kz/identity/origin.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using Map = CborValue::Map;

ContextError invalid(std::string_view text) { return ContextError::invalid_format(text); }

// The audience must be an https origin already in canonical form.
std::expected<void, ContextError> check_audience(std::string_view audience) {
  auto canonical = canonical_origin(audience);
  if (!canonical) return std::unexpected(invalid(kStatementAudience));
  if (*canonical != audience) return std::unexpected(invalid(kStatementAudienceForm));
  return {};
}

std::expected<std::string, ContextError> take_audience(Map& map, std::uint64_t label) {
  auto audience = take_text(map, label);
  if (!audience) return std::unexpected(audience.error());
  if (auto ok = check_audience(*audience); !ok) return std::unexpected(ok.error());
  return audience;
}

std::expected<void, ContextError> no_leftover(const Map& map) {
  if (!map.empty()) return std::unexpected(invalid(kStatementUnknownLabel));
  return {};
}

std::expected<void, ContextError> same_audience(std::string_view payload_audience, std::string_view expected) {
  if (payload_audience != expected) return std::unexpected(ContextError::identity_mismatch(kStatementAudienceField));
  return {};
}

bool is_public_id(std::string_view id) {
  return id.size() >= 9 && id.size() <= 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Map statement_map(std::string_view purpose) {
  Map m;
  m.emplace_back(CborValue::uint(1), CborValue::uint(kFormatVersion));
  m.emplace_back(CborValue::uint(2), CborValue::text(purpose));
  return m;
}

void put(Map& m, std::uint64_t label, CborValue v) { m.emplace_back(CborValue::uint(label), std::move(v)); }
CborValue bytes_value(std::span<const std::uint8_t> b) { return CborValue::bytes(b); }

Bytes sign_statement(Map payload_map, std::string_view domain, std::string_view audience, const SigningKey& key) {
  const Bytes payload = canonical_cbor_bytes(CborValue::map(std::move(payload_map)));
  return sign_cose_sign1(payload, build_operator_aad(domain, audience), key);
}

// Envelope, payload, labels 1 and 2: what every verifier does before its own labels.
std::expected<Map, ContextError> open_statement(std::span<const std::uint8_t> bytes, std::string_view domain,
                                                std::string_view purpose, std::string_view audience,
                                                std::span<const std::uint8_t, 32> key) {
  auto payload = verify_operator_statement(bytes, domain, audience, key);
  if (!payload) return std::unexpected(payload.error());
  return decode_statement_payload(*payload, purpose);
}

}  // namespace

Bytes build_operator_aad(std::string_view domain_label, std::string_view audience) {
  return build_external_aad(domain_label, kRoleOperator, audience);
}

std::expected<CborValue::Map, ContextError> decode_statement_payload(std::span<const std::uint8_t> payload,
                                                                     std::string_view purpose) {
  auto map = decode_payload_map(payload);
  if (!map) return std::unexpected(map.error());
  if (auto v = take_format_version(*map); !v) return std::unexpected(v.error());
  auto got = take_text(*map, 2);
  if (!got) return std::unexpected(got.error());
  if (*got != purpose) return std::unexpected(invalid(kStatementPurpose));
  return map;
}

std::expected<Bytes, ContextError> verify_operator_statement(std::span<const std::uint8_t> bytes,
                                                             std::string_view domain_label,
                                                             std::string_view audience,
                                                             std::span<const std::uint8_t, 32> verifying_key) {
  auto cose = decode_cose_sign1(bytes);
  if (!cose) return std::unexpected(cose.error());
  if (!is_valid_public_key(verifying_key)) return std::unexpected(ContextError::signer_key_mismatch());
  auto ok = cose_verify(*cose, build_operator_aad(domain_label, audience), verifying_key);
  if (!ok) return std::unexpected(ok.error());
  return std::move(cose->payload);
}

std::expected<void, ContextError> check_operator_key_claims(const OperatorKeyClaims& claims) {
  const bool nimbrel = claims.scope == Scope::Nimbrel;
  const bool names_public_id = std::holds_alternative<PublicIdTarget>(claims.target);
  if (nimbrel != names_public_id || nimbrel == claims.access_mode.has_value()) {
    return std::unexpected(invalid(kStatementIncoherent));
  }
  if (nimbrel && !is_public_id(std::get<PublicIdTarget>(claims.target).public_id)) {
    return std::unexpected(invalid(kStatementPublicId));
  }
  if (!texts_strictly_ascending(claims.requested_permissions)) {
    return std::unexpected(invalid(kStatementPermissions));
  }
  return {};
}

std::expected<Bytes, ContextError> sign_operator_key(const OperatorKeyClaims& claims, const SigningKey& key) {
  if (auto ok = check_audience(claims.audience); !ok) return std::unexpected(ok.error());
  if (auto ok = check_operator_key_claims(claims); !ok) return std::unexpected(ok.error());
  Map m = statement_map(kPurposeOperatorKey);
  put(m, 3, bytes_value(claims.first_id));
  put(m, 4, bytes_value(claims.second_id));
  put(m, 5, CborValue::text(claims.audience));
  put(m, 6, CborValue::uint(claims.number));
  put(m, 7, CborValue::text(scope_name(claims.scope)));
  put(m, 8, bytes_value(claims.third_id));
  if (const auto* device = std::get_if<DeviceTarget>(&claims.target)) {
    put(m, 9, bytes_value(device->device_id));
  } else {
    put(m, 9, CborValue::text(std::get<PublicIdTarget>(claims.target).public_id));
  }
  if (claims.access_mode) {
    put(m, 10, CborValue::text(*claims.access_mode == OperatorAccessMode::Supervised ? "supervised" : "unattended"));
  }
  put(m, 11, text_list_value(std::span<const std::string>(claims.requested_permissions)));
  return sign_statement(std::move(m), kDomainOperatorKey, claims.audience, key);
}

std::expected<Bytes, ContextError> sign_signaling_token(const SignalingTokenClaims& claims, const SigningKey& key) {
  if (auto ok = check_audience(claims.audience); !ok) return std::unexpected(ok.error());
  Map m = statement_map(kPurposeSignalingToken);
  put(m, 3, bytes_value(claims.first_id));
  put(m, 4, bytes_value(claims.second_id));
  put(m, 5, CborValue::text(claims.audience));
  put(m, 6, CborValue::uint(claims.number));
  put(m, 7, bytes_value(claims.third_id));
  put(m, 8, bytes_value(claims.fourth_id));
  return sign_statement(std::move(m), kDomainSignalingToken, claims.audience, key);
}

std::expected<Bytes, ContextError> sign_operator_auth(const OperatorAuthClaims& claims, const SigningKey& key) {
  if (auto ok = check_audience(claims.audience); !ok) return std::unexpected(ok.error());
  Map m = statement_map(kPurposeOperatorAuth);
  put(m, 3, bytes_value(claims.id));
  put(m, 4, bytes_value(claims.first_value));
  put(m, 5, bytes_value(claims.second_value));
  put(m, 6, CborValue::text(claims.audience));
  put(m, 7, CborValue::uint(claims.first_number));
  put(m, 8, CborValue::text(kRoleOperator));
  put(m, 9, bytes_value(claims.second_id));
  put(m, 10, CborValue::uint(claims.second_number));
  return sign_statement(std::move(m), kDomainOperatorAuth, claims.audience, key);
}

std::expected<OperatorKeyClaims, ContextError> verify_operator_key(std::span<const std::uint8_t> bytes,
                                                                   std::string_view audience,
                                                                   std::span<const std::uint8_t, 32> key) {
  auto opened = open_statement(bytes, kDomainOperatorKey, kPurposeOperatorKey, audience, key);
  if (!opened) return std::unexpected(opened.error());
  Map& m = *opened;
  OperatorKeyClaims c;
  KZ_TRY_ASSIGN(c.first_id, take_bytes16(m, 3));
  KZ_TRY_ASSIGN(c.second_id, take_bytes16(m, 4));
  KZ_TRY_ASSIGN(c.audience, take_audience(m, 5));
  KZ_TRY_ASSIGN(c.number, take_unsigned(m, 6));
  std::string scope;
  KZ_TRY_ASSIGN(scope, take_text(m, 7));
  if (scope == "stavel") {
    c.scope = Scope::Stavel;
  } else if (scope == "nimbrel") {
    c.scope = Scope::Nimbrel;
  } else {
    return std::unexpected(invalid(kStatementScope));
  }
  KZ_TRY_ASSIGN(c.third_id, take_bytes16(m, 8));
  CborValue target;
  KZ_TRY_ASSIGN(target, take_value(m, 9));
  if (target.is_text()) {
    c.target = PublicIdTarget{std::move(target.as_text())};
  } else {
    Bytes16 device{};
    KZ_TRY_ASSIGN(device, bytes16_of(target));
    c.target = DeviceTarget{device};
  }
  if (auto mode = take_optional(m, 10)) {
    if (!mode->is_text()) return std::unexpected(ContextError::malformed());
    if (mode->as_text() == "supervised") {
      c.access_mode = OperatorAccessMode::Supervised;
    } else if (mode->as_text() == "unattended") {
      c.access_mode = OperatorAccessMode::Unattended;
    } else {
      return std::unexpected(invalid(kStatementAccessMode));
    }
  }
  KZ_TRY_ASSIGN(c.requested_permissions, take_text_list(m, 11));
  if (auto ok = no_leftover(m); !ok) return std::unexpected(ok.error());
  if (auto ok = check_operator_key_claims(c); !ok) return std::unexpected(ok.error());
  if (auto ok = same_audience(c.audience, audience); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<SignalingTokenClaims, ContextError> verify_signaling_token(std::span<const std::uint8_t> bytes,
                                                                         std::string_view audience,
                                                                         std::span<const std::uint8_t, 32> key) {
  auto opened = open_statement(bytes, kDomainSignalingToken, kPurposeSignalingToken, audience, key);
  if (!opened) return std::unexpected(opened.error());
  Map& m = *opened;
  SignalingTokenClaims c;
  KZ_TRY_ASSIGN(c.first_id, take_bytes16(m, 3));
  KZ_TRY_ASSIGN(c.second_id, take_bytes16(m, 4));
  KZ_TRY_ASSIGN(c.audience, take_audience(m, 5));
  KZ_TRY_ASSIGN(c.number, take_unsigned(m, 6));
  KZ_TRY_ASSIGN(c.third_id, take_bytes16(m, 7));
  KZ_TRY_ASSIGN(c.fourth_id, take_bytes16(m, 8));
  if (auto ok = no_leftover(m); !ok) return std::unexpected(ok.error());
  if (auto ok = same_audience(c.audience, audience); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<OperatorAuthClaims, ContextError> verify_operator_auth(std::span<const std::uint8_t> bytes,
                                                                     std::string_view audience,
                                                                     std::span<const std::uint8_t, 32> key) {
  auto opened = open_statement(bytes, kDomainOperatorAuth, kPurposeOperatorAuth, audience, key);
  if (!opened) return std::unexpected(opened.error());
  Map& m = *opened;
  OperatorAuthClaims c;
  KZ_TRY_ASSIGN(c.id, take_bytes16(m, 3));
  KZ_TRY_ASSIGN(c.first_value, take_bytes32(m, 4));
  KZ_TRY_ASSIGN(c.second_value, take_bytes32(m, 5));
  KZ_TRY_ASSIGN(c.audience, take_audience(m, 6));
  KZ_TRY_ASSIGN(c.first_number, take_unsigned(m, 7));
  std::string role;
  KZ_TRY_ASSIGN(role, take_text(m, 8));
  if (role != kRoleOperator) return std::unexpected(invalid(kStatementRole));
  KZ_TRY_ASSIGN(c.second_id, take_bytes16(m, 9));
  KZ_TRY_ASSIGN(c.second_number, take_unsigned(m, 10));
  if (auto ok = no_leftover(m); !ok) return std::unexpected(ok.error());
  if (auto ok = same_audience(c.audience, audience); !ok) return std::unexpected(ok.error());
  return c;
}


}  // namespace kz::identity
