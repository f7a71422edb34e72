// The signed key-exchange result and the instance statement: exact payload,
// determinism, the signer's refusals and the verifiers' negative tables.
#include <functional>

#include <gtest/gtest.h>

#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/payload.hpp"
#include "kz/pake/exchange.hpp"
#include "kz/pake/operator.hpp"
#include "kz/pake/result.hpp"
#include "test_support.hpp"

namespace kz::pake {
namespace {

namespace id = kz::identity;
using id::CborValue;
using test::from_hex;
using test::to_hex;

// RFC 8032 section 7.1 TEST 1.
id::SigningKey agent_key() {
  return id::SigningKey::from_seed(
      test::to_array<32>(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
}

PakeOutcome sample_outcome() {
  PakeOutcome o;
  o.public_id = "123456789";
  o.origin = "https://api.kovra.example";
  o.session_id.fill(0x01);
  o.nonce_agent.fill(0x02);
  o.nonce_operator.fill(0x03);
  o.agent_pk = agent_key().public_key();
  o.sid.fill(0x04);
  o.pake_confirm.fill(0x05);
  return o;
}

std::string hex_of(std::string_view s) { return to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

TEST(PakeResult, PayloadHoldsTheSixLabelsInOrder) {
  auto signed_result = sign_pake_result(sample_outcome(), agent_key());
  ASSERT_TRUE(signed_result);
  auto cose = id::decode_cose_sign1(signed_result->cose_sign1);
  ASSERT_TRUE(cose);
  const std::string expected = "a6" "0101" "02" "6e" + hex_of("wz-pake-result") + "03" "50" "01010101010101010101010101010101" +
                               "04" "69" + hex_of("123456789") + "05" "50" "02020202020202020202020202020202" + "06" "5820" +
                               "0505050505050505050505050505050505050505050505050505050505050505";
  EXPECT_EQ(to_hex(cose->payload), expected);
  EXPECT_EQ(id::kid_from_protected(cose->protected_header), id::key_fingerprint(agent_key().public_key()));
}

TEST(PakeResult, SigningIsDeterministicAndVerifies) {
  const PakeOutcome outcome = sample_outcome();
  auto a = sign_pake_result(outcome, agent_key());
  auto b = sign_pake_result(outcome, agent_key());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cose_sign1, b->cose_sign1);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->digest, id::sha256(a->cose_sign1));
  EXPECT_EQ(a->session_id, outcome.session_id);

  auto claims = verify_pake_result(a->cose_sign1, outcome.agent_pk, outcome.origin);
  ASSERT_TRUE(claims) << claims.error().display();
  EXPECT_EQ(claims->public_id, outcome.public_id);
  EXPECT_EQ(claims->session_id, outcome.session_id);
  EXPECT_EQ(claims->nonce_agent, outcome.nonce_agent);
  EXPECT_EQ(claims->pake_confirm, outcome.pake_confirm);

  // Another confirmation value is another statement with another digest.
  PakeOutcome other = outcome;
  other.pake_confirm[31] ^= 1;
  EXPECT_NE(sign_pake_result(other, agent_key())->digest, a->digest);
}

TEST(PakeResult, SignerRefusesWhatItMustNotSign) {
  struct Case {
    const char* name;
    std::function<void(PakeOutcome&)> change;
  };
  const Case cases[] = {
      {"agent_pk differs in one byte", [](PakeOutcome& o) { o.agent_pk[31] ^= 1; }},
      {"origin with port 443", [](PakeOutcome& o) { o.origin = "https://a.b:443"; }},
      {"origin with two dots", [](PakeOutcome& o) { o.origin = "https://a..b"; }},
      {"origin with a capital", [](PakeOutcome& o) { o.origin = "https://A.b"; }},
      {"origin with a trailing slash", [](PakeOutcome& o) { o.origin = "https://a.b/"; }},
      {"http origin", [](PakeOutcome& o) { o.origin = "http://a.b"; }},
      {"8-digit public_id", [](PakeOutcome& o) { o.public_id = "12345678"; }},
      {"17-digit public_id", [](PakeOutcome& o) { o.public_id = "12345678901234567"; }},
      {"public_id with a letter", [](PakeOutcome& o) { o.public_id = "1234567a9"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PakeOutcome o = sample_outcome();
    c.change(o);
    auto r = sign_pake_result(o, agent_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PakeError::Binding);
  }
  auto token = sign_pake_result_token("12345678", {}, {}, {}, agent_key(), "https://a.b");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), id::ContextError::invalid_format("public_id inválido"));
}

TEST(PakeResult, AFailedSignatureAfterASuccessfulExchangeLeavesTheCodeUsedUp) {
  auto store = std::make_shared<MemoryAttemptStore>();
  AgentCode code = *generate_access_code(system_random(), store);
  PakeBinding b;
  b.public_id = "123456789";
  b.origin = "https://api.kovra.example";
  b.operator_pk.fill(9);
  b.agent_pk = agent_key().public_key();
  Bytes16 nonce{};
  auto start = start_operator_pake(b, code.digits().view(), nonce);
  auto run = new_agent_pake(b);
  ASSERT_TRUE(start && run);
  auto reply = agent_pake_step(*run, code, start->first);
  ASSERT_TRUE(reply);
  auto finish = finish_operator_pake(std::move(start->state), std::get<kz::proto::Pake>(*reply));
  ASSERT_TRUE(finish);
  auto done = agent_pake_step(*run, code, finish->confirmation);
  ASSERT_TRUE(done);

  auto other_key = id::SigningKey::from_seed(test::to_array<32>(test::ByteVec(32, 0x11)));
  EXPECT_EQ(sign_pake_result(std::get<PakeOutcome>(*done), other_key).error(), PakeError::Binding);
  EXPECT_EQ(*store->get(code.counter_key()), std::optional<std::uint8_t>(kCounterUnusable));
  EXPECT_FALSE(code.code_usable());
  // With the right key the same outcome signs.
  EXPECT_TRUE(sign_pake_result(std::get<PakeOutcome>(*done), agent_key()));
}

// A result payload with one change, signed properly with the agent's key.
id::Bytes signed_payload(const std::function<void(CborValue::Map&)>& change,
                         std::string_view audience = "https://api.kovra.example") {
  CborValue::Map m;
  m.emplace_back(CborValue::uint(1), CborValue::uint(1));
  m.emplace_back(CborValue::uint(2), CborValue::text("wz-pake-result"));
  m.emplace_back(CborValue::uint(3), CborValue::bytes(id::Bytes(16, 1)));
  m.emplace_back(CborValue::uint(4), CborValue::text("123456789"));
  m.emplace_back(CborValue::uint(5), CborValue::bytes(id::Bytes(16, 2)));
  m.emplace_back(CborValue::uint(6), CborValue::bytes(id::Bytes(32, 5)));
  change(m);
  const id::Bytes payload = id::canonical_cbor_bytes(CborValue::map(std::move(m)));
  return id::sign_cose_sign1(payload, id::build_external_aad(id::kDomainPakeResult, id::kRoleAgent, audience),
                             agent_key());
}

void set_label(CborValue::Map& m, std::uint64_t label, CborValue v) {
  for (auto& [k, value] : m)
    if (k.as_uint() == label) value = std::move(v);
}
void drop_label(CborValue::Map& m, std::uint64_t label) {
  std::erase_if(m, [&](const CborValue::Pair& p) { return p.first.as_uint() == label; });
}

TEST(PakeResultVerifier, RefusesWhatTheAgentDidNotState) {
  const std::string audience = "https://api.kovra.example";
  const id::PublicKey pk = agent_key().public_key();
  auto unchanged = [](CborValue::Map&) {};
  struct Case {
    const char* name;
    id::Bytes bytes;
    std::string key_hex;  // empty: the agent's key
    const char* display;
  };
  const Case cases[] = {
      {"a seventh label", signed_payload([](CborValue::Map& m) { m.emplace_back(CborValue::uint(7), CborValue::uint(0)); }),
       "", "autorização inválida: rótulo desconhecido"},
      {"purpose of another kind",
       signed_payload([](CborValue::Map& m) { set_label(m, 2, CborValue::text("wz-pake-authz")); }), "",
       "autorização inválida: tipo diferente de wz-pake-result"},
      {"purpose as bytes",
       signed_payload([](CborValue::Map& m) { set_label(m, 2, CborValue::bytes(id::Bytes{'w', 'z'})); }), "",
       "autorização inválida: tipo diferente de wz-pake-result"},
      {"no purpose", signed_payload([](CborValue::Map& m) { drop_label(m, 2); }), "",
       "autorização inválida: campo obrigatório ausente"},
      {"signed for another audience", signed_payload(unchanged, "https://other.example"), "", "assinatura inválida"},
      {"another agent key", signed_payload(unchanged),
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "assinatura inválida"},
      {"a key of small order", signed_payload(unchanged),
       "0100000000000000000000000000000000000000000000000000000000000000", "assinatura inválida"},
      {"format version 2", signed_payload([](CborValue::Map& m) { set_label(m, 1, CborValue::uint(2)); }), "",
       "versão de formato fora do intervalo aceito"},
      {"no confirmation value", signed_payload([](CborValue::Map& m) { drop_label(m, 6); }), "",
       "autorização inválida: campo obrigatório ausente"},
      {"15-byte session id",
       signed_payload([](CborValue::Map& m) { set_label(m, 3, CborValue::bytes(id::Bytes(15, 1))); }), "",
       "CBOR/COSE malformado"},
      {"8-digit public_id", signed_payload([](CborValue::Map& m) { set_label(m, 4, CborValue::text("12345678")); }),
       "", "autorização inválida: public_id inválido"},
      {"not COSE at all", id::Bytes{0xd2, 0x80}, "", "CBOR/COSE malformado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id::PublicKey key = c.key_hex.empty() ? pk : test::to_array<32>(from_hex(c.key_hex));
    auto r = verify_pake_result(c.bytes, key, audience);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  EXPECT_TRUE(verify_pake_result(signed_payload(unchanged), pk, audience));
}

TEST(InstanceStatement, RoundTripAndRefusals) {
  const std::string audience = "https://api.kovra.example";
  auto signer = id::SigningKey::from_seed(test::to_array<32>(test::ByteVec(32, 0x21)));
  Bytes16 instance{};
  instance.fill(7);
  Bytes32 first{}, second{};
  first.fill(8);
  second.fill(9);
  auto bytes = sign_instance_statement(instance, first, second, audience, signer);
  auto claims = verify_instance_statement(bytes, signer.public_key(), audience);
  ASSERT_TRUE(claims) << claims.error().display();
  EXPECT_EQ(*claims, (InstanceClaims{instance, first, second}));

  // Label 5 names one audience while the signature binds another.
  auto build = [&](const std::function<void(CborValue::Map&)>& change, std::string_view aad_audience) {
    CborValue::Map m;
    m.emplace_back(CborValue::uint(1), CborValue::uint(1));
    m.emplace_back(CborValue::uint(2), CborValue::text("wz-instance"));
    m.emplace_back(CborValue::uint(3), CborValue::bytes(id::Bytes(16, 7)));
    m.emplace_back(CborValue::uint(4), CborValue::bytes(id::Bytes(32, 8)));
    m.emplace_back(CborValue::uint(5), CborValue::text(audience));
    m.emplace_back(CborValue::uint(6), CborValue::bytes(id::Bytes(32, 9)));
    change(m);
    const id::Bytes payload = id::canonical_cbor_bytes(CborValue::map(std::move(m)));
    return id::sign_cose_sign1(payload, id::build_external_aad(id::kDomainInstance, id::kRoleInstance, aad_audience),
                               signer);
  };
  struct Case {
    const char* name;
    id::Bytes bytes;
    const char* display;
  };
  const Case cases[] = {
      {"audience label differs",
       build([](CborValue::Map& m) { set_label(m, 5, CborValue::text("https://other.example")); }, audience),
       "autorização inválida: audiência divergente"},
      {"purpose of a result", build([](CborValue::Map& m) { set_label(m, 2, CborValue::text("wz-pake-result")); }, audience),
       "autorização inválida: tipo diferente de wz-instance"},
      {"an extra label", build([](CborValue::Map& m) { m.emplace_back(CborValue::uint(9), CborValue::uint(1)); }, audience),
       "autorização inválida: rótulo desconhecido"},
      {"signed for another audience", build([](CborValue::Map&) {}, "https://other.example"), "assinatura inválida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_instance_statement(c.bytes, signer.public_key(), audience);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  Bytes32 small_order{};
  small_order[0] = 1;
  EXPECT_FALSE(usable_ed25519_public_key(small_order));
  EXPECT_TRUE(usable_ed25519_public_key(signer.public_key()));
}

}  // namespace
}  // namespace kz::pake
