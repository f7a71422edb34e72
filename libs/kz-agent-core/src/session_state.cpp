#include <sodium.h>

#include "session_state.hpp"
#include "kz/proto/base64url.hpp"
#include "session_steps.hpp"

namespace kz::core {

SessionState new_session_state(std::shared_ptr<const SessionEnv> env, std::shared_ptr<KeyListSource> key_list_store,
                               const SessionId& session_id, std::optional<CodeExchangeContext> code_context) {
  SessionState state;
  Instant now = env->clock->instant_now();
  state.turn.client = env->settings.turn_client;
  state.session_id = session_id;
  state.session_id_text = kz::proto::encode_base64url(session_id);
  state.session_deadline = now + env->settings.session_deadline;
  state.phase = code_context ? SessionPhase::AwaitingPakeAuthz : SessionPhase::AwaitingSessionAuthz;
  state.code_context = std::move(code_context);
  state.env = std::move(env);
  state.key_list_store = std::move(key_list_store);
  return state;
}

void emit_session_event(SessionState& state, SessionEvent event) {
  if (state.env->observer) state.env->observer->on_event(std::move(event));
}

Instant session_now(const SessionState& state) { return state.env->clock->instant_now(); }

void stop_media(SessionState& state) {
  if (state.pump) state.pump->stop.store(true);
  state.pump.reset();
  state.access_units.reset();
}

bool is_streaming_view(const SessionState& state) {
  return state.media_active && !state.media_paused &&
         std::ranges::find(state.granted_permissions, "view") != state.granted_permissions.end();
}

void block_input(SessionState& state) {
  state.input_blocked = true;
  if (state.input_sink) state.input_sink->release_all();
}

Bytes16 new_nonce16() {
  Bytes16 nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

bool keys_equal_ct(const Bytes32& a, const Bytes32& b) noexcept {
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

bool operator_identity_equal(const kz::identity::SessionAuthz& a, const kz::identity::SessionAuthz& b) {
  return a.operator_info.display == b.operator_info.display;
}

std::expected<void, EpochError> persist_epoch_marks(SessionState& state, const kz::identity::SessionAuthz& authz) {
  auto& store = *state.env->epoch_store;
  EpochMarks marks = store.get();
  if (const auto* device = std::get_if<kz::identity::StavelDevice>(&authz.device))
    marks.device_epoch = std::max(marks.device_epoch, device->device_epoch);
  marks.tenant_epoch = std::max(marks.tenant_epoch, authz.tenant_epoch);
  return store.set(marks);
}

boost::asio::awaitable<void> send_message(SessionState&, SessionSignaling& sig, const kz::proto::Message& message) {
  (void)co_await send_signal_message(sig.port, *sig.tracker, message);
}

}  // namespace kz::core
