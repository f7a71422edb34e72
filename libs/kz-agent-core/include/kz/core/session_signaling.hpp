// The run's signalling side as a session uses it: the outgoing queue and the
// event queue of the signalling connection, the end-command channel and the
// run's session tracker, shared with the waiting loop.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kz/net/net_error.hpp"
#include "kz/net/signaling.hpp"
#include "kz/base/channel.hpp"
#include "kz/proto/message.hpp"

namespace kz::core {

using SessionId = std::array<std::uint8_t, 16>;

// One byte per end command; the run gives the other values their meaning
// (EndSession ends the current session or engagement).
enum class EndCommand : std::uint8_t { EndSession = 0 };
inline constexpr EndCommand kEndSession = EndCommand::EndSession;

// Which session the service knows as active, and the last end command.
// Shared by the run's waiting loop and the running session; never held
// across a wait.
class SessionTracker {
 public:
  explicit SessionTracker(std::string public_id) : public_id_(std::move(public_id)) {}

  std::optional<SessionId> active() const;
  // Clears the mark and returns the id it held.
  std::optional<SessionId> take_active();
  // Clears the mark when it holds this id.
  void clear_if(const SessionId& id);
  // The last end command recorded; none before the first.
  std::optional<EndCommand> end_command() const;
  void record_end_command(EndCommand command);

  // A nimbrel session_request for our public_id marks its session active
  // unless one already is; a session_end for the tracked id clears the mark.
  void update(const kz::proto::Message& message);

 private:
  mutable std::mutex mutex_;
  std::string public_id_;
  bool active_ = false;
  SessionId session_id_{};
  std::optional<EndCommand> end_command_;
};

inline void update_session_tracker(SessionTracker& tracker, const kz::proto::Message& message) {
  tracker.update(message);
}

// What the session needs of the signalling connection; built from the run's
// SignalingHandle (or from plain queues in tests).
struct SignalingPort {
  kz::base::Sender<std::string>* outgoing = nullptr;
  kz::base::Receiver<kz::net::SignalingEvent>* events = nullptr;
  std::size_t max_message_size = kz::net::kSignalingMaxMessageSize;

  static SignalingPort of(kz::net::SignalingHandle& handle) {
    return {&handle.outgoing(), &handle.events(), handle.max_message_size()};
  }
};

// The run's signalling side, lent to one session.
struct SessionSignaling {
  SignalingPort port;
  kz::base::Receiver<EndCommand>* end_commands = nullptr;
  std::shared_ptr<SessionTracker> tracker;
};

// Encodes under the port's maximum and waits for room. A session_end first
// clears the tracker's mark for its id. TooLarge, Protocol (codec text) or
// Closed(1000) on failure.
boost::asio::awaitable<std::expected<void, kz::net::NetError>> send_signal_message(const SignalingPort& port,
                                                                                   SessionTracker& tracker,
                                                                                   const kz::proto::Message& message);

}  // namespace kz::core
