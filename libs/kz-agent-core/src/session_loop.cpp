#include <array>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "kz/base/channel.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core {

namespace asio = boost::asio;
namespace proto = kz::proto;
namespace transport = kz::transport;
using proto::SessionEndReason;

namespace {

StepResult negotiation_failed() { return StepResult::End(SessionEndReason::NegotiationFailed, true); }

}  // namespace

asio::awaitable<SignalInput> on_end_command(SessionSignaling& sig, EndCommand command) {
  sig.tracker->record_end_command(command);
  if (auto active = sig.tracker->take_active()) {
    proto::SessionEnd end{*active, SessionEndReason::EndedByAgent};
    (void)co_await send_signal_message(sig.port, *sig.tracker, end);
    co_return SignalInput{proto::Message(end), false};
  }
  co_return SignalInput{std::nullopt, true};
}

SignalInput on_signaling_event(SessionSignaling& sig, std::optional<kz::net::SignalingEvent> event) {
  if (!event) return {std::nullopt, true};
  if (auto* received = event->get<kz::net::SignalingEvent::Received>()) {
    update_session_tracker(*sig.tracker, received->message);
    return {std::move(received->message), false};
  }
  if (event->is<kz::net::SignalingEvent::Stopped>()) return {std::nullopt, true};
  return {};
}

Awaitable transport_event_step(SessionState& state, SessionSignaling& sig,
                               std::optional<transport::TransportEvent>& event) {
  using E = transport::TransportEvent;
  if (!event) {
    state.transport.reset();
    co_return negotiation_failed();
  }
  if (auto* local = event->get<E::LocalCandidate>()) {
    if (auto candidate = proto::Candidate::make(local->candidate)) {
      proto::Message m = proto::IceCandidate{state.session_id, std::move(*candidate), std::nullopt, 0};
      co_await send_message(state, sig, m);
    }
  } else if (event->is<E::Connected>()) {
    if (state.phase == SessionPhase::ContextVerified) co_await start_session_media(state);
  } else if (auto* data = event->get<E::ChannelData>()) {
    gate_input_message(state, data->channel, data->data);
  } else if (event->is<E::KeyFrameRequested>()) {
    if (state.pump) state.pump->key_frame_request.store(true);
  } else if (auto* closed = event->get<E::Closed>()) {
    state.transport.reset();
    const auto& reason = closed->reason;
    if (reason.is<transport::CloseReason::Remote>() && state.media_active)
      co_return StepResult::End(SessionEndReason::EndedByOperator, false);
    if (reason.is<transport::CloseReason::FingerprintMismatch>())
      emit_session_event(state, SessionEvent::FingerprintMismatch{state.session_id_text});
    co_return negotiation_failed();
  }
  co_return StepResult::Continue();
}

Awaitable video_step(SessionState& state, std::optional<kz::encode::EncodedFrame>& frame) {
  if (!frame) {
    state.access_units.reset();
    co_return StepResult::Continue();
  }
  if (!is_streaming_view(state) || !state.transport) co_return StepResult::Continue();
  auto written = co_await state.transport->write_video(frame->rtp_time, frame->data);
  if (!written) {
    const auto& e = written.error();
    if (!e.is<transport::TransportError::TooLarge>() && !e.is<transport::TransportError::Backpressure>())
      session_log()->debug("envio de vídeo falhou erro={}", e.display());
  }
  co_return StepResult::Continue();
}

Awaitable consent_outcome_step(SessionState& state, SessionSignaling& sig, const ConsentOutcome& outcome) {
  state.consent.reset();
  if (state.phase != SessionPhase::ConsentPending) co_return StepResult::Continue();
  if (outcome.is<ConsentOutcome::Rejected>()) {
    emit_session_event(state, SessionEvent::ConsentRejected{state.session_id_text});
    proto::Message m = proto::Consent{state.session_id, proto::ConsentDecision::Rejected, {}};
    co_await send_message(state, sig, m);
    co_return StepResult::End(SessionEndReason::ConsentRejected, true);
  }
  if (outcome.is<ConsentOutcome::TimedOut>()) {
    emit_session_event(state, SessionEvent::ConsentTimeout{state.session_id_text});
    co_return StepResult::End(SessionEndReason::ConsentTimeout, true);
  }
  const auto& accepted = outcome.get<ConsentOutcome::Accepted>()->permissions;
  std::vector<std::string> granted;
  for (const auto& name : state.granted_permissions)
    if (std::ranges::find(accepted, name) != accepted.end()) granted.push_back(name);
  std::ranges::sort(granted);
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  state.granted_permissions = granted;
  emit_session_event(state, SessionEvent::ConsentAccepted{state.session_id_text, granted});
  std::vector<proto::Permission> wire;
  for (const auto& name : granted)
    if (auto p = proto::Permission::make(name)) wire.push_back(std::move(*p));
  proto::Message consent = proto::Consent{state.session_id, proto::ConsentDecision::Accepted, std::move(wire)};
  co_await send_message(state, sig, consent);
  state.phase = SessionPhase::AwaitingOffer;
  state.phase_deadline = session_now(state) + state.env->settings.negotiation_deadline;
  co_return StepResult::Continue();
}

Awaitable timer_step(SessionState& state, SessionSignaling& sig) {
  const auto& settings = state.env->settings;
  if (state.turn.fetch && state.turn.fetch->task().finished()) {
    auto fetch = std::move(state.turn.fetch);
    if (auto result = fetch->take_result()) store_turn_credentials(state.turn, std::move(*result));
  }
  Instant now = session_now(state);

  if (state.phase == SessionPhase::CodeExchange && state.phase_deadline && now >= *state.phase_deadline) {
    (void)co_await fail_pake(state, sig);
    co_return StepResult::End(SessionEndReason::AuthorizationInvalid, true);
  }
  // Only until media has started once: a renegotiation afterwards is bound
  // by its phase deadline, not by the session's start.
  if (!state.media_active && !state.media_started_once && now >= state.session_deadline) {
    if (!state.authorization) co_return StepResult::End(SessionEndReason::AuthorizationUnavailable, true);
    co_return negotiation_failed();
  }
  if (state.phase_deadline && now >= *state.phase_deadline) co_return negotiation_failed();
  if (state.challenge && now - state.challenge->sent_at >= settings.challenge_lifetime)
    (void)co_await send_authorization_challenge(state, sig);

  if (state.authorization) {
    if (now >= state.renew_by + settings.expiry_grace)
      co_return StepResult::End(SessionEndReason::AuthorizationExpired, true);
    if (state.media_active) {
      if (now < state.renew_by || state.media_paused) {
        if (state.phase == SessionPhase::Active && !state.challenge && now >= state.renewal_start) {
          emit_session_event(state,
                             SessionEvent::ReauthorizationRequested{state.session_id_text, std::string(why::kRenewPeriodic)});
          state.phase = SessionPhase::AwaitingSessionAuthz;
          (void)co_await send_authorization_challenge(state, sig);
        }
      } else {
        state.media_paused = true;
        if (state.input_sink) state.input_sink->release_all();
        emit_session_event(state, SessionEvent::MediaPaused{state.session_id_text, std::string(why::kRenewByPassed)});
        if (!state.challenge) {
          state.phase = SessionPhase::AwaitingSessionAuthz;
          state.phase_deadline.reset();
          (void)co_await send_authorization_challenge(state, sig);
        }
      }
    }
  }
  co_return StepResult::Continue();
}

asio::awaitable<SessionOutcome> end_session(SessionState& state, SessionSignaling& sig, StepResult end) {
  if (end.by_agent) {
    proto::Message m = proto::SessionEnd{state.session_id, end.reason};
    co_await send_message(state, sig, m);
  }
  state.consent.reset();
  if (state.code_context && state.pake_run) {
    auto& shared = *state.code_context->code;
    std::lock_guard lock(shared.mutex);
    if (auto run = std::exchange(state.pake_run, std::nullopt)) kz::pake::abort_agent_pake(*run, shared.code);
  }
  stop_media(state);
  if (state.input_sink) state.input_sink->release_all();
  if (auto handle = std::exchange(state.transport, std::nullopt)) co_await close_transport_session(*handle);
  session_log()->info("sessão encerrada sessao={} motivo={}", state.session_id_text, proto::to_string(end.reason));
  emit_session_event(state, SessionEvent::SessionEnded{state.session_id_text, end.reason, end.by_agent});
  co_return SessionOutcome{end.reason, end.by_agent};
}

namespace {

// What one wait of the loop took, from which source.
struct EndRecorded {};
struct CommandTaken { EndCommand command; };
struct EventTaken { std::optional<kz::net::SignalingEvent> event; };  // none: the stream ended
struct TransportTaken { std::optional<transport::TransportEvent> event; };
struct VideoTaken { std::optional<kz::encode::EncodedFrame> frame; };
struct ConsentTaken { ConsentOutcome outcome; };
struct TickDue {};
using Taken = std::variant<EndRecorded, CommandTaken, EventTaken, TransportTaken, VideoTaken, ConsentTaken, TickDue>;

asio::awaitable<StepResult> on_signal_input(SessionState& state, SessionSignaling& sig, SignalInput input) {
  if (input.stopped) co_return StepResult::End(SessionEndReason::EndedByAgent, false);
  if (!input.message) co_return StepResult::Continue();
  co_return co_await handle_signal_message(state, sig, *input.message);
}

// One pass of the loop: the sources are tried fairly (kz::base::wait_fair);
// when none is ready the session sleeps until one signals or the next tick
// is due. An end command recorded by the run wins whenever a signalling
// source's turn comes.
asio::awaitable<StepResult> session_select(SessionState& state, SessionSignaling& sig,
                                           kz::base::Waker::Clock::time_point& next_tick) {
  using SteadyClock = kz::base::Waker::Clock;
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(
      std::max<Duration>(state.env->settings.tick, std::chrono::nanoseconds(1)));
  auto waker = std::make_shared<kz::base::Waker>(co_await asio::this_coro::executor);
  std::vector<kz::base::Subscription> subs;
  subs.push_back(sig.port.events->subscribe(waker));
  if (sig.end_commands) subs.push_back(sig.end_commands->subscribe(waker));
  if (state.transport) subs.push_back(state.transport->events().subscribe(waker));
  if (state.access_units) subs.push_back(state.access_units->subscribe(waker));
  if (state.consent) subs.push_back(state.consent->subscribe(waker));

  auto recorded = [&]() { return sig.tracker->end_command().has_value(); };
  const std::array<kz::base::FairTake<Taken>, 6> takes = {
      [&]() -> std::optional<Taken> {
        if (recorded()) return EndRecorded{};
        if (!sig.end_commands) return std::nullopt;
        auto r = sig.end_commands->try_recv();
        if (r.status != kz::base::RecvStatus::Item) return std::nullopt;
        return CommandTaken{*r.item};
      },
      [&]() -> std::optional<Taken> {
        if (recorded()) return EndRecorded{};
        auto r = sig.port.events->try_recv();
        if (r.status == kz::base::RecvStatus::Empty) return std::nullopt;
        return EventTaken{std::move(r.item)};
      },
      [&]() -> std::optional<Taken> {
        if (!state.transport) return std::nullopt;
        auto r = state.transport->events().try_recv();
        if (r.status == kz::base::RecvStatus::Empty) return std::nullopt;
        return TransportTaken{std::move(r.item)};
      },
      [&]() -> std::optional<Taken> {
        if (!state.access_units) return std::nullopt;
        auto r = state.access_units->try_recv();
        if (r.status == kz::base::RecvStatus::Empty) return std::nullopt;
        return VideoTaken{std::move(r.item)};
      },
      [&]() -> std::optional<Taken> {
        if (!state.consent) return std::nullopt;
        auto outcome = state.consent->poll(session_now(state));
        if (!outcome) return std::nullopt;
        return ConsentTaken{std::move(*outcome)};
      },
      [&]() -> std::optional<Taken> {
        auto now = SteadyClock::now();
        if (now < next_tick) return std::nullopt;
        next_tick = now - next_tick >= period ? now + period : next_tick + period;
        return TickDue{};
      },
  };
  Taken taken = co_await kz::base::wait_fair<Taken>(*waker, takes, next_tick);

  if (std::holds_alternative<EndRecorded>(taken)) co_return StepResult::End(SessionEndReason::EndedByAgent, false);
  if (auto* c = std::get_if<CommandTaken>(&taken)) {
    auto input = co_await on_end_command(sig, c->command);
    co_return co_await on_signal_input(state, sig, std::move(input));
  }
  if (auto* e = std::get_if<EventTaken>(&taken))
    co_return co_await on_signal_input(state, sig, on_signaling_event(sig, std::move(e->event)));
  if (auto* t = std::get_if<TransportTaken>(&taken)) co_return co_await transport_event_step(state, sig, t->event);
  if (auto* v = std::get_if<VideoTaken>(&taken)) co_return co_await video_step(state, v->frame);
  if (auto* o = std::get_if<ConsentTaken>(&taken)) co_return co_await consent_outcome_step(state, sig, o->outcome);
  co_return co_await timer_step(state, sig);
}

}  // namespace

asio::awaitable<SessionOutcome> session_task(SessionStart start, SessionSignaling signaling) {
  SessionState state = new_session_state(std::move(start.env), std::move(start.key_list_store), start.session_id,
                                         std::move(start.code_context));
  SessionOutcome outcome = co_await run_session_state(std::move(state), std::move(signaling));
  co_return outcome;
}

asio::awaitable<SessionOutcome> run_session_state(SessionState state, SessionSignaling signaling) {
  emit_session_event(state, SessionEvent::SessionRequested{state.session_id_text});
  if (state.key_list_store) co_await state.key_list_store->ensure_key_list_fresh(*state.env->clock, *state.env->observer);
  auto next_tick = kz::base::Waker::Clock::now();  // the first tick comes at once
  (void)co_await send_authorization_challenge(state, signaling);
  for (;;) {
    StepResult result = co_await session_select(state, signaling, next_tick);
    if (result.end) co_return co_await end_session(state, signaling, result);
  }
}

}  // namespace kz::core
