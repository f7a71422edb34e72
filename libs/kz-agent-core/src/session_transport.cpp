#include <boost/asio/this_coro.hpp>

#include "kz/identity/cose.hpp"
#include "kz/pake/binding.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/transport/ice_server.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core {

namespace asio = boost::asio;
namespace proto = kz::proto;
namespace identity = kz::identity;
using proto::SessionEndReason;

namespace {

StepResult negotiation_failed() { return StepResult::End(SessionEndReason::NegotiationFailed, true); }
StepResult authorization_invalid() { return StepResult::End(SessionEndReason::AuthorizationInvalid, true); }

StepResult context_rejected(SessionState& state, std::string_view text) {
  emit_session_event(state, SessionEvent::ContextRejected{state.session_id_text, std::string(text)});
  return authorization_invalid();
}

StepResult fingerprint_mismatch(SessionState& state) {
  emit_session_event(state, SessionEvent::FingerprintMismatch{state.session_id_text});
  return negotiation_failed();
}

// The agent's own claims over the negotiated offer and answer.
identity::ContextRecord build_own_claims(const SessionState& state, const identity::SessionAuthz& authz,
                                         const Bytes16& nonce_agent, const Bytes16& nonce_operator,
                                         const Bytes32& operator_sdp_fingerprint) {
  identity::ContextRecord claims;
  claims.proto_ver = 1;
  claims.session_id = state.session_id;
  claims.iat = state.env->clock->unix_seconds();
  claims.exp = claims.iat + identity::kContextMaxLifetime;
  claims.nonce_agent = nonce_agent;
  claims.nonce_operator = nonce_operator;
  claims.agent_pk =
      state.code_context ? state.code_context->agent_key->public_key() : state.env->device->key.public_key();
  claims.operator_pk = authz.operator_info.operator_pk;
  claims.controlled_fingerprint = identity::dtls_fingerprint(state.transport->local_fingerprint().bytes);
  claims.controller_fingerprint = identity::dtls_fingerprint(operator_sdp_fingerprint);
  claims.permissions = state.granted_permissions;
  claims.auth_method = authz.min_auth_method;
  claims.offered_methods = authz.offered_methods;
  claims.authz_digest = authz.token_digest;
  if (state.code_context) {
    identity::NimbrelContext part;
    part.operator_display = authz.operator_info.display;
    part.accepted_permissions = state.granted_permissions;
    part.responsible_tenant_id = authz.tenant_id;
    part.operator_id = authz.operator_info.operator_id;
    part.attendance_digest = kz::pake::attendance_digest(identity::as_bytes(state.code_context->public_id));
    part.pake_confirm = *state.pake_confirm;
    claims.scope_part = std::move(part);
  } else {
    identity::StavelContext part;
    part.tenant_id = authz.tenant_id;
    part.device_id = state.env->device->device_id;
    part.operator_id = authz.operator_info.operator_id;
    part.carried_number = authz.carried_number;
    part.unattended = authz.access_type == identity::AccessType::Unattended;
    claims.scope_part = part;
  }
  claims.transcript = identity::transcript_from_context(claims, *state.offer_sdp, *state.answer_sdp);
  return claims;
}

}  // namespace

Awaitable context_step(SessionState& state, SessionSignaling& sig, const proto::SessionContext& message) {
  (void)sig;
  if (state.phase != SessionPhase::OfferAnswered || message.role != proto::Role::Operator) {
    session_log()->debug("session_context fora de hora ou de papel errado: ignorado");
    co_return StepResult::Continue();
  }
  if (!state.authorization || !state.own_context || !state.offer_sdp || !state.answer_sdp)
    co_return negotiation_failed();
  auto signed_context = identity::parse_signed_context(message.cose_sign1);
  if (!signed_context) co_return context_rejected(state, why::kContextMalformed);
  const auto& authz = *state.authorization;
  const auto& operator_pk = authz.operator_info.operator_pk;
  if (!identity::is_valid_public_key(operator_pk)) co_return context_rejected(state, why::kOperatorPkInvalid);

  identity::ContextPolicy policy;
  policy.offered_methods = authz.offered_methods;
  policy.method_rank = authz.offered_methods;
  policy.min_auth_method = authz.min_auth_method;
  policy.min_format_version = 1;
  policy.proto_ver_min = std::max<std::uint64_t>(authz.proto_ver_min, 1);

  identity::ExpectedContext expected;
  if (state.code_context) {
    if (!state.pake_confirm) co_return negotiation_failed();
    expected.identity = identity::ExpectedNimbrel{authz.operator_info.display, authz.tenant_id,
                                                  authz.operator_info.operator_id, *state.pake_confirm};
  } else {
    expected.identity =
        identity::ExpectedStavel{authz.tenant_id, state.env->device->device_id, authz.operator_info.operator_id};
  }
  expected.first_text = *state.offer_sdp;
  expected.second_text = *state.answer_sdp;
  expected.own_nonce = state.own_context->nonce_agent;
  expected.session_id = state.session_id;

  auto verified = identity::verify_operator_context(*signed_context, identity::Role::Operator, operator_pk,
                                                    state.env->clock->unix_seconds(), policy, expected,
                                                    state.context_nonces);
  if (!verified) co_return context_rejected(state, why::kContextUnverified);
  if (!state.transport) co_return negotiation_failed();

  if (verified->controlled_fingerprint != identity::dtls_fingerprint(state.transport->local_fingerprint().bytes))
    co_return fingerprint_mismatch(state);
  const auto& theirs = verified->controller_fingerprint;
  if (theirs.alg != "sha-256" || theirs.value.size() != 32) co_return fingerprint_mismatch(state);
  Bytes32 operator_fingerprint{};
  std::copy(theirs.value.begin(), theirs.value.end(), operator_fingerprint.begin());

  if (!state.operator_fingerprint) {
    auto bound = co_await state.transport->bind_remote_fingerprint(operator_fingerprint);
    if (!bound) {
      if (bound.error().is<kz::transport::TransportError::FingerprintMismatch>())
        co_return fingerprint_mismatch(state);
      co_return negotiation_failed();
    }
    state.operator_fingerprint = operator_fingerprint;
  } else if (*state.operator_fingerprint != operator_fingerprint) {
    co_return fingerprint_mismatch(state);
  }

  if (signed_context->payload != state.own_context->payload) co_return context_rejected(state, why::kPayloadDiffers);
  session_log()->debug("contexto do operador verificado sessao={}", state.session_id_text);

  if (state.media_active) {
    co_await start_session_media(state);
  } else {
    state.phase = SessionPhase::ContextVerified;
    state.phase_deadline = session_now(state) + state.env->settings.negotiation_deadline;
  }
  co_return StepResult::Continue();
}

Awaitable candidate_step(SessionState& state, const proto::IceCandidate& message) {
  const std::string& text = message.candidate.text();
  if (text.empty()) co_return StepResult::Continue();
  if (state.transport) {
    (void)co_await state.transport->add_remote_candidate(text);
  } else if (state.pending_candidates.size() < kMaxPendingCandidates) {
    state.pending_candidates.push_back(text);
  }
  co_return StepResult::Continue();
}

Awaitable reauthorization_step(SessionState& state, SessionSignaling& sig, const proto::ReauthorizationRequired& m) {
  if (state.phase == SessionPhase::AwaitingPakeAuthz || state.phase == SessionPhase::CodeExchange)
    co_return co_await fail_pake(state, sig);
  emit_session_event(state,
                     SessionEvent::ReauthorizationRequested{state.session_id_text, std::string(proto::to_string(m.reason))});
  if (!state.media_active) {
    state.consent.reset();
    co_await teardown_transport(state);
    state.authorization.reset();
    state.granted_permissions.clear();
  } else if (m.reason == proto::ReauthorizationReason::PermissionsChanged) {
    block_input(state);
  }
  state.phase = SessionPhase::AwaitingSessionAuthz;
  state.phase_deadline.reset();
  co_return co_await send_authorization_challenge(state, sig);
}

Awaitable end_step(SessionState& state, const proto::SessionEnd& message) {
  if (message.reason == SessionEndReason::Revoked) emit_session_event(state, SessionEvent::Revoked{state.session_id_text});
  co_return StepResult::End(message.reason, false);
}

std::vector<std::string> filter_turn_server_urls(const std::vector<std::string>& urls,
                                                 const std::optional<std::string>& username,
                                                 const std::optional<kz::base::SecretString>& credential) {
  std::vector<std::string> kept;
  for (const auto& url : urls) {
    if (!kz::transport::is_valid_ice_server_url(url)) continue;
    if (url.starts_with("turn:") && !(username && credential)) continue;
    kept.push_back(url);
  }
  return kept;
}

std::vector<kz::transport::IceServer> to_transport_ice_servers(const std::vector<kz::transport::IceServer>& configured,
                                                              const std::vector<TurnServer>& fetched) {
  std::vector<kz::transport::IceServer> out(configured.begin(), configured.end());
  for (const auto& server : fetched) {
    auto urls = filter_turn_server_urls(server.urls, server.username, server.credential);
    if (urls.empty()) continue;
    std::optional<kz::base::SecretString> credential;
    if (server.credential) credential = server.credential->clone();
    out.emplace_back(std::move(urls), server.username, std::move(credential));
  }
  return out;
}

std::expected<proto::Sdp, std::string_view> check_sdp_text(std::string text) {
  auto sdp = proto::Sdp::make(std::move(text));
  if (!sdp) return std::unexpected(sdp.error().display());
  return std::move(*sdp);
}

std::expected<proto::Candidate, std::string_view> check_candidate_text(std::string text) {
  auto candidate = proto::Candidate::make(std::move(text));
  if (!candidate) return std::unexpected(candidate.error().display());
  return std::move(*candidate);
}

std::expected<void, std::string_view> check_base64url_len(std::span<const std::uint8_t> bytes) {
  const std::size_t chars = proto::base64url_encoded_len(bytes.size());
  if (chars < 2 || chars > 8'192) return std::unexpected(proto::kBase64RangeError.display());
  return {};
}

asio::awaitable<void> close_transport_session(kz::transport::TransportHandle& handle) {
  (void)co_await handle.close();
}

asio::awaitable<void> teardown_transport(SessionState& state) {
  stop_media(state);
  if (state.input_sink) state.input_sink->release_all();
  if (auto transport = std::exchange(state.transport, std::nullopt)) co_await close_transport_session(*transport);
  state.offer_sdp.reset();
  state.answer_sdp.reset();
  state.own_context.reset();
  state.media_active = false;
  state.operator_fingerprint.reset();
}

Awaitable session_transport(SessionState& state, SessionSignaling& sig, const proto::SdpOffer& offer) {
  if (state.phase != SessionPhase::AwaitingOffer) {
    session_log()->debug("sdp_offer fora de hora: ignorada");
    co_return StepResult::Continue();
  }
  const auto& env = *state.env;
  const auto& settings = env.settings;
  const std::string& sdp = offer.sdp.text();

  const bool reuse = state.media_active && state.offer_sdp && *state.offer_sdp == sdp;
  if (!reuse) {
    co_await teardown_transport(state);

    if (state.turn.fetch) {
      auto fetch = std::move(state.turn.fetch);
      if (co_await wait_task_for(fetch->task(), settings.turn_wait)) {
        if (auto result = fetch->take_result()) store_turn_credentials(state.turn, std::move(*result));
      } else {
        session_log()->warn("F7: credenciais TURN não chegaram a tempo; seguindo sem relay");
        state.turn.fetch = std::move(fetch);
      }
    }
    std::vector<TurnServer> fetched;
    if (state.turn.credentials && env.clock->unix_seconds() < state.turn.credentials->expires_at)
      fetched = state.turn.credentials->servers;

    kz::transport::TransportConfig config;
    config.local_ips = settings.local_addresses;
    config.ice_servers = to_transport_ice_servers(settings.ice_servers, fetched);
    config.relay_only = settings.force_relay;
    config.offer_video = kz::transport::OfferVideoDirection::SendOnly;
    if (!env.transport) {
      session_log()->warn("transporte recusado erro=transporte indisponível");
      co_return negotiation_failed();
    }
    auto started = env.transport->start_transport(co_await asio::this_coro::executor, std::move(config));
    if (!started) {
      session_log()->warn("transporte recusado erro={}", started.error().display());
      co_return negotiation_failed();
    }
    auto answer = co_await started->accept_offer(sdp);
    if (!answer) co_return negotiation_failed();  // dropping the handle closes it
    for (auto& candidate : std::exchange(state.pending_candidates, {}))
      (void)co_await started->add_remote_candidate(candidate);
    state.transport.emplace(std::move(*started));
    state.offer_sdp = sdp;
    state.answer_sdp = std::move(*answer);
  }

  if (!state.transport) co_return negotiation_failed();
  auto announced = co_await state.transport->sdp_fingerprint();
  if (!announced || !*announced) co_return negotiation_failed();
  if (!state.authorization) co_return negotiation_failed();
  if (state.code_context && !state.pake_confirm) co_return negotiation_failed();

  Bytes16 nonce_agent = new_nonce16();
  auto claims = build_own_claims(state, *state.authorization, nonce_agent, offer.nonce_operator, **announced);
  const identity::SigningKey& key =
      state.code_context ? *state.code_context->agent_key : state.env->device->key;
  auto signed_context = identity::sign_session_context(claims, identity::Role::Agent, key);
  if (!signed_context) co_return negotiation_failed();
  auto answer_sdp = check_sdp_text(*state.answer_sdp);
  if (!answer_sdp) co_return negotiation_failed();
  auto context_bytes = identity::signed_context_bytes(*signed_context);
  if (!check_base64url_len(context_bytes)) co_return negotiation_failed();
  state.own_context = OwnContext{signed_context->payload, nonce_agent};

  proto::Message answer_message = proto::SdpAnswer{state.session_id, std::move(*answer_sdp), nonce_agent};
  proto::Message context_message = proto::SessionContext{state.session_id, proto::Role::Agent, std::move(context_bytes)};
  co_await send_message(state, sig, answer_message);
  co_await send_message(state, sig, context_message);
  state.phase = SessionPhase::OfferAnswered;
  state.phase_deadline = session_now(state) + settings.negotiation_deadline;
  co_return StepResult::Continue();
}

}  // namespace kz::core
