// Every derived value of one exchange against exchange_reference.txt, which
// exchange_reference.py computes independently (hashlib/hmac + libsodium).
#include <sodium.h>

#include <gtest/gtest.h>

#include "kz/pake/binding.hpp"
#include "kz/pake/counter_file.hpp"
#include "kz/pake/exchange.hpp"
#include "kz/pake/operator.hpp"
#include "test_support.hpp"

namespace kz::pake {
namespace {

using test::to_array;
using test::to_hex;

PakeBinding binding_of(const test::Section& v) {
  PakeBinding b;
  b.public_id = test::text_of(v.at("public_id"));
  b.origin = test::text_of(v.at("origin"));
  b.session_id = to_array<16>(v.at("session_id"));
  b.nonce_agent = to_array<16>(v.at("nonce_agent"));
  b.operator_pk = to_array<32>(v.at("operator_pk"));
  b.agent_pk = to_array<32>(v.at("agent_pk"));
  return b;
}

class ReferenceExchange : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { v_ = test::load_fixture("exchange_reference.txt").at(GetParam()); }
  test::Section v_;
};

TEST_P(ReferenceExchange, DerivationsMatch) {
  const PakeBinding b = binding_of(v_);
  EXPECT_EQ(to_hex(build_channel_identifier(b)), to_hex(v_.at("channel_identifier")));
  EXPECT_EQ(to_hex(cpace_channel_identifier(b)), to_hex(v_.at("ci")));
  const Sid sid = derive_pake_sid(b.session_id, to_array<16>(v_.at("nonce_operator")), b.nonce_agent);
  EXPECT_EQ(to_hex(sid), to_hex(v_.at("sid")));
  const auto ci = cpace_channel_identifier(b);
  EXPECT_EQ(to_hex(generator_string(v_.at("code"), ci, sid).bytes()), to_hex(v_.at("generator_string")));
  EXPECT_EQ(to_hex(calculate_generator(v_.at("code"), ci, sid)), to_hex(v_.at("g")));
  EXPECT_EQ(to_hex(attendance_digest(v_.at("public_id"))), to_hex(v_.at("attendance_digest")));

  Isk isk(to_array<64>(v_.at("isk")));
  EXPECT_EQ(to_hex(cpace_mac_key(isk).span()), to_hex(v_.at("mac_key")));
  EXPECT_EQ(to_hex(derive_confirm_key(sid, isk)), to_hex(v_.at("pake_confirm")));
}

TEST_P(ReferenceExchange, BothSidesProduceTheReferenceMessagesTagsAndConfirmation) {
  const PakeBinding b = binding_of(v_);
  test::ScriptedRandom operator_rng{v_.at("operator_uniform")};
  test::ScriptedRandom agent_rng{v_.at("agent_uniform")};

  auto store = std::make_shared<MemoryAttemptStore>();
  std::array<std::uint8_t, 16> key{};
  key.fill(0x42);
  ASSERT_TRUE(store->set(key, 0));
  AgentCode code = agent_code_from_text(test::text_of(v_.at("code")), key, store);
  ASSERT_TRUE(code.code_usable());

  auto start = start_operator_pake(b, test::text_of(v_.at("code")), to_array<16>(v_.at("nonce_operator")),
                                   operator_rng);
  ASSERT_TRUE(start);
  EXPECT_EQ(to_hex(start->first.payload), to_hex(v_.at("operator_msg")));

  auto run = new_agent_pake(b, agent_rng);
  ASSERT_TRUE(run);
  auto reply = agent_pake_step(*run, code, start->first);
  ASSERT_TRUE(reply);
  const auto& reply_msg = std::get<kz::proto::Pake>(*reply);
  EXPECT_EQ(to_hex(reply_msg.payload), to_hex(v_.at("agent_msg")) + to_hex(v_.at("agent_tag")));

  auto finish = finish_operator_pake(std::move(start->state), reply_msg);
  ASSERT_TRUE(finish);
  EXPECT_EQ(to_hex(finish->confirmation.payload), to_hex(v_.at("operator_tag")));
  EXPECT_EQ(to_hex(finish->pake_confirm), to_hex(v_.at("pake_confirm")));

  auto done = agent_pake_step(*run, code, finish->confirmation);
  ASSERT_TRUE(done);
  const auto& outcome = std::get<PakeOutcome>(*done);
  EXPECT_EQ(to_hex(outcome.pake_confirm), to_hex(v_.at("pake_confirm")));
  EXPECT_EQ(to_hex(outcome.sid), to_hex(v_.at("sid")));
  EXPECT_EQ(operator_rng.left() + agent_rng.left(), 0u);
}

TEST(ChannelIdentifier, EvenTheShortestNeedsATwoByteLengthPrefix) {
  PakeBinding b;
  b.public_id = "123456789";
  b.origin = "https://a";
  b.operator_pk.fill(0xaa);
  b.agent_pk.fill(0xbb);
  const auto chan = build_channel_identifier(b);
  ASSERT_EQ(chan.size(), 128u);
  EXPECT_EQ(chan[0], 0x86);
  EXPECT_EQ(chan[1], 0x75);

  // lv_cat(operator_pk, agent_pk, chan) written out by hand: 128 is 0x80 0x01.
  test::ByteVec input{0x20};
  input.insert(input.end(), b.operator_pk.begin(), b.operator_pk.end());
  input.push_back(0x20);
  input.insert(input.end(), b.agent_pk.begin(), b.agent_pk.end());
  input.push_back(0x80);
  input.push_back(0x01);
  input.insert(input.end(), chan.begin(), chan.end());
  std::array<std::uint8_t, 64> expected{};
  crypto_hash_sha512(expected.data(), input.data(), input.size());
  EXPECT_EQ(to_hex(cpace_channel_identifier(b)), to_hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceExchange, ::testing::Values("short", "long"));

}  // namespace
}  // namespace kz::pake
