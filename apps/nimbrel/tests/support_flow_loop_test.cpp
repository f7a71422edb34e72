// The waiting loop over plain queues: which session requests reach a session,
// what the loop sends, and how each way of ending a session decides the
// engagement. Sessions are stubs unless the real one is what is under test.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kz/pake/access_code.hpp"
#include "kz/pake/random.hpp"
#include "session_ui.hpp"
#include "kz/proto/base64url.hpp"
#include "support_flow.hpp"

namespace kovra_wz {
namespace {

namespace asio = boost::asio;
namespace core = kz::core;
namespace proto = kz::proto;
using proto::SessionEndReason;

constexpr std::string_view kPublicId = "123456789";

core::SessionId id_of(std::uint8_t n) {
  core::SessionId id{};
  id.fill(n);
  return id;
}

proto::Message request(std::uint8_t n, proto::Scope scope, std::optional<std::string> public_id) {
  proto::SessionRequest r;
  r.session_id = id_of(n);
  r.scope = scope;
  if (public_id) r.public_id = *proto::PublicId::make(*public_id);
  return r;
}

// Keeps every event, then hands it to the front end's own observer.
class RecordingObserver final : public core::SessionObserver {
 public:
  void on_event(core::SessionEvent event) override {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    if (next) next->on_event(std::move(event));
  }
  std::shared_ptr<core::SessionObserver> next;
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.name());
    return out;
  }
  std::mutex mutex;
  std::vector<core::SessionEvent> events;
};

// What a stub session does to the code and the observer before it returns.
enum class Act { Nothing, WrongCode, GoodCode };

struct StubStep {
  Act act = Act::Nothing;
  SessionEndReason reason = SessionEndReason::EndedByOperator;
  bool by_agent = false;
};

class LoopHarness {
 public:
  LoopHarness() {
    auto [ev_tx, ev_rx] = kz::base::make_queue<kz::net::SignalingEvent>(kz::net::kSignalingEventCapacity);
    auto [out_tx, out_rx] = kz::base::make_queue<std::string>(kz::net::kSignalingOutgoingCapacity);
    auto [cmd_tx, cmd_rx] = kz::base::make_queue<core::EndCommand>(0);
    events_tx = std::move(ev_tx);
    events_rx = std::move(ev_rx);
    outgoing_tx = std::move(out_tx);
    outgoing_rx = std::move(out_rx);
    commands_tx = std::move(cmd_tx);
    commands_rx = std::move(cmd_rx);

    auto store = std::make_shared<kz::pake::MemoryAttemptStore>();
    auto code = kz::pake::generate_access_code(kz::pake::system_random(), store);
    EXPECT_TRUE(code.has_value());
    shared_code = std::make_shared<core::SharedAgentCode>(std::move(*code));

    FrontEndOptions options;
    options.print_line = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    };
    options.popups = std::make_shared<NoDisplayPopups>("sem tela");
    options.finish_pause = std::chrono::milliseconds(0);
    front_end = FrontEnd::create(CommandSender(), nullptr, options);

    auto env = std::make_shared<core::SessionEnv>();
    env->settings = core::session_settings_default("https://127.0.0.1");
    env->clock = clock;
    recorder->next = std::make_shared<FrontEndObserver>(front_end, flags);
    observer = std::make_shared<FlowObserver>(recorder, flags);
    env->observer = observer;
    env->epoch_store = std::make_shared<core::MemoryEpochStore>();
    env->media = nullptr;
    env->threads = threads;
    env->blocking = blocking.get_executor();

    engagement.public_id = std::string(kPublicId);
    engagement.signaling.port = {&outgoing_tx, &events_rx, kz::net::kSignalingMaxMessageSize};
    engagement.signaling.end_commands = &commands_rx;
    engagement.signaling.tracker = std::make_shared<core::SessionTracker>(std::string(kPublicId));
    engagement.code = shared_code;
    engagement.observer = observer;
    engagement.env = env;
    engagement.agent_key = std::make_shared<const kz::identity::SigningKey>(kz::identity::SigningKey::generate());
    engagement.front_end = front_end;
  }

  void push(proto::Message m) { events_tx.try_send(kz::net::SignalingEvent{kz::net::SignalingEvent::Received{std::move(m)}}); }
  void push_event(kz::net::SignalingEvent e) { events_tx.try_send(std::move(e)); }

  // Stub sessions follow `steps` in order; each may push what comes next.
  void use_stub(std::vector<StubStep> steps, std::function<void(std::size_t)> after_step = {}) {
    auto script = std::make_shared<std::vector<StubStep>>(std::move(steps));
    engagement.run_session = [this, script, after_step](core::SessionStart start,
                                                        core::SessionSignaling) -> asio::awaitable<core::SessionOutcome> {
      const std::size_t n = stub_calls++;
      seen_ids.push_back(start.session_id);
      had_code_context.push_back(start.code_context.has_value() && start.code_context->code == shared_code);
      StubStep step = n < script->size() ? (*script)[n] : StubStep{};
      auto& shared = *start.code_context->code;
      const std::string id_text = kz::proto::encode_base64url(start.session_id);
      if (step.act == Act::WrongCode) {
        bool locked = false;
        {
          std::lock_guard lock(shared.mutex);
          (void)shared.code.register_code_attempt();
          shared.code.release_code_attempt();
          locked = !shared.code.code_usable();
        }
        start.env->observer->on_event(core::SessionEvent::PakeFailed{id_text, locked});
      } else if (step.act == Act::GoodCode) {
        {
          std::lock_guard lock(shared.mutex);
          (void)shared.code.register_code_attempt();
          shared.code.consume_code();
        }
        start.env->observer->on_event(core::SessionEvent::PakeSucceeded{id_text});
      }
      if (after_step) after_step(n);
      co_return core::SessionOutcome{step.reason, step.by_agent};
    };
  }

  RunOutcome run() {
    std::optional<RunOutcome> result;
    asio::co_spawn(io, waiting_loop(engagement), [&](std::exception_ptr p, RunOutcome r) {
      EXPECT_FALSE(p);
      result = r;
      io.stop();
    });
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(result.has_value()) << "the loop did not end";
    return result.value_or(static_cast<RunOutcome>(0xEE));
  }

  // session_end messages the loop queued, in order.
  std::vector<proto::SessionEnd> session_ends() {
    std::vector<proto::SessionEnd> out;
    for (;;) {
      auto r = outgoing_rx.try_recv();
      if (r.status != kz::base::RecvStatus::Item) break;
      auto m = proto::decode_message(*r.item, kz::net::kSignalingMaxMessageSize);
      EXPECT_TRUE(m.has_value()) << *r.item;
      if (m)
        if (auto* end = std::get_if<proto::SessionEnd>(&*m)) out.push_back(*end);
    }
    return out;
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }

  std::shared_ptr<kz::base::ThreadOwner> threads = std::make_shared<kz::base::ThreadOwner>();
  asio::thread_pool blocking{1};
  asio::io_context io;
  kz::base::Sender<kz::net::SignalingEvent> events_tx;
  kz::base::Receiver<kz::net::SignalingEvent> events_rx;
  kz::base::Sender<std::string> outgoing_tx;
  kz::base::Receiver<std::string> outgoing_rx;
  kz::base::Sender<core::EndCommand> commands_tx;
  kz::base::Receiver<core::EndCommand> commands_rx;
  std::shared_ptr<core::SharedAgentCode> shared_code;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<RecordingObserver> recorder = std::make_shared<RecordingObserver>();
  std::shared_ptr<ExchangeFlags> flags = std::make_shared<ExchangeFlags>();
  std::shared_ptr<FlowObserver> observer;
  std::shared_ptr<FrontEnd> front_end;
  Engagement engagement;
  std::size_t stub_calls = 0;
  std::vector<core::SessionId> seen_ids;
  std::vector<bool> had_code_context;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

const kz::net::SignalingEvent kStopped{kz::net::SignalingEvent::Stopped{}};

TEST(SupportFlowValidity, SecondsAndMinutesFromTheExpiry) {
  constexpr std::uint64_t now = 1'700'000'000;
  struct Case {
    std::int64_t ahead;
    CodeValidity want;
  } cases[] = {
      {30 * 60, {600, 10}}, {601, {600, 10}}, {600, {600, 10}}, {599, {599, 10}}, {61, {61, 2}},
      {60, {60, 1}},        {1, {1, 1}},      {0, {0, 0}},      {-5, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    EXPECT_EQ(code_validity(static_cast<std::int64_t>(now) + c.ahead, now), c.want);
  }
  // Extreme readings neither overflow nor wrap.
  EXPECT_EQ(code_validity(std::numeric_limits<std::int64_t>::max(), 0), (CodeValidity{600, 10}));
  EXPECT_EQ(code_validity(std::numeric_limits<std::int64_t>::min(), now), (CodeValidity{0, 0}));
  EXPECT_EQ(code_validity(5, std::numeric_limits<std::uint64_t>::max()), (CodeValidity{0, 0}));
}

TEST(SupportFlowLoop, RequestsNotForThisEngagementAreRefusedAndTheLoopWaitsOn) {
  struct Case {
    const char* name;
    proto::Message message;
  } cases[] = {
      {"foreign public_id", request(1, proto::Scope::Nimbrel, "987654321")},
      {"stavel", request(2, proto::Scope::Stavel, std::nullopt)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    h.use_stub({});
    h.push(c.message);
    h.push_event(kStopped);
    EXPECT_EQ(h.run(), RunOutcome::ConnectionLost);
    EXPECT_EQ(h.stub_calls, 0U);
    auto ends = h.session_ends();
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].session_id, std::get<proto::SessionRequest>(c.message).session_id);
    EXPECT_EQ(ends[0].reason, SessionEndReason::EndedByAgent);
    EXPECT_EQ(h.recorder->names(), std::vector<std::string>{"UnsupportedScope"});
    EXPECT_FALSE(h.engagement.signaling.tracker->active().has_value());
  }
}

TEST(SupportFlowLoop, ConnectionEventsAndOtherMessagesDoNotEndTheWait) {
  LoopHarness h;
  h.use_stub({});
  h.push_event(kz::net::SignalingEvent{kz::net::SignalingEvent::Connected{1}});
  h.push_event(kz::net::SignalingEvent{kz::net::SignalingEvent::Disconnected{kz::net::SignalingError::HeartbeatTimeout{}}});
  h.push(proto::SessionEnd{id_of(9), SessionEndReason::EndedByOperator});
  h.push(request(3, proto::Scope::Nimbrel, std::string(kPublicId)));
  h.push_event(kStopped);
  EXPECT_EQ(h.run(), RunOutcome::ConnectionLost);
  ASSERT_EQ(h.stub_calls, 1U);
  EXPECT_EQ(h.seen_ids[0], id_of(3));
  EXPECT_TRUE(h.had_code_context[0]);
}

TEST(SupportFlowLoop, EndOfTheEventStreamIsALostConnection) {
  LoopHarness h;
  h.use_stub({});
  h.events_tx.reset();
  EXPECT_EQ(h.run(), RunOutcome::ConnectionLost);
}

TEST(SupportFlowLoop, EndCommandsWhileWaiting) {
  struct Case {
    core::EndCommand command;
    RunOutcome want;
  } cases[] = {{kEndClose, RunOutcome::UserClosed}, {kEndExpireCode, RunOutcome::CodeExpired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    LoopHarness h;
    h.use_stub({});
    h.commands_tx.try_send(core::EndCommand{c.command});
    EXPECT_EQ(h.run(), c.want);
    EXPECT_TRUE(h.session_ends().empty());
    EXPECT_EQ(end_entry(c.want).exit_code, c.want == RunOutcome::UserClosed ? 0 : 12);
  }
}

// Each row: what the sessions do one after the other, then how the
// engagement ends and what the user was told on the way.
TEST(SupportFlowLoop, DecisionAfterEachSession) {
  const std::string wrong2 = "O técnico informou um código incorreto. Tentativas restantes: 2.";
  const std::string wrong1 = "O técnico informou um código incorreto. Tentativas restantes: 1.";
  struct Case {
    const char* name;
    std::vector<StubStep> steps;
    RunOutcome want;
    std::vector<std::string> printed;
  } cases[] = {
      {"operator leaves before any exchange: waits again, silent",
       {{Act::Nothing, SessionEndReason::EndedByOperator}},
       RunOutcome::ConnectionLost,
       {}},
      {"wrong code: attempts left printed, waits again",
       {{Act::WrongCode, SessionEndReason::AuthorizationInvalid, true}},
       RunOutcome::ConnectionLost,
       {wrong2}},
      {"authorization_invalid without a failed exchange prints nothing",
       {{Act::Nothing, SessionEndReason::AuthorizationInvalid, true}},
       RunOutcome::ConnectionLost,
       {}},
      {"third wrong code locks",
       {{Act::WrongCode, SessionEndReason::AuthorizationInvalid, true},
        {Act::WrongCode, SessionEndReason::AuthorizationInvalid, true},
        {Act::WrongCode, SessionEndReason::AuthorizationInvalid, true}},
       RunOutcome::CodeLocked,
       {wrong2, wrong1}},
      {"consent refused after a good code",
       {{Act::GoodCode, SessionEndReason::ConsentRejected, true}},
       outcome_of(SessionEndReason::ConsentRejected),
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    const std::size_t total = c.steps.size();
    // The next request comes only after the session before it, so a request
    // is never seen before the decision on the one before.
    h.use_stub(c.steps, [&h, total](std::size_t n) {
      if (n + 1 < total) {
        h.push(request(static_cast<std::uint8_t>(n + 11), proto::Scope::Nimbrel, std::string(kPublicId)));
      } else {
        h.push_event(kStopped);
      }
    });
    h.push(request(10, proto::Scope::Nimbrel, std::string(kPublicId)));
    EXPECT_EQ(h.run(), c.want);
    EXPECT_EQ(h.stub_calls, total);
    std::vector<std::string> wrong_lines;
    for (const auto& line : h.printed())
      if (line.starts_with("O técnico")) wrong_lines.push_back(line);
    EXPECT_EQ(wrong_lines, c.printed);
  }
}

TEST(SupportFlowLoop, ConsentRefusalExitCodeAndLockExitCode) {
  EXPECT_EQ(end_entry(outcome_of(SessionEndReason::ConsentRejected)).exit_code, 10);
  EXPECT_EQ(end_entry(RunOutcome::CodeLocked).exit_code, 11);
  EXPECT_EQ(end_entry(RunOutcome::ConnectionLost).exit_code, 1);
}

TEST(SupportFlowLoop, ASessionOverIsNotEndedAgainByALaterCommand) {
  LoopHarness h;
  // The service never sends session_end for this one.
  h.use_stub({{Act::Nothing, SessionEndReason::EndedByOperator}},
             [&h](std::size_t) { h.commands_tx.try_send(core::EndCommand{kEndClose}); });
  h.push(request(4, proto::Scope::Nimbrel, std::string(kPublicId)));
  EXPECT_EQ(h.run(), RunOutcome::UserClosed);
  EXPECT_TRUE(h.session_ends().empty());
  EXPECT_FALSE(h.engagement.signaling.tracker->active().has_value());
}

// With the real session: it waits for the operator's authorization when the
// end command comes, sends session_end for itself and the engagement ends as
// the command says.
TEST(SupportFlowLoop, EndCommandDuringARealSession) {
  struct Case {
    RunCommand command;
    RunOutcome want;
  } cases[] = {{RunCommand::ExpireCode, RunOutcome::CodeExpired},
               {RunCommand::Close, outcome_of(SessionEndReason::EndedByAgent)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    LoopHarness h;
    auto channel = std::make_shared<CommandChannel>(h.io.get_executor());
    start_command_forwarder(h.io.get_executor(), channel, std::move(h.commands_tx));
    if (c.command == RunCommand::ExpireCode) {
      start_code_expiry_timer(h.io.get_executor(), std::chrono::milliseconds(150), h.shared_code,
                              CommandSender(channel));
    } else {
      auto timer = std::make_shared<asio::steady_timer>(h.io, std::chrono::milliseconds(150));
      timer->async_wait([timer, channel](boost::system::error_code) { channel->send(RunCommand::Close); });
    }
    h.push(request(5, proto::Scope::Nimbrel, std::string(kPublicId)));
    EXPECT_EQ(h.run(), c.want);
    auto ends = h.session_ends();
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].session_id, id_of(5));
    EXPECT_EQ(ends[0].reason, SessionEndReason::EndedByAgent);
    auto names = h.recorder->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "SessionEnded"), names.end());
  }
}

TEST(SupportFlowTimer, SendsExpireCodeOnlyWhileTheCodeIsUsable) {
  struct Case {
    const char* name;
    std::function<void(kz::pake::AgentCode&)> before;
    bool want_command;
  } cases[] = {
      {"untouched", [](kz::pake::AgentCode&) {}, true},
      {"one wrong attempt",
       [](kz::pake::AgentCode& code) {
         (void)code.register_code_attempt();
         code.release_code_attempt();
       },
       true},
      {"exchanged", [](kz::pake::AgentCode& code) {
         (void)code.register_code_attempt();
         code.consume_code();
       },
       false},
      {"invalidated", [](kz::pake::AgentCode& code) { code.invalidate_code(); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    c.before(h.shared_code->code);
    auto channel = std::make_shared<CommandChannel>(h.io.get_executor());
    start_code_expiry_timer(h.io.get_executor(), std::chrono::milliseconds(0), h.shared_code, CommandSender(channel));
    h.io.run_for(std::chrono::seconds(2));
    auto got = channel->try_receive();
    EXPECT_EQ(got.has_value(), c.want_command);
    if (got) {
      EXPECT_EQ(*got, RunCommand::ExpireCode);
    }
    EXPECT_FALSE(channel->try_receive().has_value());  // once
  }
}

}  // namespace
}  // namespace kovra_wz
