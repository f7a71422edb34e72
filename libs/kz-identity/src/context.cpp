#include "kz/identity/context.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "kz/identity/payload.hpp"
#include "sha256.hpp"
#include "kz/base/sodium.hpp"
#include "kz/base/try.hpp"

namespace kz::identity {

namespace {
constexpr std::string_view kExpNotAfterIat = "exp deve ser maior que iat";
constexpr std::string_view kValidityTooLong = "validade acima do máximo";
constexpr std::string_view kBadFingerprint = "fingerprint DTLS com algoritmo ou tamanho inválido";
constexpr std::string_view kPermissionsOrder = "permissões devem ser ordenadas e únicas";
constexpr std::string_view kMethodNotOffered = "método escolhido não foi oferecido";
constexpr std::string_view kAcceptedOrder = "permissões aceitas devem ser ordenadas e únicas";
constexpr std::string_view kAcceptedNotRequested = "permissão aceita não foi solicitada";
constexpr std::string_view kBadRoles = "papéis inválidos";
constexpr std::string_view kUnknownScope = "escopo desconhecido";
constexpr std::string_view kDisplayFields = "campos desconhecidos em operator_display";
constexpr std::string_view kNimbrelUnattended = "Nimbrel não pode ser não supervisionado";
constexpr std::string_view kUnknownFields = "campos desconhecidos";

constexpr std::string_view kDowngradeProto = "proto_ver abaixo do mínimo";
constexpr std::string_view kDowngradeOffered = "offered_methods difere do oferecido";
constexpr std::string_view kDowngradeMethod = "auth_method fora de offered_methods";
constexpr std::string_view kDowngradeRank = "auth_method abaixo do mínimo da política";

CborValue roles_map() {
  return CborValue::map({
      {CborValue::uint(1), CborValue::text("controlled")},
      {CborValue::uint(2), CborValue::text("controller")},
  });
}

CborValue fingerprint_value(const DtlsFingerprint& f) {
  return CborValue::array({CborValue::text(std::string_view(f.alg)), CborValue::bytes(std::span(f.value))});
}

std::expected<DtlsFingerprint, ContextError> take_fingerprint(CborValue::Map& m, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto pair, take_text_bytes_pair(m, label));
  return DtlsFingerprint{std::move(pair.first), std::move(pair.second)};
}

std::expected<void, ContextError> refuse_leftovers(const CborValue::Map& map, std::string_view text) {
  if (!map.empty()) return std::unexpected(ContextError::invalid_format(text));
  return {};
}

bool equal16(std::span<const std::uint8_t, 16> a, std::span<const std::uint8_t, 16> b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string_view role_name(Role role) noexcept { return role == Role::Agent ? kRoleAgent : kRoleOperator; }

bool fingerprint_pair_allowed(std::string_view alg, std::span<const std::uint8_t> value) noexcept {
  return (alg == "sha-256" && value.size() == 32) || (alg == "sha-384" && value.size() == 48) ||
         (alg == "sha-512" && value.size() == 64);
}

DtlsFingerprint dtls_fingerprint(std::span<const std::uint8_t, 32> digest) {
  return DtlsFingerprint{"sha-256", Bytes(digest.begin(), digest.end())};
}

std::expected<void, ContextError> check_context_rules(const ContextRecord& r) {
  if (!(r.iat < r.exp)) return std::unexpected(ContextError::invalid_format(kExpNotAfterIat));
  if (r.exp - r.iat > kContextMaxLifetime) return std::unexpected(ContextError::invalid_format(kValidityTooLong));
  for (const auto* f : {&r.controlled_fingerprint, &r.controller_fingerprint})
    if (!fingerprint_pair_allowed(f->alg, f->value))
      return std::unexpected(ContextError::invalid_format(kBadFingerprint));
  if (!texts_strictly_ascending(r.permissions)) return std::unexpected(ContextError::invalid_format(kPermissionsOrder));
  if (!texts_contain(r.offered_methods, r.auth_method))
    return std::unexpected(ContextError::invalid_format(kMethodNotOffered));
  if (const auto* n = std::get_if<NimbrelContext>(&r.scope_part)) {
    if (!texts_strictly_ascending(n->accepted_permissions))
      return std::unexpected(ContextError::invalid_format(kAcceptedOrder));
    for (const auto& p : n->accepted_permissions)
      if (!texts_contain(r.permissions, p)) return std::unexpected(ContextError::invalid_format(kAcceptedNotRequested));
  }
  return {};
}

std::expected<Bytes, ContextError> encode_context_payload(const ContextRecord& r) {
  KZ_TRY(check_context_rules(r));
  CborValue::Map m = {
      {CborValue::uint(1), CborValue::uint(kFormatVersion)},
      {CborValue::uint(2), CborValue::uint(r.proto_ver)},
      {CborValue::uint(3), CborValue::text(scope_name(r.scope()))},
      {CborValue::uint(4), CborValue::bytes(r.session_id)},
      {CborValue::uint(5), CborValue::uint(r.iat)},
      {CborValue::uint(6), CborValue::uint(r.exp)},
      {CborValue::uint(7), CborValue::bytes(r.nonce_agent)},
      {CborValue::uint(8), CborValue::bytes(r.nonce_operator)},
      {CborValue::uint(9), CborValue::bytes(r.agent_pk)},
      {CborValue::uint(10), CborValue::bytes(r.operator_pk)},
      {CborValue::uint(11), roles_map()},
      {CborValue::uint(12), fingerprint_value(r.controlled_fingerprint)},
      {CborValue::uint(13), fingerprint_value(r.controller_fingerprint)},
      {CborValue::uint(14), text_list_value(r.permissions)},
      {CborValue::uint(15), CborValue::text(std::string_view(r.auth_method))},
      {CborValue::uint(16), text_list_value(r.offered_methods)},
      {CborValue::uint(17), CborValue::bytes(r.authz_digest)},
      {CborValue::uint(18), CborValue::bytes(r.transcript)},
  };
  if (const auto* s = std::get_if<StavelContext>(&r.scope_part)) {
    m.emplace_back(CborValue::uint(30), CborValue::bytes(s->tenant_id));
    m.emplace_back(CborValue::uint(31), CborValue::bytes(s->device_id));
    m.emplace_back(CborValue::uint(32), CborValue::bytes(s->operator_id));
    m.emplace_back(CborValue::uint(33), CborValue::boolean(s->unattended));
    m.emplace_back(CborValue::uint(34), CborValue::uint(s->carried_number));
  } else {
    const auto& n = std::get<NimbrelContext>(r.scope_part);
    m.emplace_back(CborValue::uint(40), CborValue::bytes(n.responsible_tenant_id));
    m.emplace_back(CborValue::uint(41), CborValue::bytes(n.operator_id));
    m.emplace_back(CborValue::uint(42), CborValue::map({
                                            {CborValue::uint(1), CborValue::text(std::string_view(n.operator_display.name))},
                                            {CborValue::uint(2), CborValue::text(std::string_view(n.operator_display.email))},
                                            {CborValue::uint(3), CborValue::text(std::string_view(n.operator_display.company))},
                                        }));
    m.emplace_back(CborValue::uint(43), text_list_value(n.accepted_permissions));
    m.emplace_back(CborValue::uint(44), CborValue::bytes(n.attendance_digest));
    m.emplace_back(CborValue::uint(45), CborValue::bytes(n.pake_confirm));
    m.emplace_back(CborValue::uint(46), CborValue::boolean(false));
  }
  return canonical_cbor_bytes(CborValue::map(std::move(m)));
}

std::expected<ContextRecord, ContextError> decode_context_payload(std::span<const std::uint8_t> payload) {
  KZ_TRY_ASSIGN(CborValue::Map m, decode_payload_map(payload));
  KZ_TRY(take_format_version(m));
  KZ_TRY_ASSIGN(const std::string scope, take_text(m, 3));
  KZ_TRY_ASSIGN(const CborValue roles, take_value(m, 11));
  if (!(roles == roles_map())) return std::unexpected(ContextError::invalid_format(kBadRoles));

  ContextRecord r;
  if (scope == "stavel") {
    StavelContext s;
    KZ_TRY_ASSIGN(s.tenant_id, take_bytes16(m, 30));
    KZ_TRY_ASSIGN(s.device_id, take_bytes16(m, 31));
    KZ_TRY_ASSIGN(s.operator_id, take_bytes16(m, 32));
    KZ_TRY_ASSIGN(s.unattended, take_bool(m, 33));
    KZ_TRY_ASSIGN(s.carried_number, take_unsigned(m, 34));
    r.scope_part = s;
  } else if (scope == "nimbrel") {
    NimbrelContext n;
    KZ_TRY_ASSIGN(n.responsible_tenant_id, take_bytes16(m, 40));
    KZ_TRY_ASSIGN(CborValue::Map display, take_map(m, 42));
    KZ_TRY_ASSIGN(n.operator_display.name, take_text(display, 1));
    KZ_TRY_ASSIGN(n.operator_display.email, take_text(display, 2));
    KZ_TRY_ASSIGN(n.operator_display.company, take_text(display, 3));
    KZ_TRY(refuse_leftovers(display, kDisplayFields));
    KZ_TRY_ASSIGN(n.operator_id, take_bytes16(m, 41));
    KZ_TRY_ASSIGN(n.accepted_permissions, take_text_list(m, 43));
    KZ_TRY_ASSIGN(n.attendance_digest, take_bytes32(m, 44));
    KZ_TRY_ASSIGN(n.pake_confirm, take_bytes32(m, 45));
    KZ_TRY_ASSIGN(const bool unattended, take_bool(m, 46));
    if (unattended) return std::unexpected(ContextError::invalid_format(kNimbrelUnattended));
    r.scope_part = std::move(n);
  } else {
    return std::unexpected(ContextError::invalid_format(kUnknownScope));
  }

  KZ_TRY_ASSIGN(r.proto_ver, take_unsigned(m, 2));
  KZ_TRY_ASSIGN(r.session_id, take_bytes16(m, 4));
  KZ_TRY_ASSIGN(r.iat, take_unsigned(m, 5));
  KZ_TRY_ASSIGN(r.exp, take_unsigned(m, 6));
  KZ_TRY_ASSIGN(r.nonce_agent, take_bytes16(m, 7));
  KZ_TRY_ASSIGN(r.nonce_operator, take_bytes16(m, 8));
  KZ_TRY_ASSIGN(r.agent_pk, take_bytes32(m, 9));
  KZ_TRY_ASSIGN(r.operator_pk, take_bytes32(m, 10));
  KZ_TRY_ASSIGN(r.controlled_fingerprint, take_fingerprint(m, 12));
  KZ_TRY_ASSIGN(r.controller_fingerprint, take_fingerprint(m, 13));
  KZ_TRY_ASSIGN(r.permissions, take_text_list(m, 14));
  KZ_TRY_ASSIGN(r.auth_method, take_text(m, 15));
  KZ_TRY_ASSIGN(r.offered_methods, take_text_list(m, 16));
  KZ_TRY_ASSIGN(r.authz_digest, take_bytes32(m, 17));
  KZ_TRY_ASSIGN(r.transcript, take_bytes32(m, 18));
  KZ_TRY(refuse_leftovers(m, kUnknownFields));
  KZ_TRY(check_context_rules(r));
  return r;
}

std::expected<void, ContextError> fingerprint_matches(const ContextRecord& record, FingerprintSide side,
                                                      std::string_view alg, std::span<const std::uint8_t> value) {
  const DtlsFingerprint& mine =
      side == FingerprintSide::Controlled ? record.controlled_fingerprint : record.controller_fingerprint;
  if (!fingerprint_pair_allowed(alg, value) || !fingerprint_pair_allowed(mine.alg, mine.value) || mine.alg != alg ||
      !std::equal(mine.value.begin(), mine.value.end(), value.begin(), value.end()))
    return std::unexpected(ContextError::fingerprint_mismatch());
  return {};
}

// ---- transcript ----

namespace {
// Feeds deterministic CBOR pieces straight into the hash: the SDP texts are
// large and need no copy.
class CborHasher {
 public:
  void head(std::uint8_t major, std::uint64_t arg) {
    scratch_.clear();
    write_cbor_head(scratch_, major, arg);
    hash_.update(scratch_);
  }
  void bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    hash_.update(b);
  }
  void text(std::string_view t) {
    head(3, t.size());
    hash_.update(t);
  }
  Bytes32 finish() { return hash_.finish(); }

 private:
  detail::Sha256 hash_;
  Bytes scratch_;
};
}  // namespace

Bytes32 build_transcript(const TranscriptInput& in) {
  CborHasher h;
  h.head(4, in.pake_confirm != nullptr ? 10 : 9);
  h.text(kTranscriptLabel);
  h.bytes(in.authz_digest);
  h.head(4, in.offered_methods.size());
  for (const auto& m : in.offered_methods) h.text(m);
  h.text(in.auth_method);
  h.head(0, in.proto_ver);
  h.bytes(in.nonce_operator);
  h.bytes(in.nonce_agent);
  if (in.pake_confirm != nullptr) h.bytes(*in.pake_confirm);
  h.text(in.first_text);
  h.text(in.second_text);
  return h.finish();
}

Bytes32 transcript_from_context(const ContextRecord& r, std::string_view first_text, std::string_view second_text) {
  const auto* n = std::get_if<NimbrelContext>(&r.scope_part);
  return build_transcript(TranscriptInput{
      .authz_digest = r.authz_digest,
      .offered_methods = r.offered_methods,
      .auth_method = r.auth_method,
      .proto_ver = r.proto_ver,
      .nonce_operator = r.nonce_operator,
      .nonce_agent = r.nonce_agent,
      .pake_confirm = n != nullptr ? &n->pake_confirm : nullptr,
      .first_text = first_text,
      .second_text = second_text,
  });
}

// ---- signing and verifying ----

Bytes build_context_aad(Role role) { return build_external_aad(kDomainSessionCtx, role_name(role)); }

std::expected<CoseSign1, ContextError> parse_signed_context(std::span<const std::uint8_t> bytes) {
  return decode_cose_sign1(bytes);
}

std::expected<CoseSign1, ContextError> sign_session_context(const ContextRecord& record, Role role,
                                                            const SigningKey& key) {
  if (key.public_key() != record.key_of(role)) return std::unexpected(ContextError::signer_key_mismatch());
  KZ_TRY_ASSIGN(Bytes payload, encode_context_payload(record));
  CoseSignature sig = cose_sign(payload, build_context_aad(role), key);
  return CoseSign1{std::move(sig.protected_header), std::move(payload), sig.signature};
}

std::expected<VerifiedContext, ContextError> verify_session_context(const CoseSign1& signed_context, Role role,
                                                                    std::span<const std::uint8_t, 32> verifying_key,
                                                                    std::uint64_t now) {
  KZ_TRY(cose_verify(signed_context, build_context_aad(role), verifying_key));
  KZ_TRY_ASSIGN(ContextRecord r, decode_context_payload(signed_context.payload));
  const PublicKey& declared = r.key_of(role);
  if (!std::equal(declared.begin(), declared.end(), verifying_key.begin()))
    return std::unexpected(ContextError::signer_key_mismatch());
  if (r.iat > add_saturating(now, kContextClockSkew)) return std::unexpected(ContextError::not_yet_valid());
  if (!(now < add_saturating(r.exp, kContextClockSkew))) return std::unexpected(ContextError::expired());
  return VerifiedContext{std::move(r), kFormatVersion};
}

std::expected<ContextRecord, ContextError> verify_operator_context(const CoseSign1& signed_context, Role role,
                                                                   std::span<const std::uint8_t, 32> verifying_key,
                                                                   std::uint64_t now, const ContextPolicy& policy,
                                                                   const ExpectedContext& expected,
                                                                   ContextNonceStore& store) {
  KZ_TRY_ASSIGN(VerifiedContext verified, verify_session_context(signed_context, role, verifying_key, now));
  ContextRecord& r = verified.claims;

  if (verified.format_version < std::max<std::uint64_t>(policy.min_format_version, 1) ||
      verified.format_version > kFormatVersion)
    return std::unexpected(ContextError::version());

  if (r.session_id != expected.session_id) return std::unexpected(ContextError::identity_mismatch("session_id"));

  if (const auto* es = std::get_if<ExpectedStavel>(&expected.identity)) {
    const auto* s = std::get_if<StavelContext>(&r.scope_part);
    if (s == nullptr) return std::unexpected(ContextError::identity_mismatch("scope"));
    if (s->tenant_id != es->tenant_id) return std::unexpected(ContextError::identity_mismatch("tenant_id"));
    if (s->device_id != es->device_id) return std::unexpected(ContextError::identity_mismatch("device_id"));
    if (s->operator_id != es->operator_id) return std::unexpected(ContextError::identity_mismatch("operator_id"));
  } else {
    const auto& en = std::get<ExpectedNimbrel>(expected.identity);
    const auto* n = std::get_if<NimbrelContext>(&r.scope_part);
    if (n == nullptr) return std::unexpected(ContextError::identity_mismatch("scope"));
    if (n->responsible_tenant_id != en.responsible_tenant_id)
      return std::unexpected(ContextError::identity_mismatch("responsible_tenant_id"));
    if (n->operator_id != en.operator_id) return std::unexpected(ContextError::identity_mismatch("operator_id"));
    if (n->operator_display != en.operator_display)
      return std::unexpected(ContextError::identity_mismatch("operator_display"));
    if (!kz::base::constant_time_equal(n->pake_confirm, en.pake_confirm))
      return std::unexpected(ContextError::identity_mismatch("pake_confirm"));
  }

  // The verifier's own nonce proves freshness; the signer's is remembered.
  const Bytes16& own_slot = role == Role::Operator ? r.nonce_agent : r.nonce_operator;
  const Bytes16& signer_nonce = role == Role::Operator ? r.nonce_operator : r.nonce_agent;
  if (!equal16(own_slot, expected.own_nonce)) return std::unexpected(ContextError::own_nonce_missing());

  if (r.proto_ver < policy.proto_ver_min) return std::unexpected(ContextError::downgrade(kDowngradeProto));
  if (!texts_equal(r.offered_methods, policy.offered_methods))
    return std::unexpected(ContextError::downgrade(kDowngradeOffered));
  if (!texts_contain(r.offered_methods, r.auth_method)) return std::unexpected(ContextError::downgrade(kDowngradeMethod));
  const auto& rank = policy.method_rank;
  const auto i = std::find(rank.begin(), rank.end(), r.auth_method);
  const auto j = std::find(rank.begin(), rank.end(), policy.min_auth_method);
  if (i == rank.end() || j == rank.end() || i < j) return std::unexpected(ContextError::downgrade(kDowngradeRank));

  if (transcript_from_context(r, expected.first_text, expected.second_text) != r.transcript)
    return std::unexpected(ContextError::transcript_mismatch());

  KZ_TRY(store.remember_context_nonce(r.session_id, signer_nonce, add_saturating(r.exp, kContextClockSkew), now));
  return std::move(r);
}

// ---- replay cache ----

ReplayCache::ReplayCache() : entries_(0, [] {
  kz::base::ensure_sodium();
  KeyHash h;
  randombytes_buf(h.key.data(), h.key.size());
  return h;
}()) {}

std::size_t ReplayCache::KeyHash::operator()(const Bytes32& k) const noexcept {
  std::uint64_t out = 0;
  static_assert(crypto_shorthash_BYTES == sizeof(out) && crypto_shorthash_KEYBYTES == 16);
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), k.data(), k.size(), key.data());
  return static_cast<std::size_t>(out);
}

std::expected<void, ContextError> ReplayCache::remember_context_nonce(std::span<const std::uint8_t, 16> session_id,
                                                                      std::span<const std::uint8_t, 16> nonce,
                                                                      std::uint64_t expiry, std::uint64_t now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second < now; });
  Bytes32 key{};
  std::copy(session_id.begin(), session_id.end(), key.begin());
  std::copy(nonce.begin(), nonce.end(), key.begin() + 16);
  if (!entries_.emplace(key, expiry).second) return std::unexpected(ContextError::replayed());
  return {};
}

}  // namespace kz::identity
