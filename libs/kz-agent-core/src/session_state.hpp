// The session's record, its phases and the operations its steps share.
// Private to the library (its tests see it too).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kz/core/clock.hpp"
#include "kz/core/consent.hpp"
#include "kz/core/key_list_source.hpp"
#include "kz/core/session_env.hpp"
#include "kz/core/session_events.hpp"
#include "kz/core/session_signaling.hpp"
#include "kz/core/turn.hpp"
#include "kz/encode/encoded_frame.hpp"
#include "kz/encode/media_backend.hpp"
#include "kz/identity/authz.hpp"
#include "kz/identity/context.hpp"
#include "kz/input/input_sink.hpp"
#include "kz/base/channel.hpp"
#include "kz/pake/access_code.hpp"
#include "kz/pake/exchange.hpp"
#include "kz/proto/message.hpp"
#include "kz/transport/handle.hpp"

#include "kz/core/session.hpp"

namespace kz::core {



enum class SessionPhase : std::uint8_t {
  AwaitingPakeAuthz = 0,     // the authorization that admits the code exchange
  CodeExchange = 1,          // the operator's pake messages
  AwaitingSessionAuthz = 2,  // the session authorization
  ConsentPending = 3,        // the user's answer
  AwaitingOffer = 4,         // the operator's sdp_offer
  OfferAnswered = 5,         // the operator's session_context
  ContextVerified = 6,       // the transport's Connected
  Active = 7,                // media and input run
};


// What every step returns to the loop.
struct StepResult {
  bool end = false;
  kz::proto::SessionEndReason reason = kz::proto::SessionEndReason::EndedByAgent;
  bool by_agent = false;

  static constexpr StepResult Continue() noexcept { return {}; }
  static constexpr StepResult End(kz::proto::SessionEndReason r, bool agent) noexcept { return {true, r, agent}; }
  friend bool operator==(const StepResult&, const StepResult&) = default;
};



struct PendingChallenge {
  Bytes16 nonce_agent{};
  Instant sent_at{};
};

// The encoded claims of the agent's last signed session context.
struct OwnContext {
  kz::identity::Bytes payload;
  Bytes16 nonce_agent{};
};

// Shared between the session and its frame pump thread.
struct PumpFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> key_frame_request{true};  // the first unit fetched follows a key-frame request
};

inline constexpr std::size_t kPumpChannelCapacity = 4;
inline constexpr std::size_t kMaxPendingCandidates = 64;

// One session; owned by its task, touched by no other thread.
struct SessionState {
  // Identity.
  SessionId session_id{};
  std::string session_id_text;
  std::shared_ptr<const SessionEnv> env;
  std::shared_ptr<KeyListSource> key_list_store;

  // Phase and times.
  SessionPhase phase = SessionPhase::AwaitingSessionAuthz;
  Instant session_deadline{};
  std::optional<Instant> phase_deadline;
  std::optional<PendingChallenge> challenge;

  // Authorization.
  std::optional<kz::identity::SessionAuthz> authorization;
  Instant renew_by{};
  Instant renewal_start{};
  std::optional<Bytes16> last_authz_id;
  std::uint64_t max_operator_authz_epoch = 0;
  std::set<Bytes16> authz_ids_seen;
  kz::identity::ReplayCache context_nonces;

  // Code exchange.
  std::optional<CodeExchangeContext> code_context;
  std::optional<kz::identity::PakeAuthz> pake_authz;
  std::optional<kz::pake::AgentRun> pake_run;
  std::optional<Bytes32> pake_confirm;
  std::optional<Bytes32> pake_result_ref;

  // Permissions: the offered ones before consent, the granted ones afterwards.
  std::vector<std::string> granted_permissions;
  std::set<std::string> blocked_reported;

  // Negotiation.
  std::vector<std::string> pending_candidates;
  TurnSlot turn;
  std::optional<std::string> offer_sdp;
  std::optional<std::string> answer_sdp;
  std::optional<OwnContext> own_context;
  std::optional<kz::transport::TransportHandle> transport;
  std::optional<Bytes32> operator_fingerprint;

  // Consent.
  std::unique_ptr<ConsentStep> consent;

  // Media and input.
  std::shared_ptr<PumpFlags> pump;
  std::optional<kz::base::Receiver<kz::encode::EncodedFrame>> access_units;
  std::unique_ptr<kz::input::InputSink> input_sink;
  bool media_active = false;
  bool media_started_once = false;  // ends the session deadline for good
  bool media_paused = false;  // renew_by has passed; waiting for a renewal
  bool input_blocked = false;
};

SessionState new_session_state(std::shared_ptr<const SessionEnv> env, std::shared_ptr<KeyListSource> key_list_store,
                               const SessionId& session_id, std::optional<CodeExchangeContext> code_context);

// Runs a prepared session record to its end (session_task's body).
boost::asio::awaitable<SessionOutcome> run_session_state(SessionState state, SessionSignaling signaling);

// Small operations the steps share.
void emit_session_event(SessionState& state, SessionEvent event);
Instant session_now(const SessionState& state);
void stop_media(SessionState& state);
bool is_streaming_view(const SessionState& state);
void block_input(SessionState& state);
Bytes16 new_nonce16();
bool keys_equal_ct(const Bytes32& a, const Bytes32& b) noexcept;
bool operator_identity_equal(const kz::identity::SessionAuthz& a, const kz::identity::SessionAuthz& b);
// Raises the stored epoch marks to the authorization's; never lowers them.
[[nodiscard]]
std::expected<void, EpochError> persist_epoch_marks(SessionState& state, const kz::identity::SessionAuthz& authz);

}  // namespace kz::core
