#include "kz/identity/context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cbor_map_edits.hpp"
#include "identity_test_util.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using namespace testutil;
using Map = CborValue::Map;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kOffer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
constexpr std::string_view kAnswer = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

struct Parties {
  SigningKey agent = key_from(0x21);
  SigningKey op = key_from(0x22);
  SigningKey stranger = key_from(0x23);
};

ContextRecord base_record(const Parties& p, bool nimbrel) {
  ContextRecord r;
  r.proto_ver = 1;
  r.session_id = filled<16>(0xC1);
  r.iat = kNow - 5;
  r.exp = kNow + 120;
  r.nonce_agent = filled<16>(0xC2);
  r.nonce_operator = filled<16>(0xC3);
  r.agent_pk = p.agent.public_key();
  r.operator_pk = p.op.public_key();
  r.controlled_fingerprint = dtls_fingerprint(filled<32>(0xC4));
  r.controller_fingerprint = dtls_fingerprint(filled<32>(0xC5));
  r.permissions = {"keyboard", "mouse", "view"};
  r.auth_method = "pake";
  r.offered_methods = {"pake", "webauthn"};
  r.authz_digest = filled<32>(0xC6);
  if (nimbrel) {
    r.scope_part = NimbrelContext{filled<16>(0xD1), filled<16>(0xD2), {"Ana", "ana@example.com", "Acme"},
                                  {"keyboard", "view"}, filled<32>(0xD3), filled<32>(0xD4)};
  } else {
    r.scope_part = StavelContext{filled<16>(0xE1), filled<16>(0xE2), filled<16>(0xE3), true, 42};
  }
  r.transcript = transcript_from_context(r, kOffer, kAnswer);
  return r;
}

ExpectedContext expected_for(const ContextRecord& r) {
  ExpectedContext e;
  if (const auto* n = std::get_if<NimbrelContext>(&r.scope_part)) {
    e.identity = ExpectedNimbrel{n->operator_display, n->responsible_tenant_id, n->operator_id, n->pake_confirm};
  } else {
    const auto& s = std::get<StavelContext>(r.scope_part);
    e.identity = ExpectedStavel{s.tenant_id, s.device_id, s.operator_id};
  }
  e.first_text = std::string(kOffer);
  e.second_text = std::string(kAnswer);
  e.own_nonce = r.nonce_agent;
  e.session_id = r.session_id;
  return e;
}

ContextPolicy policy_for(const ContextRecord& r) {
  return ContextPolicy{r.offered_methods, {"pake", "webauthn"}, "pake", 1, 1};
}

CoseSign1 signed_payload(const Map& m, Role role, const SigningKey& key) {
  const Bytes payload = canonical_cbor_bytes(CborValue::map(m));
  CoseSignature sig = cose_sign(payload, build_context_aad(role), key);
  return CoseSign1{std::move(sig.protected_header), payload, sig.signature};
}

Map payload_map(const ContextRecord& r) { return decode_canonical_cbor(*encode_context_payload(r))->as_map(); }

// ---- codec ------------------------------------------------------------------

TEST(ContextCodec, RoundTripBothScopes) {
  Parties p;
  for (bool nimbrel : {false, true}) {
    SCOPED_TRACE(nimbrel ? "nimbrel" : "stavel");
    const ContextRecord r = base_record(p, nimbrel);
    const auto bytes = encode_context_payload(r);
    ASSERT_TRUE(bytes.has_value());
    const auto back = decode_context_payload(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, r);
    const Map m = decode_canonical_cbor(*bytes)->as_map();
    EXPECT_EQ(m.size(), nimbrel ? 25u : 23u);
    // Fingerprints are [text, bytes] arrays; the roles map is regenerated.
    EXPECT_EQ(m[11].second, CborValue::array({CborValue::text("sha-256"), CborValue::bytes(Bytes(32, 0xC4))}));
    EXPECT_EQ(m[10].second, CborValue::map({{CborValue::uint(1), CborValue::text("controlled")},
                                            {CborValue::uint(2), CborValue::text("controller")}}));
    if (nimbrel) {
      EXPECT_EQ(m.back(), (CborValue::Pair{CborValue::uint(46), CborValue::boolean(false)}));
    }
  }
}

TEST(ContextCodec, RulesInOrder) {
  Parties p;
  using Change = std::function<void(ContextRecord&)>;
  const auto invalid = [](std::string_view t) { return ContextError::invalid_format(t); };
  const struct {
    std::string_view name;
    bool nimbrel;
    Change change;
    std::optional<ContextError> error;
  } cases[] = {
      {"validity 300", false, [](auto& r) { r.exp = r.iat + 300; }, std::nullopt},
      {"validity 301", false, [](auto& r) { r.exp = r.iat + 301; }, invalid("validade acima do máximo")},
      {"exp at iat", false, [](auto& r) { r.exp = r.iat; }, invalid("exp deve ser maior que iat")},
      {"exp before iat and long", false, [](auto& r) { r.exp = 0; }, invalid("exp deve ser maior que iat")},
      {"sha-256 with 48 bytes", false, [](auto& r) { r.controlled_fingerprint.value.resize(48); },
       invalid("fingerprint DTLS com algoritmo ou tamanho inválido")},
      {"SHA-256", false, [](auto& r) { r.controller_fingerprint.alg = "SHA-256"; },
       invalid("fingerprint DTLS com algoritmo ou tamanho inválido")},
      {"sha-384 with 48 bytes", false, [](auto& r) { r.controller_fingerprint = {"sha-384", Bytes(48, 1)}; },
       std::nullopt},
      {"sha-512 with 64 bytes", false, [](auto& r) { r.controlled_fingerprint = {"sha-512", Bytes(64, 1)}; },
       std::nullopt},
      {"sha-1", false, [](auto& r) { r.controlled_fingerprint = {"sha-1", Bytes(20, 1)}; },
       invalid("fingerprint DTLS com algoritmo ou tamanho inválido")},
      {"fingerprint before permissions", false,
       [](auto& r) { r.controlled_fingerprint.alg = "md5", r.permissions = {"z", "a"}; },
       invalid("fingerprint DTLS com algoritmo ou tamanho inválido")},
      {"permissions unordered", false, [](auto& r) { r.permissions = {"view", "keyboard"}; },
       invalid("permissões devem ser ordenadas e únicas")},
      {"permissions repeated", false, [](auto& r) { r.permissions = {"view", "view"}; },
       invalid("permissões devem ser ordenadas e únicas")},
      {"permissions empty", false, [](auto& r) { r.permissions = {}; }, std::nullopt},
      {"method is the second offered", false, [](auto& r) { r.auth_method = "webauthn"; }, std::nullopt},
      {"method not offered", false, [](auto& r) { r.auth_method = "password"; }, invalid("método escolhido não foi oferecido")},
      {"nothing offered", false, [](auto& r) { r.offered_methods = {}; }, invalid("método escolhido não foi oferecido")},
      {"accepted view of keyboard, view", true,
       [](auto& r) { std::get<NimbrelContext>(r.scope_part).accepted_permissions = {"view"}; }, std::nullopt},
      {"accepted unordered", true,
       [](auto& r) { std::get<NimbrelContext>(r.scope_part).accepted_permissions = {"view", "keyboard"}; },
       invalid("permissões aceitas devem ser ordenadas e únicas")},
      {"accepted not requested", true,
       [](auto& r) { std::get<NimbrelContext>(r.scope_part).accepted_permissions = {"clipboard"}; },
       invalid("permissão aceita não foi solicitada")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRecord r = base_record(p, c.nimbrel);
    c.change(r);
    const auto bytes = encode_context_payload(r);
    EXPECT_EQ(check_context_rules(r).has_value(), !c.error);
    if (c.error) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), *c.error) << bytes.error().display();
      // The reader applies the same rules to a payload that breaks them.
      ContextRecord ok = base_record(p, c.nimbrel);
      Map m = payload_map(ok);
      ContextRecord bad = r;
      bad.scope_part = ok.scope_part;
      c.change(bad);
      set(m, 5, CborValue::uint(bad.iat));
      set(m, 6, CborValue::uint(bad.exp));
      set(m, 12, CborValue::array({CborValue::text(bad.controlled_fingerprint.alg),
                                   CborValue::bytes(bad.controlled_fingerprint.value)}));
      set(m, 13, CborValue::array({CborValue::text(bad.controller_fingerprint.alg),
                                   CborValue::bytes(bad.controller_fingerprint.value)}));
      set(m, 14, text_list_value(bad.permissions));
      set(m, 15, CborValue::text(bad.auth_method));
      set(m, 16, text_list_value(bad.offered_methods));
      if (c.nimbrel) set(m, 43, text_list_value(std::get<NimbrelContext>(bad.scope_part).accepted_permissions));
      const auto decoded = decode_context_payload(canonical_cbor_bytes(CborValue::map(m)));
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      EXPECT_EQ(decode_context_payload(*bytes), r);
    }
  }
}

TEST(ContextCodec, ReaderLabels) {
  Parties p;
  const auto invalid = [](std::string_view t) { return ContextError::invalid_format(t); };
  const struct {
    std::string_view name;
    bool nimbrel;
    std::function<void(Map&)> mutate;
    ContextError error;
  } cases[] = {
      {"roles swapped", false,
       [](Map& m) {
         set(m, 11, CborValue::map({{CborValue::uint(1), CborValue::text("controller")},
                                    {CborValue::uint(2), CborValue::text("controlled")}}));
       },
       invalid("papéis inválidos")},
      {"roles with a third entry", false,
       [](Map& m) {
         set(m, 11, CborValue::map({{CborValue::uint(1), CborValue::text("controlled")},
                                    {CborValue::uint(2), CborValue::text("controller")},
                                    {CborValue::uint(3), CborValue::text("observer")}}));
       },
       invalid("papéis inválidos")},
      {"stavel with label 40", false, [](Map& m) { set(m, 40, CborValue::bytes(Bytes(16, 0))); },
       invalid("campos desconhecidos")},
      {"nimbrel with label 30", true, [](Map& m) { set(m, 30, CborValue::bytes(Bytes(16, 0))); },
       invalid("campos desconhecidos")},
      {"nimbrel without label 45", true, [](Map& m) { drop(m, 45); }, invalid("campo obrigatório ausente")},
      {"stavel without label 34", false, [](Map& m) { drop(m, 34); }, invalid("campo obrigatório ausente")},
      {"nimbrel unattended", true, [](Map& m) { set(m, 46, CborValue::boolean(true)); },
       invalid("Nimbrel não pode ser não supervisionado")},
      {"unknown scope", false, [](Map& m) { set(m, 3, CborValue::text("Stavel")); }, invalid("escopo desconhecido")},
      {"scope not a text", false, [](Map& m) { set(m, 3, CborValue::uint(0)); }, ContextError::malformed()},
      {"extra display label", true,
       [](Map& m) {
         set(m, 42, CborValue::map({{CborValue::uint(1), CborValue::text("a")},
                                    {CborValue::uint(2), CborValue::text("b")},
                                    {CborValue::uint(3), CborValue::text("c")},
                                    {CborValue::uint(4), CborValue::text("d")}}));
       },
       invalid("campos desconhecidos em operator_display")},
      {"fingerprint as a map", false,
       [](Map& m) {
         set(m, 12, CborValue::map({{CborValue::uint(1), CborValue::text("sha-256")},
                                    {CborValue::uint(2), CborValue::bytes(Bytes(32, 0))}}));
       },
       ContextError::malformed()},
      {"fingerprint of three elements", false,
       [](Map& m) {
         set(m, 13, CborValue::array({CborValue::text("sha-256"), CborValue::bytes(Bytes(32, 0)), CborValue::uint(0)}));
       },
       ContextError::malformed()},
      {"nonce of 17 bytes", false, [](Map& m) { set(m, 8, CborValue::bytes(Bytes(17, 0))); }, ContextError::malformed()},
      {"unattended not a boolean", false, [](Map& m) { set(m, 33, CborValue::uint(1)); }, ContextError::malformed()},
      {"format version 2", false, [](Map& m) { set(m, 1, CborValue::uint(2)); }, ContextError::version()},
      {"no roles map", false, [](Map& m) { drop(m, 11); }, invalid("campo obrigatório ausente")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = payload_map(base_record(p, c.nimbrel));
    c.mutate(m);
    const auto r = decode_context_payload(canonical_cbor_bytes(CborValue::map(m)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().display();
  }
  EXPECT_EQ(decode_context_payload(Bytes{0x80}).error(), ContextError::malformed());
  EXPECT_EQ(decode_context_payload(Bytes{0x18, 0x01}).error(), ContextError::not_canonical());
}

TEST(ContextFingerprint, Matching) {
  Parties p;
  ContextRecord r = base_record(p, false);
  r.controller_fingerprint = {"sha-384", Bytes(48, 7)};
  EXPECT_TRUE(fingerprint_matches(r, FingerprintSide::Controlled, "sha-256", Bytes(32, 0xC4)).has_value());
  EXPECT_TRUE(fingerprint_matches(r, FingerprintSide::Controller, "sha-384", Bytes(48, 7)).has_value());
  const struct {
    FingerprintSide side;
    std::string alg;
    Bytes value;
  } refused[] = {
      {FingerprintSide::Controller, "sha-256", Bytes(32, 0xC4)},  // the other side's value
      {FingerprintSide::Controlled, "sha-256", Bytes(32, 0xC5)},
      {FingerprintSide::Controlled, "SHA-256", Bytes(32, 0xC4)},
      {FingerprintSide::Controlled, "sha-256", Bytes(31, 0xC4)},
      {FingerprintSide::Controller, "sha-512", Bytes(48, 7)},
  };
  for (const auto& c : refused)
    EXPECT_EQ(fingerprint_matches(r, c.side, c.alg, c.value).error(), ContextError::fingerprint_mismatch());
  r.controlled_fingerprint.alg = "md5";  // the record's own pair must be allowed too
  EXPECT_FALSE(fingerprint_matches(r, FingerprintSide::Controlled, "md5", Bytes(32, 0xC4)).has_value());
}

// ---- transcript -------------------------------------------------------------

Bytes32 transcript_by_value(const ContextRecord& r, std::string_view first, std::string_view second) {
  CborValue::Array items = {CborValue::text("kovra-zolt/transcript/v1"), CborValue::bytes(r.authz_digest),
                            text_list_value(r.offered_methods),          CborValue::text(r.auth_method),
                            CborValue::uint(r.proto_ver),                CborValue::bytes(r.nonce_operator),
                            CborValue::bytes(r.nonce_agent)};
  if (const auto* n = std::get_if<NimbrelContext>(&r.scope_part)) items.push_back(CborValue::bytes(n->pake_confirm));
  items.push_back(CborValue::text(first));
  items.push_back(CborValue::text(second));
  return sha256(canonical_cbor_bytes(CborValue::array(std::move(items))));
}

TEST(Transcript, NineOrTenElements) {
  Parties p;
  const std::string big(5000, 'x');  // beyond one-byte and two-byte length heads
  for (bool nimbrel : {false, true}) {
    SCOPED_TRACE(nimbrel ? "nimbrel" : "stavel");
    const ContextRecord r = base_record(p, nimbrel);
    EXPECT_EQ(transcript_from_context(r, kOffer, kAnswer), transcript_by_value(r, kOffer, kAnswer));
    EXPECT_EQ(transcript_from_context(r, big, ""), transcript_by_value(r, big, ""));
  }
  // A stavel transcript never includes a confirmation value: the 9-element
  // array hashes differently from one with any confirmation inserted.
  const ContextRecord s = base_record(p, false);
  const Bytes32 zero{};
  TranscriptInput with_confirm{s.authz_digest, s.offered_methods, s.auth_method, s.proto_ver, s.nonce_operator,
                               s.nonce_agent,  &zero,             kOffer,        kAnswer};
  EXPECT_NE(build_transcript(with_confirm), transcript_from_context(s, kOffer, kAnswer));
}

TEST(Transcript, DependsOnItsInputsOnly) {
  Parties p;
  const ContextRecord base = base_record(p, true);
  const Bytes32 h = transcript_from_context(base, kOffer, kAnswer);
  using Change = std::function<void(ContextRecord&)>;
  const Change changes[] = {
      [](auto& r) { r.authz_digest[0] ^= 1; },
      [](auto& r) { std::swap(r.offered_methods[0], r.offered_methods[1]); },
      [](auto& r) { r.auth_method = "webauthn"; },
      [](auto& r) { r.proto_ver = 2; },
      [](auto& r) { r.nonce_operator[15] ^= 1; },
      [](auto& r) { r.nonce_agent[0] ^= 1; },
      [](auto& r) { std::get<NimbrelContext>(r.scope_part).pake_confirm[31] ^= 1; },
  };
  for (const auto& change : changes) {
    ContextRecord r = base;
    change(r);
    EXPECT_NE(transcript_from_context(r, kOffer, kAnswer), h);
  }
  EXPECT_NE(transcript_from_context(base, kAnswer, kOffer), h);
  EXPECT_NE(transcript_from_context(base, kOffer, std::string(kAnswer) + " "), h);
  const Change unrelated[] = {
      [](auto& r) { r.permissions = {"view"}; },
      [](auto& r) { std::get<NimbrelContext>(r.scope_part).operator_id[0] ^= 1; },
      [](auto& r) { std::get<NimbrelContext>(r.scope_part).responsible_tenant_id[0] ^= 1; },
      [](auto& r) { r.session_id[0] ^= 1; },
      [](auto& r) { r.exp += 1; },
  };
  for (const auto& change : unrelated) {
    ContextRecord r = base;
    change(r);
    EXPECT_EQ(transcript_from_context(r, kOffer, kAnswer), h);
  }
}

// ---- signing and verifying ----------------------------------------------------

TEST(SessionContextSign, KeyMustBeTheRolesKey) {
  Parties p;
  const ContextRecord r = base_record(p, false);
  EXPECT_EQ(sign_session_context(r, Role::Agent, p.op).error(), ContextError::signer_key_mismatch());
  EXPECT_EQ(sign_session_context(r, Role::Operator, p.agent).error(), ContextError::signer_key_mismatch());
  ContextRecord bad = r;
  bad.exp = bad.iat;
  EXPECT_EQ(sign_session_context(bad, Role::Agent, p.agent).error(),
            ContextError::invalid_format("exp deve ser maior que iat"));

  const auto signed_ctx = sign_session_context(r, Role::Agent, p.agent);
  ASSERT_TRUE(signed_ctx.has_value());
  const Bytes wire = signed_context_bytes(*signed_ctx);
  const auto parsed = parse_signed_context(wire);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *signed_ctx);
  const auto v = verify_session_context(*parsed, Role::Agent, p.agent.public_key(), kNow);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->claims, r);
  EXPECT_EQ(v->format_version, 1u);
  EXPECT_EQ(build_context_aad(Role::Operator), build_external_aad("kovra-zolt/session-ctx/v1", "operator"));
}

TEST(SessionContextVerify, SignatureKeyAndTime) {
  Parties p;
  const auto make = [&](std::uint64_t iat, std::uint64_t exp) {
    ContextRecord r = base_record(p, false);
    r.iat = iat;
    r.exp = exp;
    return *sign_session_context(r, Role::Operator, p.op);
  };
  const struct {
    std::string_view name;
    CoseSign1 ctx;
    Role role;
    PublicKey key;
    std::uint64_t now;
    std::optional<ContextError> error;
  } cases[] = {
      {"iat at now + 60", make(kNow + 60, kNow + 100), Role::Operator, p.op.public_key(), kNow, std::nullopt},
      {"iat at now + 61", make(kNow + 61, kNow + 100), Role::Operator, p.op.public_key(), kNow,
       ContextError::not_yet_valid()},
      {"exp at now - 59", make(kNow - 100, kNow - 59), Role::Operator, p.op.public_key(), kNow, std::nullopt},
      {"exp at now - 60", make(kNow - 100, kNow - 60), Role::Operator, p.op.public_key(), kNow, ContextError::expired()},
      {"long past its expiry", make(kNow + 61, kNow + 62), Role::Operator, p.op.public_key(), kNow + 10'000,
       ContextError::expired()},
      {"near the end of time", make(UINT64_MAX - 10, UINT64_MAX), Role::Operator, p.op.public_key(), UINT64_MAX - 1,
       std::nullopt},
      {"verified as the agent's", make(kNow, kNow + 10), Role::Agent, p.op.public_key(), kNow,
       ContextError::bad_signature()},
      {"verified with another key", make(kNow, kNow + 10), Role::Operator, p.stranger.public_key(), kNow,
       ContextError::bad_signature()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_session_context(c.ctx, c.role, c.key, c.now);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }

  // Signed by the operator's key while operator_pk names another key.
  Map m = payload_map(base_record(p, false));
  set(m, 10, CborValue::bytes(p.stranger.public_key()));
  EXPECT_EQ(verify_session_context(signed_payload(m, Role::Operator, p.op), Role::Operator, p.op.public_key(), kNow)
                .error(),
            ContextError::signer_key_mismatch());
  // Signed by K under L's header.
  const CoseSign1 good = make(kNow, kNow + 10);
  CoseSign1 swapped = good;
  swapped.protected_header = build_protected_header(p.stranger);
  swapped.signature = p.op.sign(build_sig_structure(swapped.protected_header, build_context_aad(Role::Operator), good.payload));
  EXPECT_EQ(verify_session_context(swapped, Role::Operator, p.op.public_key(), kNow).error(),
            ContextError::signer_key_mismatch());
  // Payload faults surface after the signature.
  set(m, 10, CborValue::bytes(p.op.public_key()));
  set(m, 99, CborValue::uint(0));
  EXPECT_EQ(verify_session_context(signed_payload(m, Role::Operator, p.op), Role::Operator, p.op.public_key(), kNow)
                .error(),
            ContextError::invalid_format("campos desconhecidos"));
}

// ---- operator context ---------------------------------------------------------

struct OperatorCase {
  std::string_view name;
  bool nimbrel = false;
  std::function<void(ContextRecord&)> change_record;  // before signing; the transcript follows
  std::function<void(ContextPolicy&)> change_policy;
  std::function<void(ExpectedContext&)> change_expected;
  std::optional<ContextError> error;
  bool keep_transcript = false;  // do not recompute label 18 after the change
};

TEST(OperatorContext, ChecksInOrder) {
  Parties p;
  const auto id = [](std::string_view f) { return ContextError::identity_mismatch(f); };
  const auto down = [](std::string_view t) { return ContextError::downgrade(t); };
  const std::vector<OperatorCase> cases = {
      {.name = "accepted, stavel"},
      {.name = "accepted, nimbrel", .nimbrel = true},
      {.name = "min format version 0", .change_policy = [](auto& c) { c.min_format_version = 0; }},
      {.name = "min format version 2", .change_policy = [](auto& c) { c.min_format_version = 2; },
       .error = ContextError::version()},
      {.name = "session_id", .change_expected = [](auto& e) { e.session_id[0] ^= 1; }, .error = id("session_id")},
      {.name = "nimbrel context for a stavel session",
       .nimbrel = true,
       .change_expected = [](auto& e) { e.identity = ExpectedStavel{}; },
       .error = id("scope")},
      {.name = "stavel context for a nimbrel session",
       .change_expected = [](auto& e) { e.identity = ExpectedNimbrel{}; },
       .error = id("scope")},
      {.name = "tenant_id",
       .change_expected = [](auto& e) { std::get<ExpectedStavel>(e.identity).tenant_id[0] ^= 1; },
       .error = id("tenant_id")},
      {.name = "device_id",
       .change_expected = [](auto& e) { std::get<ExpectedStavel>(e.identity).device_id[0] ^= 1; },
       .error = id("device_id")},
      {.name = "operator_id (stavel) after device_id",
       .change_expected =
           [](auto& e) {
             std::get<ExpectedStavel>(e.identity).operator_id[0] ^= 1;
             std::get<ExpectedStavel>(e.identity).device_id[0] ^= 1;
           },
       .error = id("device_id")},
      {.name = "operator_id (stavel)",
       .change_expected = [](auto& e) { std::get<ExpectedStavel>(e.identity).operator_id[0] ^= 1; },
       .error = id("operator_id")},
      {.name = "responsible_tenant_id",
       .nimbrel = true,
       .change_expected = [](auto& e) { std::get<ExpectedNimbrel>(e.identity).responsible_tenant_id[0] ^= 1; },
       .error = id("responsible_tenant_id")},
      {.name = "operator_id (nimbrel)",
       .nimbrel = true,
       .change_expected = [](auto& e) { std::get<ExpectedNimbrel>(e.identity).operator_id[0] ^= 1; },
       .error = id("operator_id")},
      {.name = "operator_display company",
       .nimbrel = true,
       .change_expected = [](auto& e) { std::get<ExpectedNimbrel>(e.identity).operator_display.company = "Other"; },
       .error = id("operator_display")},
      {.name = "pake_confirm last byte",
       .nimbrel = true,
       .change_expected = [](auto& e) { std::get<ExpectedNimbrel>(e.identity).pake_confirm[31] ^= 1; },
       .error = id("pake_confirm")},
      {.name = "own nonce", .change_expected = [](auto& e) { e.own_nonce[3] ^= 1; },
       .error = ContextError::own_nonce_missing()},
      {.name = "own nonce before downgrade",
       .change_policy = [](auto& c) { c.proto_ver_min = 5; },
       .change_expected = [](auto& e) { e.own_nonce[3] ^= 1; },
       .error = ContextError::own_nonce_missing()},
      {.name = "proto_ver below minimum", .change_policy = [](auto& c) { c.proto_ver_min = 2; },
       .error = down("proto_ver abaixo do mínimo")},
      {.name = "offered methods in another order",
       .change_policy = [](auto& c) { c.offered_methods = {"webauthn", "pake"}; },
       .error = down("offered_methods difere do oferecido")},
      {.name = "offered methods shorter", .change_policy = [](auto& c) { c.offered_methods = {"pake"}; },
       .error = down("offered_methods difere do oferecido")},
      {.name = "method above the minimum",
       .change_record = [](auto& r) { r.offered_methods = {"m1", "m2", "m3", "m4"}, r.auth_method = "m3"; },
       .change_policy =
           [](auto& c) { c.offered_methods = {"m1", "m2", "m3", "m4"}, c.method_rank = {"m1", "m2", "m3"}, c.min_auth_method = "m2"; }},
      {.name = "method at the minimum",
       .change_record = [](auto& r) { r.offered_methods = {"m1", "m2", "m3", "m4"}, r.auth_method = "m2"; },
       .change_policy =
           [](auto& c) { c.offered_methods = {"m1", "m2", "m3", "m4"}, c.method_rank = {"m1", "m2", "m3"}, c.min_auth_method = "m2"; }},
      {.name = "method below the minimum",
       .change_record = [](auto& r) { r.offered_methods = {"m1", "m2", "m3", "m4"}, r.auth_method = "m1"; },
       .change_policy =
           [](auto& c) { c.offered_methods = {"m1", "m2", "m3", "m4"}, c.method_rank = {"m1", "m2", "m3"}, c.min_auth_method = "m2"; },
       .error = down("auth_method abaixo do mínimo da política")},
      {.name = "method offered but not ranked",
       .change_record = [](auto& r) { r.offered_methods = {"m1", "m2", "m3", "m4"}, r.auth_method = "m4"; },
       .change_policy =
           [](auto& c) { c.offered_methods = {"m1", "m2", "m3", "m4"}, c.method_rank = {"m1", "m2", "m3"}, c.min_auth_method = "m2"; },
       .error = down("auth_method abaixo do mínimo da política")},
      {.name = "empty rank", .change_policy = [](auto& c) { c.method_rank = {}; },
       .error = down("auth_method abaixo do mínimo da política")},
      {.name = "minimum not ranked", .change_policy = [](auto& c) { c.min_auth_method = "password"; },
       .error = down("auth_method abaixo do mínimo da política")},
      {.name = "transcript of other SDP texts", .change_expected = [](auto& e) { e.second_text += "a=x\r\n"; },
       .error = ContextError::transcript_mismatch()},
      {.name = "transcript texts swapped", .change_expected = [](auto& e) { std::swap(e.first_text, e.second_text); },
       .error = ContextError::transcript_mismatch()},
      {.name = "stale transcript hash",
       .change_record = [](auto& r) { r.proto_ver = 2; },
       .error = ContextError::transcript_mismatch(),
       .keep_transcript = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRecord r = base_record(p, c.nimbrel);
    if (c.change_record) {
      c.change_record(r);
      if (!c.keep_transcript) r.transcript = transcript_from_context(r, kOffer, kAnswer);
    }
    const CoseSign1 ctx = *sign_session_context(r, Role::Operator, p.op);
    ContextPolicy policy = policy_for(r);
    if (c.change_policy) c.change_policy(policy);
    ExpectedContext expected = expected_for(r);
    if (c.change_expected) c.change_expected(expected);
    ReplayCache cache;
    const auto v = verify_operator_context(ctx, Role::Operator, p.op.public_key(), kNow, policy, expected, cache);
    if (c.error) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *c.error) << v.error().display();
      EXPECT_EQ(cache.size(), 0u);  // a refused context is not remembered
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().display();
      EXPECT_EQ(*v, r);
      EXPECT_EQ(cache.size(), 1u);
    }
  }
}

TEST(OperatorContext, EnvelopeErrorsPassThrough) {
  Parties p;
  const ContextRecord r = base_record(p, false);
  ReplayCache cache;
  const CoseSign1 as_agent = *sign_session_context(r, Role::Agent, p.agent);
  EXPECT_EQ(verify_operator_context(as_agent, Role::Operator, p.op.public_key(), kNow, policy_for(r), expected_for(r),
                                    cache)
                .error(),
            ContextError::bad_signature());
  // The operator's key under the agent's role label.
  const CoseSign1 wrong_label = signed_payload(payload_map(r), Role::Agent, p.op);
  EXPECT_EQ(verify_operator_context(wrong_label, Role::Operator, p.op.public_key(), kNow, policy_for(r),
                                    expected_for(r), cache)
                .error(),
            ContextError::bad_signature());
  const CoseSign1 ctx = *sign_session_context(r, Role::Operator, p.op);
  EXPECT_EQ(verify_operator_context(ctx, Role::Operator, p.op.public_key(), r.exp + 60, policy_for(r), expected_for(r),
                                    cache)
                .error(),
            ContextError::expired());
}

TEST(OperatorContext, ReplayOfTheSameContext) {
  Parties p;
  const ContextRecord r = base_record(p, false);
  const CoseSign1 ctx = *sign_session_context(r, Role::Operator, p.op);
  ReplayCache cache;
  const auto verify = [&](std::uint64_t now) {
    return verify_operator_context(ctx, Role::Operator, p.op.public_key(), now, policy_for(r), expected_for(r), cache);
  };
  EXPECT_TRUE(verify(kNow).has_value());
  EXPECT_EQ(verify(kNow + 1).error(), ContextError::replayed());
  EXPECT_EQ(verify(r.exp + 59).error(), ContextError::replayed());
  // Another context of the same session with a fresh operator nonce passes.
  ContextRecord fresh = r;
  fresh.nonce_operator[0] ^= 1;
  fresh.transcript = transcript_from_context(fresh, kOffer, kAnswer);
  EXPECT_TRUE(verify_operator_context(*sign_session_context(fresh, Role::Operator, p.op), Role::Operator,
                                      p.op.public_key(), kNow, policy_for(fresh), expected_for(fresh), cache)
                  .has_value());
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ReplayCache, PurgeAtExpiry) {
  ReplayCache cache;
  const Bytes16 sid = filled<16>(1);
  const Bytes16 nonce = filled<16>(2);
  const std::uint64_t expiry = kNow + 180;  // exp + 60
  EXPECT_TRUE(remember_context_nonce(cache, sid, nonce, expiry, kNow).has_value());
  EXPECT_EQ(remember_context_nonce(cache, sid, nonce, expiry, kNow).error(), ContextError::replayed());
  // An entry whose expiry equals now stays.
  EXPECT_EQ(remember_context_nonce(cache, sid, nonce, expiry, expiry).error(), ContextError::replayed());
  // The same nonce under another session is another key.
  EXPECT_TRUE(remember_context_nonce(cache, filled<16>(3), nonce, expiry + 100, expiry).has_value());
  EXPECT_EQ(cache.size(), 2u);
  // One second later the first entry is purged (on any call) and the nonce is new again.
  EXPECT_TRUE(remember_context_nonce(cache, sid, nonce, expiry + 500, expiry + 1).has_value());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(remember_context_nonce(cache, filled<16>(9), nonce, 0, expiry + 101).has_value());
  EXPECT_EQ(cache.size(), 2u);  // the second entry went, the new one (expiry 0) stays until the next call
}

}  // namespace
}  // namespace kz::identity
