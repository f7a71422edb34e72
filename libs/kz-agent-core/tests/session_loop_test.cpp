// Settings and record, the dispatch table, the timer's steps and renewal,
// consent outcomes and the signalling branch's end commands.
#include "session_harness.hpp"

namespace kz::core::test {
namespace {

using proto::SessionEndReason;

TEST(Policy, ConsentTimeoutSpanBoundsAndFilter) {
  struct TimeoutRow {
    std::uint64_t secs;
    Duration expected;
  };
  for (auto row : {TimeoutRow{0, 5s}, TimeoutRow{1, 5s}, TimeoutRow{60, 60s}, TimeoutRow{1000, 600s},
                   TimeoutRow{3600, 600s}}) {
    LocalPolicy p;
    p.consent_timeout_secs = row.secs;
    EXPECT_EQ(consent_timeout(p), row.expected) << row.secs;
  }
  LocalPolicy p;
  p.max_authorization_secs = 7200;
  p.max_unattended_authorization_secs = 100;
  EXPECT_EQ(authorization_span_bound(p, false), 1800u);
  EXPECT_EQ(authorization_span_bound(p, true), 100u);

  std::vector<std::string> requested{"view", "mouse", "view"};
  EXPECT_EQ(filter_permissions(LocalPolicy{}, requested), (std::vector<std::string>{"mouse", "view"}));
  p.allowed_permissions = std::vector<std::string>{"view"};
  EXPECT_EQ(filter_permissions(p, requested), std::vector<std::string>{"view"});
  p.allowed_permissions = std::vector<std::string>{};
  EXPECT_TRUE(filter_permissions(p, requested).empty());
}

TEST(Record, StartsByScope) {
  World w;
  auto n = w.nimbrel();
  auto s = w.stavel();
  EXPECT_EQ(n.phase, SessionPhase::AwaitingPakeAuthz);
  EXPECT_EQ(s.phase, SessionPhase::AwaitingSessionAuthz);
  EXPECT_EQ(s.session_deadline, w.clock->instant_now() + 180s);
  EXPECT_EQ(s.session_id_text.size(), 22u);
  EXPECT_EQ(s.session_id_text, proto::encode_base64url(w.sid));
}

TEST(Events, DiagnosticForm) {
  EXPECT_EQ(SessionEvent(SessionEvent::KeyListUpdated{}).debug_string(), "KeyListUpdated");
  EXPECT_EQ(SessionEvent(SessionEvent::PakeFailed{"abc", true}).debug_string(),
            R"(PakeFailed { session_id: "abc", code_locked: true })");
  EXPECT_EQ(SessionEvent(SessionEvent::SessionEnded{"abc", SessionEndReason::ConsentTimeout, true}).debug_string(),
            R"(SessionEnded { session_id: "abc", reason: ConsentTimeout, by_agent: true })");
  EXPECT_EQ(SessionEvent(SessionEvent::SessionActive{"a", {"mouse", "view"}}).debug_string(),
            R"(SessionActive { session_id: "a", permissions: ["mouse", "view"] })");
  // A peer's text reaches the log only escaped: no terminal control, no
  // reordering mark, no forged closing quote.
  EXPECT_EQ(SessionEvent(SessionEvent::KeyListRejected{"x\x1b[31m\"\\\n\xe2\x80\xaey"}).debug_string(),
            R"(KeyListRejected { why: "x\u{1b}[31m\"\\\n\u{202e}y" })");
}

// ---- dispatch ---------------------------------------------------------------

TEST(Dispatch, WhatEachKindDoesOutOfTurn) {
  LogCapture logs;
  World w;
  Bytes16 other{0x99};
  struct Row {
    const char* name;
    SessionPhase phase;
    proto::Message message;
    std::vector<std::string> sent;  // tags the session answered with
    const char* log;                // debug line, if any
  };
  auto sdp = *proto::Sdp::make("v=0\r\n");
  std::vector<Row> rows = {
      {"pake outside the exchange", SessionPhase::AwaitingSessionAuthz,
       proto::Pake{w.sid, proto::Role::Operator, 0, Bytes16{}, {1}}, {}, "pake fora de hora: ignorado"},
      {"offer before consent", SessionPhase::ConsentPending, proto::SdpOffer{w.sid, sdp, {}}, {},
       "sdp_offer fora de hora: ignorada"},
      {"offer while answered", SessionPhase::OfferAnswered, proto::SdpOffer{w.sid, sdp, {}}, {},
       "sdp_offer fora de hora: ignorada"},
      {"offer while active", SessionPhase::Active, proto::SdpOffer{w.sid, sdp, {}}, {},
       "sdp_offer fora de hora: ignorada"},
      {"context while awaiting the offer", SessionPhase::AwaitingOffer,
       proto::SessionContext{w.sid, proto::Role::Operator, {1}}, {},
       "session_context fora de hora ou de papel errado: ignorado"},
      {"agent's context", SessionPhase::OfferAnswered, proto::SessionContext{w.sid, proto::Role::Agent, {1}}, {},
       "session_context fora de hora ou de papel errado: ignorado"},
      {"our own kinds echoed", SessionPhase::Active, proto::AuthorizationChallenge{w.sid, {}}, {}, nullptr},
      {"consent echoed", SessionPhase::Active, proto::Consent{w.sid, proto::ConsentDecision::Rejected, {}}, {}, nullptr},
      {"pake_result echoed", SessionPhase::Active, proto::PakeResult{w.sid, {1}}, {}, nullptr},
      {"another session's offer", SessionPhase::AwaitingOffer, proto::SdpOffer{other, sdp, {}}, {}, nullptr},
      {"another session's end", SessionPhase::Active, proto::SessionEnd{other, SessionEndReason::Revoked}, {}, nullptr},
      {"hello", SessionPhase::Active, proto::Hello{}, {}, nullptr},
      {"another session's request", SessionPhase::Active, proto::SessionRequest{other, proto::Scope::Stavel, {}},
       {"session_end"}, nullptr},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = w.stavel();
    s.phase = row.phase;
    w.observer->clear();
    EXPECT_EQ(w.step(s, row.message), StepResult::Continue());
    EXPECT_EQ(s.phase, row.phase);
    EXPECT_TRUE(w.observer->events().empty());
    auto sent = w.sent();
    std::vector<std::string> tags;
    for (const auto& m : sent) tags.emplace_back(proto::message_tag(m));
    EXPECT_EQ(tags, row.sent);
    if (!sent.empty()) {
      const auto& end = std::get<proto::SessionEnd>(sent[0]);
      EXPECT_EQ(end.session_id, other);
      EXPECT_EQ(end.reason, SessionEndReason::EndedByAgent);
    }
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << row.log;
    }
  }
  EXPECT_FALSE(w.tracker->active());  // the foreign request left the tracker alone
}

TEST(Dispatch, SessionEndAndReauthorization) {
  World w;
  {
    auto s = w.stavel();
    EXPECT_EQ(w.step(s, proto::SessionEnd{w.sid, SessionEndReason::Revoked}),
              StepResult::End(SessionEndReason::Revoked, false));
    EXPECT_EQ(w.observer->names(), std::vector<std::string>{"Revoked"});
    auto s2 = w.stavel();
    EXPECT_EQ(w.step(s2, proto::SessionEnd{w.sid, SessionEndReason::EndedByOperator}),
              StepResult::End(SessionEndReason::EndedByOperator, false));
  }
  // During the code exchange a reauthorization is a failed exchange.
  {
    World n;
    auto s = n.nimbrel();
    s.phase = SessionPhase::CodeExchange;
    EXPECT_EQ(n.step(s, proto::ReauthorizationRequired{n.sid, proto::ReauthorizationReason::Periodic}),
              StepResult::End(SessionEndReason::AuthorizationInvalid, true));
    EXPECT_EQ(n.sent_tags(), std::vector<std::string>{"pake_failed"});
  }
  // Before media: everything negotiated is dropped and the session starts over.
  {
    World x;
    auto s = x.stavel();
    s.phase = SessionPhase::ConsentPending;
    s.authorization = x.cp.stavel_authz(x.sid, {}, 0, x.device->key.public_key(), x.device->device_id);
    s.granted_permissions = {"view"};
    s.consent = std::make_unique<ConsentStep>(ConsentRequest{}, 60s, x.prompt, x.threads);
    auto started = x.transport->start_transport(x.io.get_executor(), {});
    ASSERT_TRUE(started);
    s.transport.emplace(std::move(*started));
    s.offer_sdp = "v=0\r\n";
    s.operator_fingerprint = Bytes32{0x42};
    EXPECT_FALSE(x.step(s, proto::ReauthorizationRequired{x.sid, proto::ReauthorizationReason::Periodic}).end);
    EXPECT_FALSE(s.transport);
    EXPECT_EQ(x.transport->log->close_count(), 1);
    EXPECT_FALSE(s.offer_sdp);
    EXPECT_FALSE(s.operator_fingerprint);
    EXPECT_FALSE(s.authorization);
    EXPECT_FALSE(s.consent);
    EXPECT_TRUE(s.granted_permissions.empty());
    EXPECT_EQ(s.phase, SessionPhase::AwaitingSessionAuthz);
    EXPECT_TRUE(s.challenge);
    EXPECT_EQ(x.sent_tags(), std::vector<std::string>{"authorization_challenge"});
    auto r = x.observer->all<SessionEvent::ReauthorizationRequested>();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].why, "periodic");
  }
  // With media: permissions_changed blocks input at once, video goes on.
  {
    World x;
    auto s = x.stavel();
    s.phase = SessionPhase::Active;
    s.media_active = true;
    auto sink = std::make_unique<InputSinkDouble>();
    auto raw = sink->rec;
    s.input_sink = std::move(sink);
    EXPECT_FALSE(x.step(s, proto::ReauthorizationRequired{x.sid, proto::ReauthorizationReason::PermissionsChanged}).end);
    EXPECT_TRUE(s.input_blocked);
    EXPECT_TRUE(s.media_active);
    EXPECT_EQ(raw->releases, 1);
    EXPECT_EQ(s.phase, SessionPhase::AwaitingSessionAuthz);
    EXPECT_EQ(x.observer->all<SessionEvent::ReauthorizationRequested>()[0].why, "permissions_changed");
  }
}

TEST(Dispatch, EarlyCandidatesAreBufferedUpTo64) {
  World w;
  auto s = w.stavel();
  for (int i = 0; i < 70; ++i)
    w.step(s, proto::IceCandidate{w.sid, *proto::Candidate::make("candidate:" + std::to_string(i)), std::nullopt, 0});
  w.step(s, proto::IceCandidate{w.sid, *proto::Candidate::make(""), std::nullopt, 0});
  ASSERT_EQ(s.pending_candidates.size(), 64u);
  EXPECT_EQ(s.pending_candidates.front(), "candidate:0");
  EXPECT_EQ(s.pending_candidates.back(), "candidate:63");
}

// ---- timer --------------------------------------------------------------------

TEST(Timer, NoAuthorizationReissuesChallengeThenEnds) {
  World w;
  auto s = w.stavel();
  w.challenge(s);
  auto first = s.challenge->nonce_agent;
  (void)w.sent();
  w.clock->advance(119s);
  EXPECT_FALSE(w.tick(s).end);
  EXPECT_TRUE(w.sent().empty());
  w.clock->advance(1s);
  EXPECT_FALSE(w.tick(s).end);
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(std::get<proto::AuthorizationChallenge>(sent[0]).nonce_agent, first);
  EXPECT_EQ(s.challenge->nonce_agent, std::get<proto::AuthorizationChallenge>(sent[0]).nonce_agent);
  w.clock->advance(60s);  // 180 s after the request
  EXPECT_EQ(w.tick(s), StepResult::End(SessionEndReason::AuthorizationUnavailable, true));
}

TEST(Timer, DeadlinesInOrder) {
  struct Row {
    const char* name;
    std::function<void(World&, SessionState&)> setup;
    Duration advance;
    StepResult expected;
    std::vector<std::string> sent;
  };
  std::vector<Row> rows = {
      {"session deadline after an authorization",
       [](World& w, SessionState& s) {
         s.authorization = w.cp.stavel_authz(w.sid, {}, 0, w.device->key.public_key(), w.device->device_id);
         s.renew_by = w.clock->instant_now() + 3600s;
         s.renewal_start = s.renew_by;
       },
       180s, StepResult::End(SessionEndReason::NegotiationFailed, true), {}},
      {"no session deadline once media has started",
       [](World& w, SessionState& s) {
         s.authorization = w.cp.stavel_authz(w.sid, {}, 0, w.device->key.public_key(), w.device->device_id);
         s.renew_by = w.clock->instant_now() + 3600s;
         s.renewal_start = s.renew_by;
         s.media_started_once = true;  // a renegotiation after a renewal
         s.phase = SessionPhase::OfferAnswered;
       },
       200s, StepResult::Continue(), {}},
      {"phase deadline",
       [](World& w, SessionState& s) { s.phase_deadline = w.clock->instant_now() + 60s; }, 60s,
       StepResult::End(SessionEndReason::NegotiationFailed, true), {}},
      {"phase deadline not yet",
       [](World& w, SessionState& s) { s.phase_deadline = w.clock->instant_now() + 60s; }, 59s,
       StepResult::Continue(), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    auto s = w.stavel();
    row.setup(w, s);
    w.clock->advance(row.advance);
    EXPECT_EQ(w.tick(s), row.expected);
    EXPECT_EQ(w.sent_tags(), row.sent);
  }
}

TEST(Timer, CodeExchangeDeadlineFailsTheExchange) {
  World w;
  auto s = w.nimbrel();
  s.phase = SessionPhase::CodeExchange;
  s.phase_deadline = w.clock->instant_now() + 60s;
  w.clock->advance(60s);
  EXPECT_EQ(w.tick(s), StepResult::End(SessionEndReason::AuthorizationInvalid, true));
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"pake_failed"});
  auto failed = w.observer->all<SessionEvent::PakeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].code_locked);
}

TEST(Timer, FailedExchangeReportsALockedCode) {
  World w;
  {
    std::lock_guard lock(w.code->mutex);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.code->code.register_code_attempt().has_value());
      w.code->code.release_code_attempt();
    }
  }
  auto s = w.nimbrel();
  s.phase = SessionPhase::CodeExchange;
  EXPECT_EQ(run(w.io, fail_pake(s, w.sig)), StepResult::End(SessionEndReason::AuthorizationInvalid, true));
  auto failed = w.observer->all<SessionEvent::PakeFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].code_locked);
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"pake_failed"});
}

TEST(Timer, RenewalWithMediaPausesThenExpires) {
  World w;
  auto s = w.stavel();
  s.authorization = w.cp.stavel_authz(w.sid, {}, 0, w.device->key.public_key(), w.device->device_id);
  s.phase = SessionPhase::Active;
  s.media_active = true;
  s.media_started_once = true;
  s.granted_permissions = {"view"};
  auto sink = std::make_unique<InputSinkDouble>();
  auto raw = sink->rec;
  s.input_sink = std::move(sink);
  Instant t0 = w.clock->instant_now();
  s.renew_by = t0 + 300s;
  s.renewal_start = t0 + 225s;

  // Before renewal_start nothing happens.
  w.clock->advance(224s);
  EXPECT_FALSE(w.tick(s).end);
  EXPECT_TRUE(w.sent().empty());
  // At renewal_start the session asks for a renewal, once.
  w.clock->advance(1s);
  EXPECT_FALSE(w.tick(s).end);
  EXPECT_EQ(s.phase, SessionPhase::AwaitingSessionAuthz);
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"authorization_challenge"});
  EXPECT_EQ(w.observer->all<SessionEvent::ReauthorizationRequested>()[0].why, "renovação periódica (renew_by)");
  EXPECT_TRUE(is_streaming_view(s));
  // renew_by passes: video stops, input is released, a challenge is already pending.
  w.clock->advance(75s);
  EXPECT_FALSE(w.tick(s).end);
  EXPECT_TRUE(s.media_paused);
  EXPECT_FALSE(is_streaming_view(s));
  EXPECT_EQ(raw->releases, 1);
  EXPECT_EQ(w.observer->all<SessionEvent::MediaPaused>()[0].why, "renew_by vencido");
  EXPECT_TRUE(w.sent().empty());
  // Without a renewal the session ends 60 s after renew_by.
  w.clock->advance(59s);
  EXPECT_FALSE(w.tick(s).end);
  w.clock->advance(1s);
  EXPECT_EQ(w.tick(s), StepResult::End(SessionEndReason::AuthorizationExpired, true));
}

TEST(Timer, PauseWithoutPendingChallengeSendsOne) {
  World w;
  auto s = w.stavel();
  s.authorization = w.cp.stavel_authz(w.sid, {}, 0, w.device->key.public_key(), w.device->device_id);
  s.phase = SessionPhase::Active;
  s.media_active = true;
  s.renew_by = w.clock->instant_now() + 10s;
  s.renewal_start = s.renew_by;  // lead 0, as for nimbrel
  s.phase_deadline = w.clock->instant_now() + 100s;
  w.clock->advance(10s);
  EXPECT_FALSE(w.tick(s).end);
  EXPECT_TRUE(s.media_paused);
  EXPECT_EQ(s.phase, SessionPhase::AwaitingSessionAuthz);
  EXPECT_FALSE(s.phase_deadline);
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"authorization_challenge"});
}

// ---- consent ------------------------------------------------------------------

class ConsentOutcomes : public ::testing::Test {
 protected:
  World w;
  SessionState pending() {
    auto s = w.stavel();
    s.phase = SessionPhase::ConsentPending;
    s.granted_permissions = {"keyboard", "mouse", "view"};
    return s;
  }
  StepResult apply(SessionState& s, ConsentOutcome o) { return run(w.io, consent_outcome_step(s, w.sig, std::move(o))); }
};

TEST_F(ConsentOutcomes, AcceptedKeepsOfferedNamesSorted) {
  auto s = pending();
  EXPECT_FALSE(apply(s, ConsentOutcome::Accepted{{"view", "files", "mouse", "view"}}).end);
  EXPECT_EQ(s.granted_permissions, (std::vector<std::string>{"mouse", "view"}));
  EXPECT_EQ(s.phase, SessionPhase::AwaitingOffer);
  EXPECT_EQ(*s.phase_deadline, w.clock->instant_now() + 60s);
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& consent = std::get<proto::Consent>(sent[0]);
  EXPECT_EQ(consent.decision, proto::ConsentDecision::Accepted);
  ASSERT_EQ(consent.accepted_permissions.size(), 2u);
  EXPECT_EQ(consent.accepted_permissions[0].view(), "mouse");
  EXPECT_EQ(w.observer->all<SessionEvent::ConsentAccepted>()[0].permissions, s.granted_permissions);
}

TEST_F(ConsentOutcomes, EmptyAcceptanceStillAccepts) {
  auto s = pending();
  EXPECT_FALSE(apply(s, ConsentOutcome::Accepted{{}}).end);
  EXPECT_TRUE(s.granted_permissions.empty());
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"consent"});
}

TEST_F(ConsentOutcomes, RefusedAndTimedOut) {
  auto s = pending();
  EXPECT_EQ(apply(s, ConsentOutcome::Rejected{}), StepResult::End(SessionEndReason::ConsentRejected, true));
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::Consent>(sent[0]).decision, proto::ConsentDecision::Rejected);
  EXPECT_TRUE(std::get<proto::Consent>(sent[0]).accepted_permissions.empty());

  auto t = pending();
  EXPECT_EQ(apply(t, ConsentOutcome::TimedOut{}), StepResult::End(SessionEndReason::ConsentTimeout, true));
  EXPECT_TRUE(w.sent().empty());  // no consent message
  EXPECT_EQ(w.observer->names(), (std::vector<std::string>{"ConsentRejected", "ConsentTimeout"}));
}

TEST_F(ConsentOutcomes, OutcomeOutsideConsentPendingChangesNothing) {
  auto s = pending();
  s.phase = SessionPhase::AwaitingSessionAuthz;
  EXPECT_FALSE(apply(s, ConsentOutcome::Rejected{}).end);
  EXPECT_TRUE(w.sent().empty());
  EXPECT_TRUE(w.observer->events().empty());
}

TEST(ConsentStepTest, AnswersAndTimeOut) {
  ManualClock clock;
  auto threads = std::make_shared<kz::base::ThreadOwner>();
  asio::io_context io;
  // The first poll starts the prompt; later ones run when it answers.
  auto decide = [&](ConsentStep& step) {
    auto out = step.poll(clock.instant_now());
    if (!out) out = await_ready(io, step, [&] { return step.poll(clock.instant_now()); }, 5000ms);
    return out;
  };
  // Answered in time: the answer decides.
  {
    auto prompt = std::make_shared<ScriptedPrompt>(std::vector<std::string>{"view"});
    ConsentStep step(ConsentRequest{"Ana", "a@x", "X", {"view"}, {}, false}, 60s, prompt, threads);
    EXPECT_FALSE(step.started());
    auto out = decide(step);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->is<ConsentOutcome::Accepted>());
    EXPECT_EQ(out->get<ConsentOutcome::Accepted>()->permissions, std::vector<std::string>{"view"});
    EXPECT_EQ(prompt->requests()[0].name, "Ana");
  }
  // Refusal.
  {
    auto prompt = std::make_shared<ScriptedPrompt>(std::nullopt);
    ConsentStep step(ConsentRequest{}, 60s, prompt, threads);
    auto out = decide(step);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is<ConsentOutcome::Rejected>());
  }
  // A late answer: the deadline decides and the answer is discarded.
  {
    auto prompt = std::make_shared<ScriptedPrompt>(std::vector<std::string>{"view"}, /*hold=*/true);
    ConsentStep step(ConsentRequest{}, 5s, prompt, threads);
    EXPECT_FALSE(step.poll(clock.instant_now()));
    ASSERT_TRUE(prompt->wait_asked());
    clock.advance(4999ms);
    EXPECT_FALSE(step.poll(clock.instant_now()));
    clock.advance(1ms);
    auto out = step.poll(clock.instant_now());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is<ConsentOutcome::TimedOut>());
    prompt->release();  // the prompt's thread answers into nothing and ends by itself
    EXPECT_FALSE(step.poll(clock.instant_now()));
  }
  // A prompt that fails on its thread reads as a time-out.
  {
    struct Throwing final : ConsentPrompt {
      std::optional<std::vector<std::string>> ask(ConsentRequest) override { throw std::runtime_error("janela"); }
    };
    ConsentStep step(ConsentRequest{}, 60s, std::make_shared<Throwing>(), threads);
    auto out = decide(step);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is<ConsentOutcome::TimedOut>());
  }
}

// ---- signalling branch ----------------------------------------------------------

TEST(SignalBranch, EndCommandWithActiveSessionSendsOneSessionEnd) {
  World w;
  w.tracker->update(proto::SessionRequest{w.sid, proto::Scope::Nimbrel, *proto::PublicId::make(std::string(kPublicId))});
  ASSERT_TRUE(w.tracker->active());
  auto input = run(w.io, on_end_command(w.sig, kEndSession));
  EXPECT_FALSE(input.stopped);
  ASSERT_TRUE(input.message);
  EXPECT_EQ(w.tracker->end_command(), kEndSession);
  EXPECT_FALSE(w.tracker->active());
  auto s = w.stavel();
  EXPECT_EQ(w.step(s, *input.message), StepResult::End(SessionEndReason::EndedByAgent, false));
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::SessionEnd>(sent[0]).reason, SessionEndReason::EndedByAgent);

  World idle;
  auto stopped = run(idle.io, on_end_command(idle.sig, kEndSession));
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(idle.sent().empty());
}

TEST(SignalBranch, EventsAndTracker) {
  World w;
  auto request = proto::SessionRequest{w.sid, proto::Scope::Nimbrel, *proto::PublicId::make(std::string(kPublicId))};
  auto in = on_signaling_event(w.sig, kz::net::SignalingEvent(kz::net::SignalingEvent::Received{request}));
  EXPECT_TRUE(in.message);
  EXPECT_EQ(w.tracker->active(), w.sid);
  EXPECT_FALSE(on_signaling_event(w.sig, kz::net::SignalingEvent(kz::net::SignalingEvent::Connected{1})).message);
  EXPECT_FALSE(on_signaling_event(w.sig, kz::net::SignalingEvent(kz::net::SignalingEvent::Connected{1})).stopped);
  EXPECT_TRUE(on_signaling_event(w.sig, kz::net::SignalingEvent(kz::net::SignalingEvent::Stopped{})).stopped);
  EXPECT_TRUE(on_signaling_event(w.sig, std::nullopt).stopped);
  // session_end for the tracked id, sent by us, clears the mark.
  run(w.io, send_signal_message(w.sig.port, *w.tracker, proto::SessionEnd{w.sid, SessionEndReason::EndedByAgent}));
  EXPECT_FALSE(w.tracker->active());
}

TEST(SignalBranch, SendFailures) {
  World w;
  // Too large for the cap.
  SignalingPort tiny{&w.out_tx, &w.ev_rx, 10};
  auto r = run(w.io, send_signal_message(tiny, *w.tracker, proto::PakeFailed{w.sid}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<kz::net::NetError::TooLarge>());
  // The connection task is gone.
  w.out_rx.reset();
  auto closed = run(w.io, send_signal_message(w.sig.port, *w.tracker, proto::PakeFailed{w.sid}));
  ASSERT_FALSE(closed);
  ASSERT_TRUE(closed.error().is<kz::net::NetError::Closed>());
  EXPECT_EQ(closed.error().get<kz::net::NetError::Closed>()->code, 1000);
}

}  // namespace
}  // namespace kz::core::test
