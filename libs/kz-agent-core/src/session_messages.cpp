#include <boost/asio/this_coro.hpp>

#include "kz/base/try.hpp"
#include "kz/identity/cose.hpp"
#include "kz/pake/result.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core {

namespace asio = boost::asio;
namespace proto = kz::proto;
namespace identity = kz::identity;
using proto::SessionEndReason;

namespace {

StepResult invalid() { return StepResult::End(SessionEndReason::AuthorizationInvalid, true); }

StepResult reject(SessionState& state, std::string_view text) {
  emit_session_event(state, SessionEvent::AuthorizationRejected{state.session_id_text, std::string(text)});
  return invalid();
}

std::string_view verify_failure_text(const identity::AuthzError& error, bool pake) {
  switch (error.kind()) {
    case identity::AuthzError::Kind::BadSignature: return why::kBadSignature;
    case identity::AuthzError::Kind::KidUnknown: return why::kKidUnknown;
    case identity::AuthzError::Kind::ListExpired: return why::kListExpired;
    default: return pake ? why::kPakeAuthzMalformed : why::kAuthzMalformed;
  }
}

// Verification against the list in force, with one refresh when the token
// names a key that the list lacks (or there is no list at all).
template <typename Verify>
asio::awaitable<decltype(std::declval<Verify>()(std::declval<const identity::AuthzKeyList&>()))> verify_with_refresh(
    SessionState& state, std::span<const std::uint8_t> cose, Verify verify) {
  using Result = decltype(verify(std::declval<const identity::AuthzKeyList&>()));
  const auto& env = *state.env;
  auto list = state.key_list_store->current_key_list(*env.clock);
  Result result = list ? verify(*list) : Result(std::unexpected(identity::AuthzError::kid_unknown()));
  if (!list || (!result && result.error().kind() == identity::AuthzError::Kind::KidUnknown)) {
    auto kid = identity::peek_kid(cose);
    if (!list || !kid || identity::key_list_lacks_kid(*list, *kid)) {
      if (co_await state.key_list_store->refresh_key_list(*env.clock, *env.observer, false)) {
        if (auto fresh = state.key_list_store->current_key_list(*env.clock)) result = verify(*fresh);
      }
    }
  }
  co_return result;
}

Awaitable pake_admission(SessionState& state, const proto::Authorization& message, const PendingChallenge& challenge) {
  const auto& env = *state.env;
  auto now_unix = env.clock->unix_seconds();
  auto verified = co_await verify_with_refresh(state, message.cose_sign1, [&](const identity::AuthzKeyList& list) {
    return identity::verify_pake_authz(message.cose_sign1, list, env.settings.audience, now_unix);
  });
  if (!verified) co_return reject(state, verify_failure_text(verified.error(), true));
  const identity::PakeAuthz& token = *verified;

  if (!state.code_context) co_return reject(state, why::kNoNimbrel);
  if (token.session_id != state.session_id) co_return reject(state, why::kSessionIdDiffers);
  if (token.nonce_agent != challenge.nonce_agent) co_return reject(state, why::kNonceDiffers);
  const auto& ctx = *state.code_context;
  if (token.public_id != ctx.public_id || token.agent_pk != ctx.agent_key->public_key())
    co_return reject(state, why::kAgentDiffers);
  if (state.authz_ids_seen.contains(token.authz_id)) co_return reject(state, why::kAuthzIdRepeated);
  kz::pake::PakeBinding binding{ctx.public_id,       env.settings.audience, state.session_id,
                                token.nonce_agent,   token.operator_pk,     ctx.agent_key->public_key()};
  auto run = kz::pake::new_agent_pake(std::move(binding));
  if (!run) co_return reject(state, why::kPakeBinding);

  state.authz_ids_seen.insert(token.authz_id);
  state.pake_authz = token;
  state.pake_run = std::move(*run);
  emit_session_event(state, SessionEvent::PakeAuthorized{state.session_id_text});
  state.phase = SessionPhase::CodeExchange;
  state.phase_deadline =
      session_now(state) + std::min(env.settings.negotiation_deadline, env.settings.code_exchange_deadline_cap);
  co_return StepResult::Continue();
}

bool has_permission(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

Awaitable session_admission(SessionState& state, SessionSignaling& sig, const proto::Authorization& message,
                            const PendingChallenge& challenge) {
  const auto& env = *state.env;
  const auto& settings = env.settings;
  auto now_unix = env.clock->unix_seconds();
  auto verified = co_await verify_with_refresh(state, message.cose_sign1, [&](const identity::AuthzKeyList& list) {
    return identity::verify_session_authz(message.cose_sign1, list, settings.audience, now_unix);
  });
  if (!verified) co_return reject(state, verify_failure_text(verified.error(), false));
  identity::SessionAuthz token = std::move(*verified);

  if (auto checked = check_session_authorization(state, token, challenge.nonce_agent); !checked) {
    if (checked.error()) co_return reject(state, *checked.error());
    (void)persist_epoch_marks(state, token);
    emit_session_event(state, SessionEvent::Revoked{state.session_id_text});
    co_return StepResult::End(SessionEndReason::Revoked, true);
  }
  if (!state.code_context && !persist_epoch_marks(state, token)) co_return reject(state, why::kEpochPersist);

  spawn_turn_fetch(state.turn, co_await asio::this_coro::executor, state.session_id, message.cose_sign1);

  state.authz_ids_seen.insert(token.authz_id);
  state.last_authz_id = token.authz_id;
  state.max_operator_authz_epoch = std::max(state.max_operator_authz_epoch, token.operator_authz_epoch);

  // Renewal times: the token's Unix times give only the span.
  Instant now = session_now(state);
  const bool unattended = token.access_type == identity::AccessType::Unattended;
  std::uint64_t token_span = token.renew_by > token.iat ? token.renew_by - token.iat : 0;
  std::uint64_t span_secs = std::min(authorization_span_bound(settings.policy, unattended), token_span);
  Duration span = std::chrono::seconds(span_secs);
  Duration lead{0};
  Instant renew_by = now + span;
  if (!state.code_context) {
    lead = std::min(span / 4, settings.renewal_lead_cap);
  } else if (state.authorization) {
    renew_by = std::min(renew_by, state.renew_by);
  }
  state.renew_by = renew_by;
  state.renewal_start = renew_by - Instant{} >= lead ? renew_by - lead : Instant{};

  auto permissions = filter_permissions(settings.policy, token.permissions_max);
  emit_session_event(state, SessionEvent::AuthorizationAccepted{state.session_id_text, state.media_active});
  state.authorization = std::move(token);
  const auto& authz = *state.authorization;

  if (state.media_active) {
    std::erase_if(state.granted_permissions, [&](const std::string& p) { return !has_permission(permissions, p); });
    state.phase = SessionPhase::AwaitingOffer;
    state.phase_deadline = now + settings.negotiation_deadline;
  } else if (!state.code_context && unattended && settings.policy.auto_accept_unattended) {
    state.granted_permissions = permissions;
    state.phase = SessionPhase::AwaitingOffer;
    state.phase_deadline = now + settings.negotiation_deadline;
  } else {
    emit_session_event(state, SessionEvent::ConsentShown{state.session_id_text});
    state.granted_permissions = permissions;
    ConsentRequest request{authz.operator_info.display.name, authz.operator_info.display.email,
                           authz.operator_info.display.company, permissions, state.session_id, unattended};
    state.consent =
        std::make_unique<ConsentStep>(std::move(request), consent_timeout(settings.policy), env.consent_prompt,
                                      env.threads);
    state.phase = SessionPhase::ConsentPending;
    state.phase_deadline.reset();
  }
  (void)sig;
  co_return StepResult::Continue();
}

Awaitable authorization_step(SessionState& state, SessionSignaling& sig, const proto::Authorization& message) {
  if (state.phase == SessionPhase::CodeExchange) co_return StepResult::Continue();
  std::optional<PendingChallenge> challenge = std::exchange(state.challenge, std::nullopt);
  if (!challenge) {
    emit_session_event(state, SessionEvent::AuthorizationIgnored{state.session_id_text, std::string(why::kNoChallenge)});
    co_return StepResult::Continue();
  }
  if (session_now(state) - challenge->sent_at > state.env->settings.challenge_lifetime)
    co_return reject(state, why::kChallengeWindow);
  if (state.phase == SessionPhase::AwaitingPakeAuthz) co_return co_await pake_admission(state, message, *challenge);
  co_return co_await session_admission(state, sig, message, *challenge);
}

Awaitable pake_step(SessionState& state, SessionSignaling& sig, const proto::Pake& message) {
  if (state.phase != SessionPhase::CodeExchange) {
    session_log()->debug("pake fora de hora: ignorado");
    co_return StepResult::Continue();
  }
  if (!state.code_context) co_return StepResult::Continue();
  if (!state.pake_run) co_return co_await fail_pake(state, sig);

  std::expected<kz::pake::AgentStep, kz::pake::PakeError> step = std::unexpected(kz::pake::PakeError::Failed);
  {
    auto& shared = *state.code_context->code;
    std::lock_guard lock(shared.mutex);
    step = kz::pake::agent_pake_step(*state.pake_run, shared.code, message);
  }
  if (!step) co_return co_await fail_pake(state, sig);
  if (auto* reply = std::get_if<proto::Pake>(&*step)) {
    proto::Message m = std::move(*reply);
    co_await send_message(state, sig, m);
    co_return StepResult::Continue();
  }
  auto& outcome = std::get<kz::pake::PakeOutcome>(*step);
  state.pake_run.reset();
  auto signed_result = kz::pake::sign_pake_result(outcome, *state.code_context->agent_key);
  if (!signed_result) co_return co_await fail_pake(state, sig);
  state.pake_confirm = outcome.pake_confirm;
  state.pake_result_ref = signed_result->digest;
  proto::Message result = proto::PakeResult{state.session_id, std::move(signed_result->cose_sign1)};
  co_await send_message(state, sig, result);
  emit_session_event(state, SessionEvent::PakeSucceeded{state.session_id_text});
  state.phase = SessionPhase::AwaitingSessionAuthz;
  state.phase_deadline.reset();
  co_return co_await send_authorization_challenge(state, sig);
}

}  // namespace

std::optional<SessionId> message_session_id(const proto::Message& message) {
  return std::visit(
      [](const auto& m) -> std::optional<SessionId> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::ErrorMessage>) {
          return m.session_id;
        } else if constexpr (requires { m.session_id; }) {
          return m.session_id;
        } else {
          return std::nullopt;
        }
      },
      message);
}

Awaitable handle_signal_message(SessionState& state, SessionSignaling& sig, const proto::Message& message) {
  auto id = message_session_id(message);
  if (id && *id == state.session_id) {
    if (const auto* m = std::get_if<proto::Authorization>(&message)) co_return co_await authorization_step(state, sig, *m);
    if (const auto* m = std::get_if<proto::Pake>(&message)) co_return co_await pake_step(state, sig, *m);
    if (const auto* m = std::get_if<proto::SdpOffer>(&message)) co_return co_await session_transport(state, sig, *m);
    if (const auto* m = std::get_if<proto::SessionContext>(&message)) co_return co_await context_step(state, sig, *m);
    if (const auto* m = std::get_if<proto::IceCandidate>(&message)) co_return co_await candidate_step(state, *m);
    if (const auto* m = std::get_if<proto::ReauthorizationRequired>(&message))
      co_return co_await reauthorization_step(state, sig, *m);
    if (const auto* m = std::get_if<proto::SessionEnd>(&message)) co_return co_await end_step(state, *m);
    co_return StepResult::Continue();
  }
  if (const auto* request = std::get_if<proto::SessionRequest>(&message)) {
    // A second operator cannot start a session while this one runs.
    proto::Message end = proto::SessionEnd{request->session_id, SessionEndReason::EndedByAgent};
    co_await send_message(state, sig, end);
  }
  co_return StepResult::Continue();
}

Awaitable send_authorization_challenge(SessionState& state, SessionSignaling& sig) {
  auto nonce = new_nonce16();
  state.challenge = PendingChallenge{nonce, session_now(state)};
  proto::Message challenge = proto::AuthorizationChallenge{state.session_id, nonce};
  co_await send_message(state, sig, challenge);
  co_return StepResult::Continue();
}

namespace {

// A refusal with its reason; nothing (an unexpected without a text) only for
// a renewal that must wait for a fresher device epoch.
using AuthzCheck = std::expected<void, std::optional<std::string_view>>;

AuthzCheck refuse(std::string_view text) { return std::unexpected(std::optional<std::string_view>(text)); }

// What ties the token to this session and this challenge, whatever its scope.
AuthzCheck check_binding(const SessionState& state, const identity::SessionAuthz& authz,
                         const Bytes16& challenge_nonce) {
  if (authz.session_id != state.session_id) return refuse(why::kSessionIdDiffers);
  if (authz.nonce_agent != challenge_nonce) return refuse(why::kNonceDiffers);
  if (state.authz_ids_seen.contains(authz.authz_id)) return refuse(why::kAuthzIdRepeated);
  return {};
}

// The operator's epoch and the protocol terms, whatever the scope.
AuthzCheck check_terms(const SessionState& state, const identity::SessionAuthz& authz) {
  if (authz.operator_authz_epoch < state.max_operator_authz_epoch)
    return refuse("operator_authz_epoch abaixo da marca");
  if (authz.proto_ver_min >= 2) return refuse("proto_ver_min acima do suportado");
  if (std::ranges::find(authz.offered_methods, authz.min_auth_method) == authz.offered_methods.end())
    return refuse("min_auth_method fora de offered_methods");
  return {};
}

// A first token may name only the session's last authorization as its
// predecessor.
AuthzCheck check_first_predecessor(const SessionState& state, const identity::SessionAuthz& authz) {
  if (authz.prev_authz_id && (!state.last_authz_id || *authz.prev_authz_id != *state.last_authz_id))
    return refuse("prev_authz_id sem autorização anterior");
  return {};
}

// A code session: the device is this agent's support ID and key, and the
// token follows the code exchange's authorization.
AuthzCheck check_nimbrel_device(const SessionState& state, const identity::SessionAuthz& authz) {
  const auto& ctx = *state.code_context;
  const auto* device = std::get_if<identity::NimbrelDevice>(&authz.device);
  if (!device) return refuse("dispositivo não é Nimbrel");
  if (device->public_id != ctx.public_id || device->agent_pk != ctx.agent_key->public_key())
    return refuse(why::kAgentDiffers);
  if (!state.pake_authz || !state.pake_result_ref) return refuse("session-authz antes do PAKE concluído");
  if (!authz.pake_result_ref || !keys_equal_ct(*authz.pake_result_ref, *state.pake_result_ref))
    return refuse("pake_result_ref diverge do pake_result enviado");
  if (authz.tenant_id != state.pake_authz->responsible_tenant_id)
    return refuse("contratante responsável diverge da wz-pake-authz");
  if (authz.operator_info.operator_id != state.pake_authz->operator_id ||
      authz.operator_info.operator_pk != state.pake_authz->operator_pk)
    return refuse("operador diverge da wz-pake-authz");
  return {};
}

AuthzCheck check_nimbrel_renewal(const SessionState& state, const identity::SessionAuthz& authz) {
  if (!authz.prev_authz_id || *authz.prev_authz_id != state.authorization->authz_id)
    return refuse("revalidação sem prev_authz_id da vigente");
  if (!operator_identity_equal(authz, *state.authorization)) return refuse("operador diverge na revalidação");
  return {};
}

// An unattended session: the device is this machine's enrolled identity, at
// or above the epochs accepted so far.
AuthzCheck check_stavel_device(const SessionState& state, const identity::SessionAuthz& authz,
                               const identity::StavelDevice& device) {
  const auto& device_identity = *state.env->device;
  if (device.device_id != device_identity.device_id) return refuse("device_id diverge");
  if (device.device_kid != identity::key_fingerprint(device_identity.key.public_key()))
    return refuse("device_kid diverge");
  if (authz.tenant_id != device_identity.tenant_id) return refuse("tenant diverge");
  EpochMarks marks = state.env->epoch_store->get();
  if (device.device_epoch < marks.device_epoch) return refuse("device_epoch abaixo da marca");
  if (authz.tenant_epoch < marks.tenant_epoch) return refuse("tenant_epoch abaixo da marca");
  return {};
}

AuthzCheck check_stavel_renewal(const SessionState& state, const identity::SessionAuthz& authz,
                                const identity::StavelDevice& device) {
  const auto& current = *state.authorization;
  if (!authz.prev_authz_id || *authz.prev_authz_id != current.authz_id)
    return refuse("renovação sem prev_authz_id da vigente");
  if (authz.operator_info.operator_id != current.operator_info.operator_id ||
      authz.operator_info.operator_pk != current.operator_info.operator_pk)
    return refuse("operador diverge na renovação");
  if (authz.access_type != current.access_type) return refuse("access_type diverge na renovação");
  const auto* current_device = std::get_if<identity::StavelDevice>(&current.device);
  if (current_device && device.device_epoch > current_device->device_epoch) return std::unexpected(std::nullopt);
  return {};
}

}  // namespace

std::expected<void, std::optional<std::string_view>> check_session_authorization(
    SessionState& state, const identity::SessionAuthz& authz, const Bytes16& challenge_nonce) {
  const bool renewal = state.authorization && state.media_active;
  if (state.code_context) {
    if (authz.scope != identity::Scope::Nimbrel || authz.access_type != identity::AccessType::Nimbrel)
      return refuse("escopo diferente de nimbrel");
    KZ_TRY(check_binding(state, authz, challenge_nonce));
    KZ_TRY(check_nimbrel_device(state, authz));
    KZ_TRY(check_terms(state, authz));
    return renewal ? check_nimbrel_renewal(state, authz) : check_first_predecessor(state, authz);
  }
  if (authz.scope != identity::Scope::Stavel) return refuse("escopo diferente de stavel");
  KZ_TRY(check_binding(state, authz, challenge_nonce));
  const auto* device = std::get_if<identity::StavelDevice>(&authz.device);
  if (!device) return refuse("dispositivo não é Stavel");
  KZ_TRY(check_stavel_device(state, authz, *device));
  KZ_TRY(check_terms(state, authz));
  return renewal ? check_stavel_renewal(state, authz, *device) : check_first_predecessor(state, authz);
}

Awaitable fail_pake(SessionState& state, SessionSignaling& sig) {
  bool code_locked = false;
  if (state.code_context) {
    auto& shared = *state.code_context->code;
    std::lock_guard lock(shared.mutex);
    if (auto run = std::exchange(state.pake_run, std::nullopt)) kz::pake::abort_agent_pake(*run, shared.code);
    code_locked = !shared.code.code_usable();
  }
  proto::Message failed = proto::PakeFailed{state.session_id};
  co_await send_message(state, sig, failed);
  emit_session_event(state, SessionEvent::PakeFailed{state.session_id_text, code_locked});
  co_return invalid();
}

}  // namespace kz::core
