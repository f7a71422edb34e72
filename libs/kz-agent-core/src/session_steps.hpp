// The session's steps: each handles one input on the session's record and
// tells the loop whether to go on. Visible to the library's tests.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session_state.hpp"

namespace kz::core {

using Awaitable = boost::asio::awaitable<StepResult>;

// Sends through the session's signalling side; failures are ignored by design.
// Callers pass a named message: GCC 12 mishandles temporaries inside co_await expressions.
boost::asio::awaitable<void> send_message(SessionState& state, SessionSignaling& sig, const kz::proto::Message& message);

std::optional<SessionId> message_session_id(const kz::proto::Message& message);
Awaitable handle_signal_message(SessionState& state, SessionSignaling& sig, const kz::proto::Message& message);
Awaitable send_authorization_challenge(SessionState& state, SessionSignaling& sig);
// Failure: a reason text, or none for a revocation.
[[nodiscard]] std::expected<void, std::optional<std::string_view>> check_session_authorization(
    SessionState& state, const kz::identity::SessionAuthz& authz, const Bytes16& challenge_nonce);
Awaitable fail_pake(SessionState& state, SessionSignaling& sig);

// Part of the other message steps.
Awaitable context_step(SessionState& state, SessionSignaling& sig, const kz::proto::SessionContext& message);
Awaitable candidate_step(SessionState& state, const kz::proto::IceCandidate& message);
Awaitable reauthorization_step(SessionState& state, SessionSignaling& sig, const kz::proto::ReauthorizationRequired& m);
Awaitable end_step(SessionState& state, const kz::proto::SessionEnd& message);

// Offer and answer.
Awaitable session_transport(SessionState& state, SessionSignaling& sig, const kz::proto::SdpOffer& offer);
boost::asio::awaitable<void> teardown_transport(SessionState& state);
boost::asio::awaitable<void> close_transport_session(kz::transport::TransportHandle& handle);
std::vector<kz::transport::IceServer> to_transport_ice_servers(const std::vector<kz::transport::IceServer>& configured,
                                                              const std::vector<TurnServer>& fetched);
std::vector<std::string> filter_turn_server_urls(const std::vector<std::string>& urls,
                                                 const std::optional<std::string>& username,
                                                 const std::optional<kz::base::SecretString>& credential);
[[nodiscard]] std::expected<kz::proto::Sdp, std::string_view> check_sdp_text(std::string text);
[[nodiscard]] std::expected<kz::proto::Candidate, std::string_view> check_candidate_text(std::string text);
[[nodiscard]] std::expected<void, std::string_view> check_base64url_len(std::span<const std::uint8_t> bytes);

// Media.
boost::asio::awaitable<void> start_session_media(SessionState& state);
void frame_pump(std::shared_ptr<PumpFlags> flags, std::unique_ptr<kz::encode::FrameSource> source,
                kz::base::Sender<kz::encode::EncodedFrame> sender);
void gate_input_message(SessionState& state, kz::transport::ChannelKind channel, std::span<const std::uint8_t> data);

// The loop's own steps.
Awaitable transport_event_step(SessionState& state, SessionSignaling& sig,
                               std::optional<kz::transport::TransportEvent>& event);
Awaitable video_step(SessionState& state, std::optional<kz::encode::EncodedFrame>& frame);
Awaitable consent_outcome_step(SessionState& state, SessionSignaling& sig, const ConsentOutcome& outcome);
Awaitable timer_step(SessionState& state, SessionSignaling& sig);
boost::asio::awaitable<SessionOutcome> end_session(SessionState& state, SessionSignaling& sig, StepResult end);

// The signalling branch as the loop sees it: a message to handle, or the end.
struct SignalInput {
  std::optional<kz::proto::Message> message;  // none: Connected/Disconnected, go on
  bool stopped = false;                       // Stopped, end of stream, or an end command without a session
};
// Turns an end command into what the branch yields.
boost::asio::awaitable<SignalInput> on_end_command(SessionSignaling& sig, EndCommand command);
SignalInput on_signaling_event(SessionSignaling& sig, std::optional<kz::net::SignalingEvent> event);

// Fixed texts.
namespace why {
inline constexpr std::string_view kNoChallenge = "sem authorization_challenge pendente";
inline constexpr std::string_view kChallengeWindow = "fora da janela de 120 s do desafio";
inline constexpr std::string_view kBadSignature = "assinatura/audiência inválida";
inline constexpr std::string_view kKidUnknown = "kid fora da lista ativa";
inline constexpr std::string_view kListExpired = "lista de chaves vencida";
inline constexpr std::string_view kPakeAuthzMalformed = "wz-pake-authz malformada ou fora do CDDL";
inline constexpr std::string_view kAuthzMalformed = "autorização malformada ou fora do CDDL";
inline constexpr std::string_view kNoNimbrel = "sessão sem Nimbrel";
inline constexpr std::string_view kSessionIdDiffers = "session_id diverge";
inline constexpr std::string_view kNonceDiffers = "nonce_agent diverge do desafio pendente";
inline constexpr std::string_view kAgentDiffers = "public_id/agent_pk divergem dos do agente";
inline constexpr std::string_view kAuthzIdRepeated = "authz_id repetido";
inline constexpr std::string_view kPakeBinding = "vínculo do PAKE inválido";
inline constexpr std::string_view kEpochPersist = "falha ao persistir marcas de epoch";
inline constexpr std::string_view kRenewPeriodic = "renovação periódica (renew_by)";
inline constexpr std::string_view kRenewByPassed = "renew_by vencido";
inline constexpr std::string_view kContextMalformed = "contexto malformado";
inline constexpr std::string_view kOperatorPkInvalid = "operator_pk inválida";
inline constexpr std::string_view kContextUnverified = "contexto do operador não verifica";
inline constexpr std::string_view kPayloadDiffers = "payload do operador difere do assinado pelo agente";
}  // namespace why

}  // namespace kz::core
