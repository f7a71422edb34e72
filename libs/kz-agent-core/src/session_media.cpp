#include "kz/base/blocking.hpp"
#include "kz/proto/types.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core {

namespace {

constexpr std::string_view kView = "view";
constexpr std::string_view kMouse = "mouse";
constexpr std::string_view kKeyboard = "keyboard";
constexpr std::string_view kClipboard = "clipboard";
constexpr std::string_view kFiles = "files";

constexpr std::uint8_t kBulkClipboard = 1;
constexpr std::uint8_t kBulkFile = 2;

constexpr std::string_view kNoPumpThread = "a execução está terminando";

bool granted(const SessionState& state, std::string_view permission) {
  return std::ranges::find(state.granted_permissions, permission) != state.granted_permissions.end();
}

void report_blocked(SessionState& state, std::string_view permission) {
  if (state.blocked_reported.emplace(permission).second)
    emit_session_event(state, SessionEvent::InputBlocked{state.session_id_text, std::string(permission)});
}

}  // namespace

boost::asio::awaitable<void> start_session_media(SessionState& state) {
  state.phase = SessionPhase::Active;
  state.media_active = true;
  state.media_started_once = true;
  state.media_paused = false;
  state.input_blocked = false;
  state.phase_deadline.reset();
  state.blocked_reported.clear();

  if (granted(state, kView)) {
    if (state.pump) {
      state.pump->key_frame_request.store(true);
    } else if (state.env->media) {
      // Blocks until capture and encoder are ready: not on the session's thread.
      auto start = [media = state.env->media] { return media->start_frame_source(); };
      auto source = co_await kz::base::run_blocking(state.env->blocking, std::move(start));
      if (!source) {
        session_log()->warn("fonte de quadros indisponível erro={}", source.error().display());
      } else {
        auto flags = std::make_shared<PumpFlags>();
        auto [sender, receiver] = kz::base::make_queue<kz::encode::EncodedFrame>(kPumpChannelCapacity);
        // The run's end stops the pump as the session's own stop does.
        auto started = state.env->threads->start(
            [flags, source = std::move(*source), sender = std::move(sender)](std::stop_token stop) mutable {
              std::stop_callback on_stop(stop, [flags] { flags->stop.store(true); });
              frame_pump(flags, std::move(source), std::move(sender));
            });
        if (started) {
          state.pump = std::move(flags);
          state.access_units.emplace(std::move(receiver));
        } else {
          session_log()->warn("fonte de quadros indisponível erro={}", kNoPumpThread);
        }
      }
    }
  } else if (state.pump) {
    stop_media(state);
  }

  if (!state.input_sink && state.env->media) {
    // Opens a display connection and reads the monitor list: not on the session's thread either.
    auto open = [media = state.env->media] { return media->open_input_sink(); };
    auto sink = co_await kz::base::run_blocking(state.env->blocking, std::move(open));
    if (sink) {
      state.input_sink = std::move(*sink);
    } else {
      session_log()->warn("entrada indisponível erro={}", sink.error().display());
    }
  }
  emit_session_event(state, SessionEvent::SessionActive{state.session_id_text, state.granted_permissions});
}

void frame_pump(std::shared_ptr<PumpFlags> flags, std::unique_ptr<kz::encode::FrameSource> source,
                kz::base::Sender<kz::encode::EncodedFrame> sender) {
  while (!flags->stop.load()) {
    if (flags->key_frame_request.exchange(false)) source->request_key_frame();
    auto next = source->next_encoded_frame();
    if (auto* error = std::get_if<kz::encode::MediaError>(&next)) {
      session_log()->warn("fonte de quadros falhou erro={}", error->display());
      break;
    }
    auto* frame = std::get_if<kz::encode::EncodedFrame>(&next);
    if (!frame) continue;
    if (sender.try_send(*frame) == kz::base::SendStatus::Closed) break;
  }
  // The frame source goes first: it ends the capture thread.
  source.reset();
  sender.reset();
}

void gate_input_message(SessionState& state, kz::transport::ChannelKind channel, std::span<const std::uint8_t> data) {
  if (!state.media_active || state.media_paused || state.input_blocked) return;
  if (channel == kz::transport::ChannelKind::Bulk) {
    if (data.empty()) return;
    std::string_view permission;
    if (data[0] == kBulkClipboard) {
      permission = kClipboard;
    } else if (data[0] == kBulkFile) {
      permission = kFiles;
    } else {
      return;
    }
    if (!granted(state, permission)) {
      report_blocked(state, permission);
      return;
    }
    if (!state.input_sink) return;
    if (data[0] == kBulkClipboard) {
      state.input_sink->clipboard_received(data.subspan(1));
    } else {
      state.input_sink->file_received(data.subspan(1));
    }
    return;
  }

  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::optional<kz::input::InputMsg> message;
  if (kz::proto::is_valid_utf8(text)) {
    if (auto decoded = kz::input::decode_input_msg(text)) message = std::move(*decoded);
  }
  if (!message) {
    session_log()->debug("mensagem de entrada inválida descartada");
    return;
  }
  std::string_view needed;
  if (message->is<kz::input::InputMsg::Move>() || message->is<kz::input::InputMsg::ButtonMsg>() ||
      message->is<kz::input::InputMsg::Wheel>()) {
    needed = kMouse;
  } else if (message->is<kz::input::InputMsg::Key>()) {
    needed = kKeyboard;
  }
  if (!needed.empty() && !granted(state, needed)) {
    report_blocked(state, needed);
    return;
  }
  if (state.input_sink) state.input_sink->apply_input(*message);
}

}  // namespace kz::core
