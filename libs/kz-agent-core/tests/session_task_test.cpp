// Whole sessions through the loop: the operator double on the other side of
// the signalling queues, transport and media doubles, a scripted prompt.
#include "kz/tools/operator_double.hpp"
#include "session_harness.hpp"

namespace kz::core::test {
namespace {

using proto::SessionEndReason;
using kz::transport::TransportEvent;

class WholeSession : public ::testing::Test {
 protected:
  World w;
  kz::tools::ControlPlaneKeys control;
  std::optional<kz::tools::OperatorDouble> op;
  std::future<SessionOutcome> outcome;
  std::vector<std::string> agent_sent;  // tags, in order

  void start(std::string typed_code) {
    w.settings.tick = 5ms;
    w.keys->current = control.key_list(w.clock->unix_seconds());
    kz::tools::OperatorSettings settings;
    settings.audience = std::string(kAudience);
    settings.public_id = std::string(kPublicId);
    settings.agent_pk = w.agent_key->public_key();
    settings.typed_code = std::move(typed_code);
    op.emplace(control, settings, w.sid);
    // The run saw the request and marks the session active.
    w.tracker->update(op->session_request());
    auto state = w.nimbrel();
    outcome = asio::co_spawn(w.io, run_session_state(std::move(state), w.sig), asio::use_future);
    w.io.restart();  // an earlier run() may have left it out of work
  }
  // The session runs on this thread: each wait below runs the io_context
  // until something is ready, so nothing depends on another thread's timing.
  void step_io() { w.io.run_one_for(5ms); }
  // What is left once the session has ended (its last handlers).
  void settle() { w.io.run_for(5s); }
  std::string code() {
    std::lock_guard lock(w.code->mutex);
    return std::string(w.code->code.digits().view());
  }
  void deliver(const proto::Message& m) {
    w.ev_tx.try_send(kz::net::SignalingEvent(kz::net::SignalingEvent::Received{m}));
  }
  // Relays between the agent and the operator until `done` or a time bound.
  bool relay_until(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool moved = false;
      for (;;) {
        auto r = w.out_rx.try_recv();
        if (r.status != kz::base::RecvStatus::Item) break;
        moved = true;
        auto m = proto::decode_message(*r.item, kz::net::kSignalingMaxMessageSize);
        if (!m) {
          ADD_FAILURE() << "agent sent an undecodable message";
          continue;
        }
        agent_sent.emplace_back(proto::message_tag(*m));
        for (auto& reply : op->on_agent_message(*m, w.clock->unix_seconds())) deliver(reply);
      }
      if (done()) return true;
      if (!moved) step_io();
    }
    return done();
  }
  bool has_event(std::string_view name) {
    for (const auto& n : w.observer->names())
      if (n == name) return true;
    return false;
  }
  SessionOutcome finish() {
    EXPECT_TRUE(relay_until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    auto result = outcome.get();
    relay_until([] { return false; }, 20ms);  // last messages
    return result;
  }
};

// The run ends while one session's consent box is open and another's frame
// pump runs: the thread owner stops and joins both, the prompt gives up
// through its stop token and the frame source is gone before the world is.
TEST_F(WholeSession, RunEndStopsAnOpenPromptAndARunningPump) {
  w.prompt = std::make_shared<ScriptedPrompt>(std::vector<std::string>{"view"}, /*hold=*/true);
  auto streaming = w.stavel();
  streaming.phase = SessionPhase::ContextVerified;
  streaming.granted_permissions = {"view"};
  run(w.io, start_session_media(streaming));
  ASSERT_TRUE(streaming.pump);
  ASSERT_TRUE(w.media->source_alive->load());

  start(code());
  ASSERT_TRUE(relay_until([&] { return !w.prompt->requests().empty(); }))
      << op->progress().refusal.value_or("") << " sent: " << fmt::format("{}", fmt::join(agent_sent, " "));
  EXPECT_EQ(w.threads->running(), 2u);

  w.io.stop();
  EXPECT_TRUE(w.threads->stop_and_join_for(10s));
  EXPECT_EQ(w.threads->running(), 0u);
  EXPECT_EQ(w.prompt->abandoned(), 1);
  EXPECT_FALSE(w.media->source_alive->load());
  // A session that would start media now gets no pump, and says so.
  LogCapture logs;
  auto late = w.stavel();
  late.phase = SessionPhase::ContextVerified;
  late.granted_permissions = {"view"};
  asio::io_context after;  // the stopped run's io_context still holds the abandoned session
  run(after, start_session_media(late));
  // The start's hand-back into `after` may still be on a pool thread: the
  // pool ends before `after` does.
  w.blocking.join();
  EXPECT_FALSE(late.pump);
  EXPECT_TRUE(logs.has("fonte de quadros indisponível erro=a execução está terminando"));
}

TEST_F(WholeSession, CodeConsentOfferContextMediaInputAndOperatorEnd) {
  start(code());
  ASSERT_TRUE(relay_until([&] { return op->progress().context_verified; })) << op->progress().refusal.value_or("");
  EXPECT_TRUE(op->progress().pake_ok);
  EXPECT_TRUE(op->progress().consent_accepted);
  EXPECT_EQ(op->progress().accepted_permissions, (std::vector<std::string>{"mouse", "view"}));
  ASSERT_EQ(w.prompt->requests().size(), 1u);
  EXPECT_EQ(w.prompt->requests()[0].name, "Técnico de Teste");

  // The operator's context reaches the agent; then the transport connects.
  ASSERT_TRUE(relay_until([&] { return w.transport->log->bound_count() == 1; }));
  w.transport->push(TransportEvent::Connected{w.transport->local});
  ASSERT_TRUE(relay_until([&] { return has_event("SessionActive"); }));
  std::string move = R"({"t":"m","seq":1,"x":0.5,"y":0.5})";
  std::string key = R"({"t":"k","down":true,"code":"KeyA"})";
  w.transport->push(TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl, {move.begin(), move.end()}});
  w.transport->push(TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl, {key.begin(), key.end()}});
  ASSERT_TRUE(relay_until([&] { return has_event("InputBlocked"); }));  // keyboard was not accepted
  // Video from the pump reaches the transport.
  ASSERT_TRUE(relay_until([&] { return w.transport->log->video_count() > 0; }));

  deliver(op->session_end(SessionEndReason::EndedByOperator));
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::EndedByOperator, false}));
  settle();
  ASSERT_NE(w.media->sink, nullptr);
  ASSERT_EQ(w.media->sink->applied.size(), 1u);
  EXPECT_TRUE(w.media->sink->applied[0].is<kz::input::InputMsg::Move>());
  EXPECT_GE(w.media->sink->releases, 1);  // held input let go at the end
  EXPECT_EQ(w.transport->log->closes, 1);
  EXPECT_EQ(std::ranges::count(agent_sent, "session_end"), 0);
  auto names = w.observer->names();
  EXPECT_EQ(names.front(), "SessionRequested");
  EXPECT_EQ(names.back(), "SessionEnded");
  std::lock_guard lock(w.code->mutex);
  EXPECT_FALSE(w.code->code.code_usable());  // a successful exchange uses the code up
}

TEST_F(WholeSession, WrongCodeFailsTheExchange) {
  auto right = code();
  std::string wrong = right;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  start(wrong);
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::AuthorizationInvalid, true}));
  EXPECT_TRUE(op->progress().pake_failed);
  auto failed = w.observer->all<SessionEvent::PakeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].code_locked);  // two attempts left
  auto pos_failed = std::ranges::find(agent_sent, "pake_failed");
  auto pos_end = std::ranges::find(agent_sent, "session_end");
  ASSERT_NE(pos_failed, agent_sent.end());
  ASSERT_NE(pos_end, agent_sent.end());
  EXPECT_LT(pos_failed, pos_end);
  EXPECT_EQ(op->progress().ended, SessionEndReason::AuthorizationInvalid);
}

TEST_F(WholeSession, RefusedConsent) {
  w.prompt = std::make_shared<ScriptedPrompt>(std::nullopt);
  start(code());
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::ConsentRejected, true}));
  EXPECT_TRUE(op->progress().consent_rejected);
  EXPECT_TRUE(has_event("ConsentRejected"));
}

TEST_F(WholeSession, RevokedByTheService) {
  start(code());
  ASSERT_TRUE(relay_until([&] { return op->progress().consent_accepted; }));
  deliver(op->session_end(SessionEndReason::Revoked));
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::Revoked, false}));
  EXPECT_TRUE(has_event("Revoked"));
}

TEST_F(WholeSession, EndCommandSendsExactlyOneSessionEnd) {
  start(code());
  ASSERT_TRUE(relay_until([&] { return op->progress().pake_ok; }));
  w.cmd_tx.try_send(EndCommand{kEndSession});
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::EndedByAgent, false}));
  EXPECT_EQ(std::ranges::count(agent_sent, "session_end"), 1);
  EXPECT_EQ(op->progress().ended, SessionEndReason::EndedByAgent);
  EXPECT_EQ(w.tracker->end_command(), kEndSession);
}

TEST_F(WholeSession, EndCommandWithoutTrackedSessionSendsNothing) {
  start(code());
  ASSERT_TRUE(relay_until([&] { return op->progress().pake_ok; }));
  (void)w.tracker->take_active();
  w.cmd_tx.try_send(EndCommand{kEndSession});
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::EndedByAgent, false}));
  EXPECT_EQ(std::ranges::count(agent_sent, "session_end"), 0);
}

// The session ends while the agent waits for the operator's confirmation: the
// begun attempt is closed as a failed one, so the code takes a new attempt
// and one fewer remains; the end is logged with the session and its reason.
TEST_F(WholeSession, EndDuringTheCodeExchangeClosesTheBegunAttempt) {
  LogCapture logs;
  start(code());
  bool agent_answered = false;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!agent_answered && std::chrono::steady_clock::now() < end) {
    auto r = w.out_rx.try_recv();
    if (r.status != kz::base::RecvStatus::Item) {
      step_io();
      continue;
    }
    auto m = proto::decode_message(*r.item, kz::net::kSignalingMaxMessageSize);
    ASSERT_TRUE(m);
    if (std::holds_alternative<proto::Pake>(*m)) {
      agent_answered = true;  // held back: the operator never confirms
      continue;
    }
    for (auto& reply : op->on_agent_message(*m, w.clock->unix_seconds())) deliver(reply);
  }
  ASSERT_TRUE(agent_answered);
  {
    std::lock_guard lock(w.code->mutex);
    ASSERT_TRUE(w.code->code.active());
    EXPECT_EQ(w.code->code.remaining_attempts(), 2);
  }
  w.ev_tx.try_send(kz::net::SignalingEvent(kz::net::SignalingEvent::Stopped{}));
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::EndedByAgent, false}));
  {
    std::lock_guard lock(w.code->mutex);
    EXPECT_FALSE(w.code->code.active());
    EXPECT_EQ(w.code->code.remaining_attempts(), 2);
    EXPECT_TRUE(w.code->code.register_code_attempt().has_value());  // the next attempt may begin
    EXPECT_EQ(w.code->code.remaining_attempts(), 1);
    w.code->code.release_code_attempt();
  }
  auto sid_text = w.observer->all<SessionEvent::SessionEnded>().at(0).session_id;
  EXPECT_TRUE(logs.has(fmt::format("sessão encerrada sessao={} motivo=ended_by_agent", sid_text)));
}

TEST_F(WholeSession, SignallingStopEndsWithoutSessionEnd) {
  start(code());
  ASSERT_TRUE(relay_until([&] { return op->progress().pake_ok; }));
  w.ev_tx.try_send(kz::net::SignalingEvent(kz::net::SignalingEvent::Stopped{}));
  auto result = finish();
  EXPECT_EQ(result, (SessionOutcome{SessionEndReason::EndedByAgent, false}));
  EXPECT_EQ(std::ranges::count(agent_sent, "session_end"), 0);
}

}  // namespace
}  // namespace kz::core::test
