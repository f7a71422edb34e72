// The agent's exchange against the test operator: success, wrong codes, and
// which rejections count an attempt.
#include <functional>

#include <gtest/gtest.h>

#include "kz/pake/exchange.hpp"
#include "kz/pake/operator.hpp"
#include "test_support.hpp"

namespace kz::pake {
namespace {

using kz::proto::Pake;
using kz::proto::Role;

PakeBinding test_binding() {
  PakeBinding b;
  b.public_id = "123456789";
  b.origin = "https://api.kovra.example";
  for (std::uint8_t i = 0; i < 16; ++i) {
    b.session_id[i] = i;
    b.nonce_agent[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  b.operator_pk.fill(0x33);
  b.agent_pk.fill(0x44);
  return b;
}

Bytes16 nonce(std::uint8_t n) {
  Bytes16 out{};
  out.fill(n);
  return out;
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = generate_access_code(system_random(), store_);
    ASSERT_TRUE(generated);
    code_.emplace(std::move(*generated));
    digits_ = std::string(code_->digits().view());
  }

  std::optional<std::uint8_t> counter() { return *store_->get(code_->counter_key()); }
  std::string wrong_code() const {
    std::string w = digits_;
    w[9] = w[9] == '0' ? '1' : '0';
    return w;
  }
  OperatorStart operator_start(std::uint8_t nonce_byte, const std::string& typed) {
    auto s = start_operator_pake(binding_, typed, nonce(nonce_byte));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  AgentRun agent_run() {
    auto r = new_agent_pake(binding_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  void expect_counted(std::uint8_t count) {
    EXPECT_EQ(counter(), count);
    EXPECT_FALSE(code_->active());
    EXPECT_EQ(code_->code_usable(), count < 3);
  }

  PakeBinding binding_ = test_binding();
  std::shared_ptr<MemoryAttemptStore> store_ = std::make_shared<MemoryAttemptStore>();
  std::optional<AgentCode> code_;
  std::string digits_;
};

TEST_F(Exchange, RightCodeFinishesAndUsesTheCodeUp) {
  AgentRun run = agent_run();
  OperatorStart start = operator_start(1, std::string(format_access_code(*code_).view()));  // typed with spaces
  EXPECT_EQ(start.first.seq, 0);
  EXPECT_EQ(start.first.role, Role::Operator);

  auto reply = agent_pake_step(run, *code_, start.first);
  ASSERT_TRUE(reply);
  const Pake& answer = std::get<Pake>(*reply);
  EXPECT_EQ(answer.seq, 1);
  EXPECT_EQ(answer.role, Role::Agent);
  EXPECT_FALSE(answer.nonce_operator);
  EXPECT_EQ(answer.session_id, binding_.session_id);
  EXPECT_EQ(answer.payload.size(), 114u);
  EXPECT_TRUE(code_->active());
  EXPECT_EQ(counter(), 1);

  auto finish = finish_operator_pake(std::move(start.state), answer);
  ASSERT_TRUE(finish);
  auto done = agent_pake_step(run, *code_, finish->confirmation);
  ASSERT_TRUE(done);
  const PakeOutcome& out = std::get<PakeOutcome>(*done);
  EXPECT_EQ(out.pake_confirm, finish->pake_confirm);
  EXPECT_EQ(out.sid, finish->sid);
  EXPECT_EQ(out.public_id, binding_.public_id);
  EXPECT_EQ(out.origin, binding_.origin);
  EXPECT_EQ(out.session_id, binding_.session_id);
  EXPECT_EQ(out.nonce_agent, binding_.nonce_agent);
  EXPECT_EQ(out.nonce_operator, nonce(1));
  EXPECT_EQ(out.agent_pk, binding_.agent_pk);

  EXPECT_EQ(counter(), kCounterUnusable);
  EXPECT_FALSE(code_->code_usable());
  EXPECT_EQ(code_->remaining_attempts(), 0);
  EXPECT_EQ(run.state(), AgentRun::State::Finished);
  // Nothing more is accepted, and a new exchange finds the code used up.
  EXPECT_EQ(agent_pake_step(run, *code_, finish->confirmation).error(), PakeError::Failed);
  AgentRun next = agent_run();
  EXPECT_EQ(agent_pake_step(next, *code_, operator_start(2, digits_).first).error(), PakeError::CodeInvalid);
}

TEST_F(Exchange, ThreeWrongCodesLeaveTwoThenOneThenLock) {
  const std::uint8_t remaining_after[] = {2, 1, 0};
  for (std::uint8_t attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt + 1);
    AgentRun run = agent_run();
    OperatorStart start = operator_start(static_cast<std::uint8_t>(10 + attempt), wrong_code());
    auto reply = agent_pake_step(run, *code_, start.first);
    ASSERT_TRUE(reply);
    const Pake answer = std::get<Pake>(*reply);
    // The operator sees that the agent's tag is not for its code...
    EXPECT_EQ(finish_operator_pake(std::move(start.state), answer).error(), PakeError::Failed);
    // ...and whatever it sends as a confirmation cannot match.
    Pake confirmation = *build_pake_message(binding_.session_id, Role::Operator, 2, std::nullopt,
                                            std::vector<std::uint8_t>(64, 0x5c));
    EXPECT_EQ(agent_pake_step(run, *code_, confirmation).error(), PakeError::Failed);
    EXPECT_EQ(code_->remaining_attempts(), remaining_after[attempt]);
  }
  EXPECT_EQ(counter(), kCounterUnusable);
  EXPECT_FALSE(code_->code_usable());
  EXPECT_TRUE(code_->invalid());
  // Even the right code is refused now.
  AgentRun run = agent_run();
  EXPECT_EQ(agent_pake_step(run, *code_, operator_start(20, digits_).first).error(), PakeError::CodeInvalid);
  EXPECT_EQ(counter(), kCounterUnusable);
}

TEST_F(Exchange, FirstMessagesRefusedWithoutCountingAnAttempt) {
  struct Case {
    const char* name;
    std::function<void(Pake&)> spoil;
  };
  const Case cases[] = {
      {"no nonce", [](Pake& m) { m.nonce_operator.reset(); }},
      {"role agent", [](Pake& m) { m.role = Role::Agent; }},
      {"seq 1", [](Pake& m) { m.seq = 1; }},
      {"other session", [](Pake& m) { m.session_id[0] ^= 1; }},
      {"49-byte payload", [](Pake& m) { m.payload.pop_back(); }},
      {"51-byte payload", [](Pake& m) { m.payload.push_back(0); }},
      {"version 2", [](Pake& m) { m.payload[0] = 2; }},
      {"party 2", [](Pake& m) { m.payload[1] = 2; }},
      {"sid differs in its last byte", [](Pake& m) { m.payload[17] ^= 1; }},
  };
  std::uint8_t n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pake first = operator_start(n++, digits_).first;
    c.spoil(first);
    AgentRun run = agent_run();
    EXPECT_EQ(agent_pake_step(run, *code_, first).error(), PakeError::Failed);
    EXPECT_EQ(run.state(), AgentRun::State::Finished);
    expect_counted(0);
    EXPECT_EQ(code_->remaining_attempts(), 3);
  }
  // The code still works after all of them.
  AgentRun run = agent_run();
  OperatorStart start = operator_start(n, digits_);
  auto reply = agent_pake_step(run, *code_, start.first);
  ASSERT_TRUE(reply);
  auto finish = finish_operator_pake(std::move(start.state), std::get<Pake>(*reply));
  ASSERT_TRUE(finish);
  EXPECT_TRUE(std::holds_alternative<PakeOutcome>(*agent_pake_step(run, *code_, finish->confirmation)));
}

TEST_F(Exchange, FailuresAfterTheFirstMessageCountAnAttempt) {
  // A first message that passes every check before the attempt is counted,
  // but whose share is no usable point.
  auto with_share = [this](std::uint8_t fill) {
    return [this, fill](Pake& m) {
      Point p{};
      p.fill(fill);
      auto msg = build_cpace_message(kPartyOperator,
                                     derive_pake_sid(binding_.session_id, *m.nonce_operator, binding_.nonce_agent), p);
      m.payload.assign(msg.begin(), msg.end());
    };
  };
  struct Case {
    const char* name;
    std::function<void(Pake&)> spoil_first;  // the first message then fails
    std::function<void(Pake&)> spoil_last;   // neither: abort while awaiting confirmation
  };
  const Case cases[] = {
      {"share not a ristretto255 encoding", with_share(0xff), nullptr},
      {"share is the identity", with_share(0x00), nullptr},
      {"confirmation of 63 bytes", nullptr, [](Pake& m) { m.payload.pop_back(); }},
      {"confirmation of 65 bytes", nullptr, [](Pake& m) { m.payload.push_back(0); }},
      {"confirmation with a nonce", nullptr, [](Pake& m) { m.nonce_operator = Bytes16{}; }},
      {"confirmation with seq 1", nullptr, [](Pake& m) { m.seq = 1; }},
      {"confirmation from role agent", nullptr, [](Pake& m) { m.role = Role::Agent; }},
      {"confirmation for another session", nullptr, [](Pake& m) { m.session_id[15] ^= 1; }},
      {"confirmation with one tag bit flipped", nullptr, [](Pake& m) { m.payload[63] ^= 0x80; }},
      {"abort while awaiting confirmation", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh code for each row, its counter at 0
    AgentRun run = agent_run();
    OperatorStart start = operator_start(50, digits_);
    if (c.spoil_first) {
      Pake first = start.first;
      c.spoil_first(first);
      EXPECT_EQ(agent_pake_step(run, *code_, first).error(), PakeError::Failed);
    } else {
      auto reply = agent_pake_step(run, *code_, start.first);
      ASSERT_TRUE(reply);
      auto finish = finish_operator_pake(std::move(start.state), std::get<Pake>(*reply));
      ASSERT_TRUE(finish);
      if (c.spoil_last) {
        Pake last = finish->confirmation;
        c.spoil_last(last);
        EXPECT_EQ(agent_pake_step(run, *code_, last).error(), PakeError::Failed);
      } else {
        abort_agent_pake(run, *code_);
      }
    }
    EXPECT_EQ(run.state(), AgentRun::State::Finished);
    expect_counted(1);
    EXPECT_EQ(code_->remaining_attempts(), 2);
  }
}

TEST_F(Exchange, AbortBeforeTheFirstMessageCountsNothing) {
  AgentRun run = agent_run();
  abort_agent_pake(run, *code_);
  EXPECT_EQ(run.state(), AgentRun::State::Finished);
  expect_counted(0);
  EXPECT_EQ(agent_pake_step(run, *code_, operator_start(1, digits_).first).error(), PakeError::Failed);
  expect_counted(0);
}

TEST_F(Exchange, TheSameSidIsRefusedTheSecondTimeWithoutCounting) {
  OperatorStart start = operator_start(7, digits_);
  AgentRun first_run = agent_run();
  ASSERT_TRUE(agent_pake_step(first_run, *code_, start.first));
  abort_agent_pake(first_run, *code_);
  expect_counted(1);

  AgentRun replay = agent_run();
  EXPECT_EQ(agent_pake_step(replay, *code_, start.first).error(), PakeError::Failed);
  expect_counted(1);
}

TEST_F(Exchange, AConcurrentAttemptOnTheSameCodeIsRefused) {
  AgentRun first_run = agent_run();
  ASSERT_TRUE(agent_pake_step(first_run, *code_, operator_start(1, digits_).first));
  AgentRun second_run = agent_run();
  EXPECT_EQ(agent_pake_step(second_run, *code_, operator_start(2, digits_).first).error(), PakeError::CodeInvalid);
  EXPECT_EQ(counter(), 1);
  EXPECT_TRUE(code_->active());
  EXPECT_FALSE(code_->invalid());
}

TEST_F(Exchange, RandomSourceFailureReleasesTheCountedAttempt) {
  test::ScriptedRandom empty;
  auto run = new_agent_pake(binding_, empty);
  ASSERT_TRUE(run);
  EXPECT_EQ(agent_pake_step(*run, *code_, operator_start(1, digits_).first).error(), PakeError::Rng);
  expect_counted(1);
  EXPECT_EQ(code_->remaining_attempts(), 2);

  EXPECT_EQ(start_operator_pake(binding_, digits_, nonce(2), empty).error(), PakeError::Rng);
}

TEST(ExchangeBinding, FormChecksOnBothSides) {
  struct Case {
    const char* name;
    std::function<void(PakeBinding&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"canonical origin", [](PakeBinding&) {}, true},
      {"port and brackets pass the form check", [](PakeBinding& b) { b.origin = "https://[::1]:8443"; }, true},
      {"16-digit public_id", [](PakeBinding& b) { b.public_id = "1234567890123456"; }, true},
      {"capital letter", [](PakeBinding& b) { b.origin = "https://Api.kovra.example"; }, false},
      {"trailing slash", [](PakeBinding& b) { b.origin = "https://api.kovra.example/"; }, false},
      {"only the scheme", [](PakeBinding& b) { b.origin = "https://"; }, false},
      {"http scheme", [](PakeBinding& b) { b.origin = "http://api.kovra.example"; }, false},
      {"underscore", [](PakeBinding& b) { b.origin = "https://api_kovra.example"; }, false},
      {"path", [](PakeBinding& b) { b.origin = "https://a.b/x"; }, false},
      {"8-digit public_id", [](PakeBinding& b) { b.public_id = "12345678"; }, false},
      {"17-digit public_id", [](PakeBinding& b) { b.public_id = "12345678901234567"; }, false},
      {"letter in public_id", [](PakeBinding& b) { b.public_id = "12345678a"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PakeBinding b = test_binding();
    c.change(b);
    auto run = new_agent_pake(b);
    auto start = start_operator_pake(b, "0123456789", nonce(1));
    EXPECT_EQ(run.has_value(), c.ok);
    EXPECT_EQ(start.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(run.error(), PakeError::Binding);
      EXPECT_EQ(start.error(), PakeError::Binding);
    }
  }
  EXPECT_EQ(start_operator_pake(test_binding(), "012345678", nonce(1)).error(), PakeError::CodeFormat);
  EXPECT_EQ(fmt::format("{}", *new_agent_pake(test_binding())), "AgentRun");
}

TEST(ExchangeMessages, BuilderKeepsTheContractBounds) {
  Bytes16 sid{};
  EXPECT_TRUE(build_pake_message(sid, Role::Operator, 7, std::nullopt, std::vector<std::uint8_t>(384)));
  EXPECT_EQ(build_pake_message(sid, Role::Operator, 8, std::nullopt, {}).error(), "seq fora de 0..=7");
  EXPECT_EQ(build_pake_message(sid, Role::Operator, 0, std::nullopt, std::vector<std::uint8_t>(385)).error(),
            "tamanho base64url fora dos limites");
}

}  // namespace
}  // namespace kz::pake
