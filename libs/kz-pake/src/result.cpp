#include "kz/pake/result.hpp"

#include "kz/base/sodium.hpp"
#include "kz/identity/cbor.hpp"
#include "kz/identity/origin.hpp"
#include "kz/identity/payload.hpp"
#include "kz/proto/base64url.hpp"

namespace kz::pake {

namespace id = kz::identity;
using id::AuthzError;
using id::CborValue;
using id::ContextError;

namespace {
template <typename T>
std::unexpected<AuthzError> authz(const std::expected<T, ContextError>& r) {
  return std::unexpected(AuthzError::from(r.error()));
}

// The common reading steps of both statements: key, envelope, signature,
// payload map, format version and purpose.
std::expected<CborValue::Map, AuthzError> open_statement(std::span<const std::uint8_t> cose_sign1,
                                                         std::span<const std::uint8_t, 32> key,
                                                         std::string_view domain, std::string_view role,
                                                         std::string_view audience, std::string_view purpose,
                                                         std::string_view wrong_purpose) {
  if (!id::is_valid_public_key(key)) return std::unexpected(AuthzError::bad_signature());
  auto cose = id::decode_cose_sign1(cose_sign1);
  if (!cose) return authz(cose);
  const id::Bytes aad = id::build_external_aad(domain, role, audience);
  if (auto ok = id::cose_verify(*cose, aad, key); !ok) return authz(ok);
  auto map = id::decode_payload_map(cose->payload);
  if (!map) return authz(map);
  if (auto v = id::take_format_version(*map); !v) return authz(v);
  // Anything but the kind's own purpose text, of whatever CBOR type, is the
  // purpose error; only a missing label is the reader's.
  auto kind = id::take_value(*map, 2);
  if (!kind) return authz(kind);
  if (!kind->is_text() || kind->as_text() != purpose) return std::unexpected(AuthzError::contract(wrong_purpose));
  return std::move(*map);
}
}  // namespace

std::expected<id::Bytes, ContextError> sign_pake_result_token(std::string_view public_id, const Bytes16& session_id,
                                                              const Bytes16& nonce_agent,
                                                              const Bytes32& pake_confirm,
                                                              const id::SigningKey& key, std::string_view audience) {
  if (!public_id_form_ok(public_id)) return std::unexpected(ContextError::invalid_format("public_id inválido"));
  CborValue::Map m;
  m.reserve(6);
  m.emplace_back(CborValue::uint(1), CborValue::uint(id::kFormatVersion));
  m.emplace_back(CborValue::uint(2), CborValue::text(kPakeResultPurpose));
  m.emplace_back(CborValue::uint(3), CborValue::bytes(std::span<const std::uint8_t>(session_id)));
  m.emplace_back(CborValue::uint(4), CborValue::text(public_id));
  m.emplace_back(CborValue::uint(5), CborValue::bytes(std::span<const std::uint8_t>(nonce_agent)));
  m.emplace_back(CborValue::uint(6), CborValue::bytes(std::span<const std::uint8_t>(pake_confirm)));
  const id::Bytes payload = id::canonical_cbor_bytes(CborValue::map(std::move(m)));
  const id::Bytes aad = id::build_external_aad(id::kDomainPakeResult, id::kRoleAgent, audience);
  return id::sign_cose_sign1(payload, aad, key);
}

std::expected<SignedPakeResult, PakeError> sign_pake_result(const PakeOutcome& outcome, const id::SigningKey& key) {
  if (!kz::base::constant_time_equal(key.public_key(), outcome.agent_pk)) return std::unexpected(PakeError::Binding);
  auto canonical = id::canonical_origin(outcome.origin);
  if (!canonical || *canonical != outcome.origin) return std::unexpected(PakeError::Binding);
  auto token = sign_pake_result_token(outcome.public_id, outcome.session_id, outcome.nonce_agent,
                                      outcome.pake_confirm, key, *canonical);
  if (!token) return std::unexpected(PakeError::Binding);
  if (kz::proto::base64url_encoded_len(token->size()) > kPakeResultMaxChars) return std::unexpected(PakeError::Binding);
  SignedPakeResult out;
  out.digest = id::sha256(*token);
  out.cose_sign1 = std::move(*token);
  out.session_id = outcome.session_id;
  return out;
}

std::expected<PakeResultClaims, AuthzError> verify_pake_result(std::span<const std::uint8_t> cose_sign1,
                                                              std::span<const std::uint8_t, 32> agent_pk,
                                                              std::string_view audience) {
  auto map = open_statement(cose_sign1, agent_pk, id::kDomainPakeResult, id::kRoleAgent, audience,
                            kPakeResultPurpose, "tipo diferente de wz-pake-result");
  if (!map) return std::unexpected(map.error());
  PakeResultClaims out;
  auto session_id = id::take_bytes16(*map, 3);
  if (!session_id) return authz(session_id);
  auto public_id = id::take_text(*map, 4);
  if (!public_id) return authz(public_id);
  auto nonce_agent = id::take_bytes16(*map, 5);
  if (!nonce_agent) return authz(nonce_agent);
  auto confirm = id::take_bytes32(*map, 6);
  if (!confirm) return authz(confirm);
  if (!map->empty()) return std::unexpected(AuthzError::contract("rótulo desconhecido"));
  if (!public_id_form_ok(*public_id)) return std::unexpected(AuthzError::contract("public_id inválido"));
  out.session_id = *session_id;
  out.public_id = std::move(*public_id);
  out.nonce_agent = *nonce_agent;
  out.pake_confirm = *confirm;
  return out;
}

id::Bytes sign_instance_statement(const Bytes16& instance_id, const Bytes32& first, const Bytes32& second,
                                  std::string_view audience, const id::SigningKey& key) {
  CborValue::Map m;
  m.reserve(6);
  m.emplace_back(CborValue::uint(1), CborValue::uint(id::kFormatVersion));
  m.emplace_back(CborValue::uint(2), CborValue::text(kInstancePurpose));
  m.emplace_back(CborValue::uint(3), CborValue::bytes(std::span<const std::uint8_t>(instance_id)));
  m.emplace_back(CborValue::uint(4), CborValue::bytes(std::span<const std::uint8_t>(first)));
  m.emplace_back(CborValue::uint(5), CborValue::text(audience));
  m.emplace_back(CborValue::uint(6), CborValue::bytes(std::span<const std::uint8_t>(second)));
  const id::Bytes payload = id::canonical_cbor_bytes(CborValue::map(std::move(m)));
  const id::Bytes aad = id::build_external_aad(id::kDomainInstance, id::kRoleInstance, audience);
  return id::sign_cose_sign1(payload, aad, key);
}

std::expected<InstanceClaims, AuthzError> verify_instance_statement(std::span<const std::uint8_t> cose_sign1,
                                                                   std::span<const std::uint8_t, 32> signer_pk,
                                                                   std::string_view audience) {
  auto map = open_statement(cose_sign1, signer_pk, id::kDomainInstance, id::kRoleInstance, audience,
                            kInstancePurpose, "tipo diferente de wz-instance");
  if (!map) return std::unexpected(map.error());
  auto instance_id = id::take_bytes16(*map, 3);
  if (!instance_id) return authz(instance_id);
  auto first = id::take_bytes32(*map, 4);
  if (!first) return authz(first);
  auto stated = id::take_text(*map, 5);
  if (!stated) return authz(stated);
  if (*stated != audience) return std::unexpected(AuthzError::contract("audiência divergente"));
  auto second = id::take_bytes32(*map, 6);
  if (!second) return authz(second);
  if (!map->empty()) return std::unexpected(AuthzError::contract("rótulo desconhecido"));
  return InstanceClaims{*instance_id, *first, *second};
}

bool usable_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept {
  return id::is_valid_public_key(key);
}

}  // namespace kz::pake
