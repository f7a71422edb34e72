#include "kz/identity/authz.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cbor_map_edits.hpp"
#include "identity_test_util.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using namespace testutil;
using Map = CborValue::Map;
using Mutation = std::function<void(Map&)>;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kAudience = "https://api.kovra.example";

Bytes sign_map(const Map& m, std::string_view domain, std::string_view role, const SigningKey& key,
               std::optional<std::string_view> audience) {
  return sign_cose_sign1(canonical_cbor_bytes(CborValue::map(m)), build_external_aad(domain, role, audience), key);
}

Map decoded_map(const Bytes& payload) { return decode_canonical_cbor(payload)->as_map(); }

// ---- key list ---------------------------------------------------------------

struct KeyListFixture {
  SigningKey root = key_from(0x10);
  SigningKey cp1 = key_from(0x11);
  SigningKey cp2 = key_from(0x12);
  SigningKey retired = key_from(0x13);

  AuthzKeyList list() const {
    AuthzKeyList l;
    l.issued_at = kNow - 100;
    l.not_after = kNow + 86'400;
    l.entries = {new_key_entry(cp1.public_key(), KeyState::Active, kNow + 3600),
                 new_key_entry(cp2.public_key(), KeyState::Active, kNow + 100'000),  // outlives the list
                 new_key_entry(retired.public_key(), KeyState::Retired, kNow + 3600)};
    return l;
  }
  Map payload_map() const {
    const Bytes object = encode_key_list_payload(list(), root);
    return decoded_map(decode_cose_sign1(object)->payload);
  }
  Bytes signed_map(const Map& m) const { return sign_map(m, kDomainAuthzKeys, kRoleRoot, root, std::nullopt); }
};

CborValue entry_value(const PublicKey& pk, std::string_view state = "active", std::uint64_t not_after = kNow + 10) {
  return CborValue::map({{CborValue::uint(1), CborValue::bytes(key_fingerprint(pk))},
                         {CborValue::uint(2), CborValue::bytes(pk)},
                         {CborValue::uint(3), CborValue::text("session-authz")},
                         {CborValue::uint(4), CborValue::text(state)},
                         {CborValue::uint(5), CborValue::uint(not_after)}});
}

TEST(AuthzKeyList, IssuerListVerifies) {
  KeyListFixture f;
  const auto list = verify_authz_key_list(encode_key_list_payload(f.list(), f.root), f.root.public_key(), kNow);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  EXPECT_EQ(*list, f.list());
  EXPECT_TRUE(list->entries[0].usable_point);
}

TEST(AuthzKeyList, PayloadRulesInOrder) {
  KeyListFixture f;
  const auto entries_of = [&](std::size_t n) {
    CborValue::Array items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(entry_value(key_from(static_cast<std::uint8_t>(0x40 + i)).public_key()));
    return CborValue::array(std::move(items));
  };
  const auto contract = [](std::string_view t) { return AuthzError::contract(t); };
  const struct {
    std::string_view name;
    Mutation mutate;
    std::uint64_t now;
    std::optional<AuthzError> error;
  } cases[] = {
      {"span exactly 30 days",
       [](Map& m) { set(m, 2, CborValue::uint(kNow - 10)), set(m, 3, CborValue::uint(kNow - 10 + 2'592'000)); }, kNow,
       std::nullopt},
      {"span 30 days + 1",
       [](Map& m) { set(m, 2, CborValue::uint(kNow - 10)), set(m, 3, CborValue::uint(kNow - 10 + 2'592'001)); }, kNow,
       contract("validade da lista fora do limite")},
      {"issued_at equal to not_after", [](Map& m) { set(m, 2, CborValue::uint(kNow + 5)), set(m, 3, CborValue::uint(kNow + 5)); },
       kNow, contract("validade da lista fora do limite")},
      {"too long and expired: validity first",
       [](Map& m) { set(m, 2, CborValue::uint(1)), set(m, 3, CborValue::uint(3'000'000)); }, kNow,
       contract("validade da lista fora do limite")},
      {"issued 300 s ahead", [](Map& m) { set(m, 2, CborValue::uint(kNow + 300)); }, kNow, std::nullopt},
      {"issued 301 s ahead", [](Map& m) { set(m, 2, CborValue::uint(kNow + 301)); }, kNow, AuthzError::list_expired()},
      {"now at not_after", [](Map&) {}, kNow + 86'400, AuthzError::list_expired()},
      {"now one second before not_after", [](Map&) {}, kNow + 86'399, std::nullopt},
      {"16 entries", [&](Map& m) { set(m, 4, entries_of(16)); }, kNow, std::nullopt},
      {"17 entries", [&](Map& m) { set(m, 4, entries_of(17)); }, kNow, contract("quantidade de chaves fora do limite")},
      {"no entries", [&](Map& m) { set(m, 4, entries_of(0)); }, kNow, contract("quantidade de chaves fora do limite")},
      {"entries not an array", [](Map& m) { set(m, 4, CborValue::map()); }, kNow, AuthzError::malformed()},
      {"entry not a map", [](Map& m) { set(m, 4, CborValue::array({CborValue::uint(1)})); }, kNow, AuthzError::malformed()},
      {"unknown top-level label", [](Map& m) { set(m, 5, CborValue::uint(0)); }, kNow,
       contract("campos desconhecidos na lista de chaves")},
      {"missing not_after", [](Map& m) { drop(m, 3); }, kNow, contract("campo obrigatório ausente")},
      {"format version 2", [](Map& m) { set(m, 1, CborValue::uint(2)); }, kNow, AuthzError::version()},
      {"format version as text", [](Map& m) { set(m, 1, CborValue::text("1")); }, kNow, AuthzError::malformed()},
      {"state Active", [&](Map& m) { set(m, 4, CborValue::array({entry_value(f.cp1.public_key(), "Active")})); }, kNow,
       contract("estado de chave desconhecido")},
      {"usage other",
       [&](Map& m) {
         CborValue e = entry_value(f.cp1.public_key());
         set(e.as_map(), 3, CborValue::text("device-authz"));
         set(m, 4, CborValue::array({std::move(e)}));
       },
       kNow, contract("uso de chave desconhecido")},
      {"extra entry label",
       [&](Map& m) {
         CborValue e = entry_value(f.cp1.public_key());
         set(e.as_map(), 6, CborValue::uint(0));
         set(m, 4, CborValue::array({std::move(e)}));
       },
       kNow, contract("campos desconhecidos na entrada de chave")},
      {"kid not the key's hash",
       [&](Map& m) {
         CborValue e = entry_value(f.cp1.public_key());
         set(e.as_map(), 1, CborValue::bytes(Bytes(32, 0)));
         set(m, 4, CborValue::array({std::move(e)}));
       },
       kNow, contract("kid diferente de SHA-256(pk)")},
      {"kid of 31 bytes",
       [&](Map& m) {
         CborValue e = entry_value(f.cp1.public_key());
         set(e.as_map(), 1, CborValue::bytes(Bytes(31, 0)));
         set(m, 4, CborValue::array({std::move(e)}));
       },
       kNow, AuthzError::malformed()},
      {"same key twice",
       [&](Map& m) { set(m, 4, CborValue::array({entry_value(f.cp1.public_key()), entry_value(f.cp1.public_key())})); },
       kNow, contract("kid repetido na lista")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = f.payload_map();
    c.mutate(m);
    const auto r = verify_authz_key_list(f.signed_map(m), f.root.public_key(), c.now);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
}

TEST(AuthzKeyList, SignerAndEnvelope) {
  KeyListFixture f;
  const Bytes payload = canonical_cbor_bytes(CborValue::map(f.payload_map()));
  const Bytes aad = build_external_aad(kDomainAuthzKeys, kRoleRoot);
  // Another key naming itself: unknown kid, before any signature check.
  EXPECT_EQ(verify_authz_key_list(sign_cose_sign1(payload, aad, f.cp1), f.root.public_key(), kNow).error(),
            AuthzError::kid_unknown());
  // Another key under the root's header: the signature fails.
  const Bytes root_header = build_protected_header(f.root);
  const Signature forged = f.cp1.sign(build_sig_structure(root_header, aad, payload));
  EXPECT_EQ(verify_authz_key_list(encode_cose_sign1(root_header, payload, forged), f.root.public_key(), kNow).error(),
            AuthzError::bad_signature());
  // The root's key over another domain label.
  const Bytes wrong_domain = sign_cose_sign1(payload, build_external_aad(kDomainSessionAuthz, kRoleRoot), f.root);
  EXPECT_EQ(verify_authz_key_list(wrong_domain, f.root.public_key(), kNow).error(), AuthzError::bad_signature());
  // A payload that is signed but not canonical.
  Bytes long_head = payload;
  long_head.insert(long_head.begin() + 1, {0x18});  // map key 1 written as 0x18 0x01
  EXPECT_EQ(verify_authz_key_list(sign_cose_sign1(long_head, aad, f.root), f.root.public_key(), kNow).error(),
            AuthzError::not_canonical());
  EXPECT_EQ(verify_authz_key_list(Bytes{0xD2, 0x80}, f.root.public_key(), kNow).error(), AuthzError::malformed());
  // A payload that is not a map.
  EXPECT_EQ(verify_authz_key_list(sign_cose_sign1(Bytes{0x80}, aad, f.root), f.root.public_key(), kNow).error(),
            AuthzError::malformed());
}

TEST(AuthzKeyList, Lookups) {
  KeyListFixture f;
  const AuthzKeyList list = f.list();
  const Kid cp1 = key_fingerprint(f.cp1.public_key());
  const Kid retired = key_fingerprint(f.retired.public_key());
  const Kid absent = key_fingerprint(key_from(0x77).public_key());
  const struct {
    std::string_view name;
    Kid kid;
    std::uint64_t now;
    bool found;
    bool lacks;
  } cases[] = {
      {"active", cp1, kNow, true, false},
      {"active, one second before its end", cp1, kNow + 3599, true, false},
      {"active, at its end", cp1, kNow + 3600, false, false},
      {"retired", retired, kNow, false, false},
      {"absent", absent, kNow, false, true},
      {"list over", key_fingerprint(f.cp2.public_key()), kNow + 86'400, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = find_active_key(list, c.kid, c.now);
    EXPECT_EQ(key.has_value(), c.found);
    if (key) {
      EXPECT_EQ(key->public_key, f.cp1.public_key());
    }
    EXPECT_EQ(key_list_lacks_kid(list, c.kid), c.lacks);
  }
  EXPECT_TRUE(key_list_lacks_kid(AuthzKeyList{}, cp1));

  // A kid whose entry holds a point of small order: no key, and no later entry is tried.
  AuthzKeyList weak = list;
  const Bytes identity = testutil::from_hex(testutil::kSmallOrderKeys[0]);
  PublicKey weak_pk{};
  std::copy(identity.begin(), identity.end(), weak_pk.begin());
  weak.entries.insert(weak.entries.begin(), new_key_entry(weak_pk, KeyState::Active, kNow + 10));
  EXPECT_FALSE(weak.entries[0].usable_point);
  EXPECT_FALSE(find_active_key(weak, key_fingerprint(weak_pk), kNow).has_value());
  // Same kid twice (only a hand-made list can hold that): a skipped entry lets
  // the next one answer, an unusable key ends the search.
  AuthzKeyList twice;
  twice.not_after = kNow + 10;
  AuthzKeyEntry retired_first = new_key_entry(f.cp1.public_key(), KeyState::Retired, kNow + 10);
  AuthzKeyEntry unusable_first = new_key_entry(weak_pk, KeyState::Active, kNow + 10);
  unusable_first.kid = cp1;
  const AuthzKeyEntry good = new_key_entry(f.cp1.public_key(), KeyState::Active, kNow + 10);
  twice.entries = {retired_first, good};
  EXPECT_TRUE(find_active_key(twice, cp1, kNow).has_value());
  twice.entries = {unusable_first, good};
  EXPECT_FALSE(find_active_key(twice, cp1, kNow).has_value());
  // An entry built by hand is never usable.
  AuthzKeyList by_hand;
  by_hand.not_after = kNow + 10;
  by_hand.entries.push_back(AuthzKeyEntry{cp1, f.cp1.public_key(), kNow + 10, KeyState::Active});
  EXPECT_FALSE(find_active_key(by_hand, cp1, kNow).has_value());
}

// ---- tokens -----------------------------------------------------------------

SessionAuthz stavel_authz() {
  SessionAuthz a;
  a.authz_id = filled<16>(0xA1);
  a.session_id = filled<16>(0xA2);
  a.scope = Scope::Stavel;
  a.access_type = AccessType::Supervised;
  a.iat = kNow - 10;
  a.exp = kNow + 110;
  a.nonce_agent = filled<16>(0xA3);
  a.operator_info = {filled<16>(0xA4), key_from(0x50).public_key(), {"Ana", "ana@example.com", "Acme"}};
  a.tenant_id = filled<16>(0xA5);
  a.device = StavelDevice{filled<16>(0xA6), filled<32>(0xA7), 3};
  a.permissions_max = {"keyboard", "mouse", "view"};
  a.offered_methods = {"pake", "webauthn"};
  a.min_auth_method = "pake";
  a.proto_ver_min = 1;
  a.carried_number = 77;
  a.operator_authz_epoch = 5;
  a.reservation = {filled<16>(0xA8), kNow + 500};
  a.renew_by = kNow + 60;
  a.carried_id = filled<16>(0xA9);
  a.tenant_epoch = 9;
  return a;
}

SessionAuthz nimbrel_authz() {
  SessionAuthz a = stavel_authz();
  a.scope = Scope::Nimbrel;
  a.access_type = AccessType::Nimbrel;
  a.device = NimbrelDevice{"123456789", key_from(0x51).public_key()};
  a.pake_result_ref = filled<32>(0xAA);
  a.prev_authz_id = filled<16>(0xAB);
  return a;
}

PakeAuthz pake_authz() {
  PakeAuthz a;
  a.public_id = "123456789012";
  a.authz_id = filled<16>(0xB1);
  a.session_id = filled<16>(0xB2);
  a.iat = kNow - 5;
  a.exp = kNow + 85;
  a.nonce_agent = filled<16>(0xB3);
  a.operator_id = filled<16>(0xB4);
  a.operator_pk = key_from(0x52).public_key();
  a.responsible_tenant_id = filled<16>(0xB5);
  a.agent_pk = key_from(0x53).public_key();
  return a;
}

struct TokenFixture : KeyListFixture {
  AuthzKeyList keys = list();

  Bytes session(const SessionAuthz& a, const SigningKey& key) const { return *sign_session_authz(a, key, kAudience); }
  Bytes session_mutated(const SessionAuthz& a, const Mutation& mutate) const {
    Map m = decoded_map(*encode_session_authz_payload(a));
    mutate(m);
    return sign_map(m, kDomainSessionAuthz, kRoleControlPlane, cp1, kAudience);
  }
  Bytes pake_mutated(const PakeAuthz& a, const Mutation& mutate) const {
    Map m = decoded_map(*encode_pake_authz_payload(a));
    mutate(m);
    return sign_map(m, kDomainPakeAuthz, kRoleControlPlane, cp1, kAudience);
  }
};

TEST(SessionAuthzVerify, IssuedTokensVerifyWithDigestAndKid) {
  TokenFixture f;
  for (const SessionAuthz& a : {stavel_authz(), nimbrel_authz()}) {
    SCOPED_TRACE(scope_name(a.scope));
    const Bytes token = f.session(a, f.cp1);
    const auto v = verify_session_authz(token, f.keys, kAudience, kNow);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    SessionAuthz expected = a;
    expected.token_digest = sha256(token);
    expected.kid = key_fingerprint(f.cp1.public_key());
    EXPECT_EQ(*v, expected);
  }
  // The same payload under another key: other bytes, other digest.
  const auto by_cp1 = verify_session_authz(f.session(stavel_authz(), f.cp1), f.keys, kAudience, kNow);
  const auto by_cp2 = verify_session_authz(f.session(stavel_authz(), f.cp2), f.keys, kAudience, kNow);
  ASSERT_TRUE(by_cp1 && by_cp2);
  EXPECT_NE(by_cp1->token_digest, by_cp2->token_digest);
  EXPECT_EQ(by_cp2->kid, key_fingerprint(f.cp2.public_key()));
}

TEST(SessionAuthzVerify, RulesAndLabels) {
  TokenFixture f;
  const auto contract = [](std::string_view t) { return AuthzError::contract(t); };
  const auto with = [](SessionAuthz a, const std::function<void(SessionAuthz&)>& change) {
    change(a);
    return a;
  };
  const struct {
    std::string_view name;
    SessionAuthz base;
    Mutation mutate;
    std::optional<AuthzError> error;
  } cases[] = {
      {"validity 120", with(stavel_authz(), [](auto& a) { a.exp = a.iat + 120, a.reservation.expires_at = a.exp; }), {},
       std::nullopt},
      {"validity 121", stavel_authz(), [](Map& m) { set(m, 8, CborValue::uint(kNow - 10 + 121)); },
       contract("validade fora do limite")},
      {"validity 0", stavel_authz(), [](Map& m) { set(m, 8, CborValue::uint(kNow - 10)); },
       contract("validade fora do limite")},
      {"exp before iat", stavel_authz(), [](Map& m) { set(m, 8, CborValue::uint(kNow - 11)); },
       contract("validade fora do limite")},
      {"renew_by at iat", stavel_authz(), [](Map& m) { set(m, 22, CborValue::uint(kNow - 10)); },
       contract("renew_by anterior ao iat")},
      {"renew_by one second after iat", with(stavel_authz(), [](auto& a) { a.renew_by = a.iat + 1; }), {}, std::nullopt},
      {"renew_by after exp", with(stavel_authz(), [](auto& a) { a.renew_by = a.exp + 1000; }), {}, std::nullopt},
      {"reservation ends at exp", with(stavel_authz(), [](auto& a) { a.reservation.expires_at = a.exp; }), {},
       std::nullopt},
      {"reservation ends before exp", stavel_authz(),
       [](Map& m) { set(sub(m, 19), 2, CborValue::uint(kNow + 109)); }, contract("reserva expira antes da autorização")},
      {"permissions_max empty", with(stavel_authz(), [](auto& a) { a.permissions_max.clear(); }), {}, std::nullopt},
      {"permissions_max out of order", stavel_authz(),
       [](Map& m) { set(m, 13, text_list_value(std::vector<std::string>{"view", "keyboard"})); },
       contract("permissions_max inválido")},
      {"permissions_max repeated", stavel_authz(),
       [](Map& m) { set(m, 13, text_list_value(std::vector<std::string>{"view", "view"})); },
       contract("permissions_max inválido")},
      {"permissions_max capital", stavel_authz(),
       [](Map& m) { set(m, 13, text_list_value(std::vector<std::string>{"View"})); }, contract("permissions_max inválido")},
      {"permissions_max digit first", stavel_authz(),
       [](Map& m) { set(m, 13, text_list_value(std::vector<std::string>{"1view"})); },
       contract("permissions_max inválido")},
      {"permissions_max 33 bytes", stavel_authz(),
       [](Map& m) { set(m, 13, text_list_value(std::vector<std::string>{std::string(33, 'v')})); },
       contract("permissions_max inválido")},
      {"permissions_max 32 bytes", with(stavel_authz(), [](auto& a) { a.permissions_max = {std::string(32, 'v')}; }), {},
       std::nullopt},
      {"offered_methods empty", stavel_authz(), [](Map& m) { set(m, 14, CborValue::array()); },
       contract("offered_methods vazio")},
      {"nimbrel supervised", nimbrel_authz(), [](Map& m) { set(m, 6, CborValue::text("supervised")); },
       contract("combinação de escopo/acesso/dispositivo inválida")},
      {"nimbrel without label 20", nimbrel_authz(), [](Map& m) { drop(m, 20); },
       contract("combinação de escopo/acesso/dispositivo inválida")},
      {"stavel with label 20", stavel_authz(), [](Map& m) { set(m, 20, CborValue::bytes(Bytes(32, 1))); },
       contract("combinação de escopo/acesso/dispositivo inválida")},
      {"stavel access nimbrel", stavel_authz(), [](Map& m) { set(m, 6, CborValue::text("nimbrel")); },
       contract("combinação de escopo/acesso/dispositivo inválida")},
      {"stavel unattended", with(stavel_authz(), [](auto& a) { a.access_type = AccessType::Unattended; }), {},
       std::nullopt},
      {"nimbrel with a stavel device map", nimbrel_authz(),
       [](Map& m) {
         set(m, 12, CborValue::map({{CborValue::uint(1), CborValue::bytes(Bytes(16, 1))},
                                    {CborValue::uint(2), CborValue::bytes(Bytes(32, 1))},
                                    {CborValue::uint(3), CborValue::uint(1)}}));
       },
       contract("campo obrigatório ausente")},
      {"stavel device with an extra label", stavel_authz(), [](Map& m) { set(sub(m, 12), 4, CborValue::text("1")); },
       contract("campos desconhecidos em device")},
      {"unknown scope", stavel_authz(), [](Map& m) { set(m, 5, CborValue::text("Stavel")); },
       contract("escopo desconhecido")},
      {"unknown access type", stavel_authz(), [](Map& m) { set(m, 6, CborValue::text("remote")); },
       contract("access_type desconhecido")},
      {"extra display label", stavel_authz(), [](Map& m) { set(sub(sub(m, 10), 3), 4, CborValue::text("x")); },
       contract("campos desconhecidos em operator.display")},
      {"extra operator label", stavel_authz(), [](Map& m) { set(sub(m, 10), 4, CborValue::text("x")); },
       contract("campos desconhecidos em operator")},
      {"display checked before operator fields", stavel_authz(),
       [](Map& m) {
         set(sub(m, 10), 4, CborValue::text("x"));
         set(sub(sub(m, 10), 3), 4, CborValue::text("x"));
       },
       contract("campos desconhecidos em operator.display")},
      {"extra reservation label", stavel_authz(), [](Map& m) { set(sub(m, 19), 3, CborValue::uint(0)); },
       contract("campos desconhecidos em reservation")},
      {"extra top-level label", stavel_authz(), [](Map& m) { set(m, 25, CborValue::uint(0)); },
       contract("rótulo desconhecido")},
      {"text key on top", stavel_authz(), [](Map& m) { m.emplace_back(CborValue::text("25"), CborValue::uint(0)); },
       contract("rótulo desconhecido")},
      {"missing label 24", stavel_authz(), [](Map& m) { drop(m, 24); }, contract("campo obrigatório ausente")},
      {"missing display", stavel_authz(), [](Map& m) { drop(sub(m, 10), 3); }, contract("campo obrigatório ausente")},
      {"session_id of 15 bytes", stavel_authz(), [](Map& m) { set(m, 4, CborValue::bytes(Bytes(15, 1))); },
       AuthzError::malformed()},
      {"session_id of 17 bytes", stavel_authz(), [](Map& m) { set(m, 4, CborValue::bytes(Bytes(17, 1))); },
       AuthzError::malformed()},
      {"operator not a map", stavel_authz(), [](Map& m) { set(m, 10, CborValue::array()); }, AuthzError::malformed()},
      {"permission not a text", stavel_authz(),
       [](Map& m) { set(m, 13, CborValue::array({CborValue::text("a"), CborValue::uint(1)})); },
       AuthzError::malformed()},
      {"format version 2", stavel_authz(), [](Map& m) { set(m, 1, CborValue::uint(2)); }, AuthzError::version()},
      {"purpose of the other kind", stavel_authz(), [](Map& m) { set(m, 2, CborValue::text("wz-pake-authz")); },
       contract("purpose diferente da etapa")},
      {"purpose not a text", stavel_authz(), [](Map& m) { set(m, 2, CborValue::uint(2)); }, AuthzError::malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes token = c.mutate ? f.session_mutated(c.base, c.mutate) : f.session(c.base, f.cp1);
    const auto r = verify_session_authz(token, f.keys, kAudience, kNow);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
  // Texts as shown.
  EXPECT_EQ(verify_session_authz(f.session_mutated(stavel_authz(), [](Map& m) { drop(m, 3); }), f.keys, kAudience, kNow)
                .error()
                .display(),
            "autorização inválida: campo obrigatório ausente");
  EXPECT_EQ(verify_session_authz(f.session_mutated(stavel_authz(), [](Map& m) { set(m, 1, CborValue::uint(2)); }), f.keys,
                                 kAudience, kNow)
                .error()
                .display(),
            "versão de formato fora do intervalo aceito");
}

TEST(SessionAuthzVerify, KeyAndSignatureOrder) {
  TokenFixture f;
  const SessionAuthz a = stavel_authz();
  const struct {
    std::string_view name;
    Bytes token;
    std::optional<std::string_view> audience;
    std::uint64_t now;
    AuthzError error;
  } cases[] = {
      {"signed by a retired key", f.session(a, f.retired), kAudience, kNow, AuthzError::kid_unknown()},
      {"signed by a key not in the list", f.session(a, key_from(0x66)), kAudience, kNow, AuthzError::kid_unknown()},
      {"key past its end", f.session(a, f.cp1), kAudience, kNow + 3600, AuthzError::kid_unknown()},
      {"list past its end", f.session(a, f.cp2), kAudience, kNow + 86'400, AuthzError::kid_unknown()},
      {"other audience", f.session(a, f.cp1), "https://other.example", kNow, AuthzError::bad_signature()},
      {"no audience", f.session(a, f.cp1), std::nullopt, kNow, AuthzError::bad_signature()},
      {"signed for the key-exchange domain",
       sign_map(decoded_map(*encode_session_authz_payload(a)), kDomainPakeAuthz, kRoleControlPlane, f.cp1, kAudience),
       kAudience, kNow, AuthzError::bad_signature()},
      {"signed as root role",
       sign_map(decoded_map(*encode_session_authz_payload(a)), kDomainSessionAuthz, kRoleRoot, f.cp1, kAudience),
       kAudience, kNow, AuthzError::bad_signature()},
      {"not a COSE object", Bytes{0x01}, kAudience, kNow, AuthzError::malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_session_authz(c.token, f.keys, c.audience, c.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().display();
  }
  // Retired key: the kid is known to the list even though it cannot verify.
  EXPECT_FALSE(key_list_lacks_kid(f.keys, *peek_kid(f.session(a, f.retired))));

  // A bad signature from an unknown key is KidUnknown; a wrong purpose under a
  // bad signature is BadSignature: the signature is checked before the payload.
  Bytes tampered = f.session_mutated(a, [](Map& m) { set(m, 2, CborValue::text("wz-pake-authz")); });
  tampered.back() ^= 1;
  EXPECT_EQ(verify_session_authz(tampered, f.keys, kAudience, kNow).error(), AuthzError::bad_signature());
  Bytes unknown = f.session(a, key_from(0x66));
  unknown.back() ^= 1;
  EXPECT_EQ(verify_session_authz(unknown, f.keys, kAudience, kNow).error(), AuthzError::kid_unknown());
}

TEST(SessionAuthzIssuer, RefusesWhatTheVerifierWould) {
  TokenFixture f;
  SessionAuthz a = stavel_authz();
  a.exp = a.iat + 121;
  EXPECT_EQ(sign_session_authz(a, f.cp1, kAudience).error(), ContextError::invalid_format("validade fora do limite"));
  a = nimbrel_authz();
  a.pake_result_ref.reset();
  EXPECT_EQ(encode_session_authz_payload(a).error(),
            ContextError::invalid_format("combinação de escopo/acesso/dispositivo inválida"));
  // Optional labels appear only when present.
  a = stavel_authz();
  const Map m = decoded_map(*encode_session_authz_payload(a));
  EXPECT_EQ(m.size(), 22u);
  EXPECT_EQ(decoded_map(*encode_session_authz_payload(nimbrel_authz())).size(), 24u);
}

TEST(PakeAuthzVerify, Table) {
  TokenFixture f;
  const auto contract = [](std::string_view t) { return AuthzError::contract(t); };
  const struct {
    std::string_view name;
    Mutation mutate;
    std::optional<AuthzError> error;
  } cases[] = {
      {"as issued", [](Map&) {}, std::nullopt},
      {"validity 90", [](Map& m) { set(m, 8, CborValue::uint(kNow - 5 + 90)); }, std::nullopt},
      {"validity 91", [](Map& m) { set(m, 8, CborValue::uint(kNow - 5 + 91)); }, contract("validade fora do limite")},
      {"validity 0", [](Map& m) { set(m, 8, CborValue::uint(kNow - 5)); }, contract("validade fora do limite")},
      {"public_id of 8 digits", [](Map& m) { set(sub(m, 12), 4, CborValue::text("12345678")); },
       contract("public_id inválido")},
      {"public_id of 9 digits", [](Map& m) { set(sub(m, 12), 4, CborValue::text("123456789")); }, std::nullopt},
      {"public_id of 16 digits", [](Map& m) { set(sub(m, 12), 4, CborValue::text("1234567890123456")); }, std::nullopt},
      {"public_id of 17 bytes", [](Map& m) { set(sub(m, 12), 4, CborValue::text("1234567890123456a")); },
       contract("public_id inválido")},
      {"public_id with a letter", [](Map& m) { set(sub(m, 12), 4, CborValue::text("12345678a")); },
       contract("public_id inválido")},
      {"label 5", [](Map& m) { set(m, 5, CborValue::text("stavel")); }, contract("rótulo desconhecido")},
      {"label 6", [](Map& m) { set(m, 6, CborValue::text("nimbrel")); }, contract("rótulo desconhecido")},
      {"operator display present", [](Map& m) { set(sub(m, 10), 3, CborValue::map()); },
       contract("campos desconhecidos em operator")},
      {"extra device label", [](Map& m) { set(sub(m, 12), 1, CborValue::bytes(Bytes(16, 0))); },
       contract("campos desconhecidos em device")},
      {"missing responsible tenant", [](Map& m) { drop(m, 11); }, contract("campo obrigatório ausente")},
      {"purpose of a session authorization", [](Map& m) { set(m, 2, CborValue::text("session-authz")); },
       contract("purpose diferente da etapa")},
      {"agent_pk of 31 bytes", [](Map& m) { set(sub(m, 12), 5, CborValue::bytes(Bytes(31, 0))); },
       AuthzError::malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_pake_authz(f.pake_mutated(pake_authz(), c.mutate), f.keys, kAudience, kNow);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
  const Bytes token = *sign_pake_authz(pake_authz(), f.cp2, kAudience);
  const auto v = verify_pake_authz(token, f.keys, kAudience, kNow);
  ASSERT_TRUE(v.has_value());
  PakeAuthz expected = pake_authz();
  expected.kid = key_fingerprint(f.cp2.public_key());
  EXPECT_EQ(*v, expected);
  // A key-exchange token offered as a session authorization does not verify.
  EXPECT_EQ(verify_session_authz(token, f.keys, kAudience, kNow).error(), AuthzError::bad_signature());

  PakeAuthz bad = pake_authz();
  bad.public_id = "12345678";
  EXPECT_EQ(encode_pake_authz_payload(bad).error(), ContextError::invalid_format("public_id inválido"));
  bad = pake_authz();
  bad.exp = bad.iat + 91;
  EXPECT_EQ(sign_pake_authz(bad, f.cp1, kAudience).error(), ContextError::invalid_format("validade fora do limite"));
}

TEST(PeekKid, ReadsWithoutChecking) {
  TokenFixture f;
  Bytes token = f.session(stavel_authz(), key_from(0x70));
  token.back() ^= 0xFF;  // the signature no longer holds
  EXPECT_EQ(peek_kid(token), key_fingerprint(key_from(0x70).public_key()));
  EXPECT_EQ(peek_kid(Bytes{0xA0}), std::nullopt);
  EXPECT_EQ(peek_kid(Bytes{}), std::nullopt);
}

}  // namespace
}  // namespace kz::identity
