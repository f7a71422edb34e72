#include "kz/core/session_signaling.hpp"

namespace kz::core {

std::optional<SessionId> SessionTracker::active() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return session_id_;
}

std::optional<SessionId> SessionTracker::take_active() {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  active_ = false;
  return session_id_;
}

void SessionTracker::clear_if(const SessionId& id) {
  std::lock_guard lock(mutex_);
  if (active_ && session_id_ == id) active_ = false;
}

std::optional<EndCommand> SessionTracker::end_command() const {
  std::lock_guard lock(mutex_);
  return end_command_;
}

void SessionTracker::record_end_command(EndCommand command) {
  std::lock_guard lock(mutex_);
  end_command_ = command;
}

void SessionTracker::update(const kz::proto::Message& message) {
  std::lock_guard lock(mutex_);
  if (const auto* request = std::get_if<kz::proto::SessionRequest>(&message)) {
    if (request->scope == kz::proto::Scope::Nimbrel && request->public_id && request->public_id->view() == public_id_ &&
        !active_) {
      active_ = true;
      session_id_ = request->session_id;
    }
  } else if (const auto* end = std::get_if<kz::proto::SessionEnd>(&message)) {
    if (active_ && end->session_id == session_id_) active_ = false;
  }
}

boost::asio::awaitable<std::expected<void, kz::net::NetError>> send_signal_message(const SignalingPort& port,
                                                                                   SessionTracker& tracker,
                                                                                   const kz::proto::Message& message) {
  if (const auto* end = std::get_if<kz::proto::SessionEnd>(&message)) tracker.clear_if(end->session_id);
  auto text = kz::proto::encode_message(message, port.max_message_size);
  if (!text) {
    if (text.error().is_too_large()) co_return std::unexpected(kz::net::NetError::TooLarge{});
    co_return std::unexpected(kz::net::NetError::Protocol{text.error().text()});
  }
  if (!port.outgoing || !co_await port.outgoing->send(std::move(*text)))
    co_return std::unexpected(kz::net::NetError::Closed{1000});
  co_return std::expected<void, kz::net::NetError>{};
}

}  // namespace kz::core
