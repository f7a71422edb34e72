// The signalling connection: one background task that keeps a WebSocket over
// TLS to the service open for the whole run (hello / hello_ack, ping heartbeat,
// idle time-out, reconnection with back-off), hands every received message to
// the application as an event and writes the messages it queues.
//
//   auto handle = spawn_signalling_connection(ex, config, std::move(token));
//   co_await signalling_send(*handle, kz::proto::Message{...});
//   auto next = co_await recv_signaling_event(*handle, commands);  // event or command
//   co_await handle->shutdown();
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>

#include "kz/base/secret.hpp"
#include "kz/net/backoff.hpp"
#include "kz/net/net_error.hpp"
#include "kz/base/channel.hpp"
#include "kz/net/tls_options.hpp"
#include "kz/proto/message.hpp"

namespace kz::net {

inline constexpr std::size_t kSignalingMaxMessageSize = 278'528;  // 0x44000
inline constexpr std::size_t kSignalingOutgoingCapacity = 64;
inline constexpr std::size_t kSignalingEventCapacity = 256;
inline constexpr std::string_view kSignalingSubprotocol = "kovra-zolt.f5.v1";
inline constexpr std::string_view kSignalingLogTarget = "kz_agent_net::f5";

// Defaults are the values the run uses; the run sets url and tls.
struct SignalingConfig {
  boost::urls::url url;
  TlsOptions tls;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(45);
  BackoffConfig backoff;
  std::chrono::nanoseconds stable_after = std::chrono::seconds(30);
  std::size_t max_message_size = kSignalingMaxMessageSize;
  std::uint64_t protocol_version = 1;
  bool reconnect = true;
  bool stop_after_session_end = false;
  // How long a close frame may take to be written before the link is dropped.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(2);
  // Jitter of the back-off; empty: the operating system's random generator.
  RandomSource random;
};

// Why a connection ended. Debug form only, e.g. "Closed(1006)".
struct SignalingError {
  struct Closed { std::uint16_t code; };
  struct HeartbeatTimeout {};
  struct MessageTooLarge {};
  struct ProtocolViolation { std::string text; };
  struct Transport { std::string text; };
  struct ConnectFailed { NetError error; };
  struct Shutdown {};

  using Value =
      std::variant<Closed, HeartbeatTimeout, MessageTooLarge, ProtocolViolation, Transport, ConnectFailed, Shutdown>;
  Value value;

  template <typename T>
    requires(!std::same_as<std::decay_t<T>, SignalingError> && std::constructible_from<Value, T>)
  SignalingError(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  std::string debug_string() const;
  friend bool operator==(const SignalingError& a, const SignalingError& b);
};

struct SignalingEvent {
  struct Received { kz::proto::Message message; };
  struct Connected { std::uint64_t protocol_version; };
  struct Disconnected { SignalingError error; };
  struct Stopped {};

  using Value = std::variant<Received, Connected, Disconnected, Stopped>;
  Value value;

  template <typename T>
    requires(!std::same_as<std::decay_t<T>, SignalingEvent> && std::constructible_from<Value, T>)
  SignalingEvent(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  // Variant name with its payload; a received message shows its type tag only.
  std::string debug_string() const;
};

// The run's side of a spawned connection. Move-only. Dropping it without
// shutdown() also ends the task (closed outgoing queue, vanished signal writer).
class SignalingHandle {
 public:
  SignalingHandle() = default;
  SignalingHandle(SignalingHandle&&) noexcept = default;
  SignalingHandle& operator=(SignalingHandle&&) noexcept = default;

  // The next event; none once the task has ended and every event was taken.
  boost::asio::awaitable<std::optional<SignalingEvent>> recv() { return events_.recv(); }
  base::RecvResult<SignalingEvent> try_recv() { return events_.try_recv(); }

  // Asks the task to stop, waits until it has finished, then releases the
  // queues. Returns even when the event queue is full and nobody reads.
  boost::asio::awaitable<void> shutdown();
  // The same from a thread that does not run the task's executor.
  void shutdown_blocking();

  std::size_t max_message_size() const noexcept { return max_message_size_; }
  base::Sender<std::string>& outgoing() noexcept { return outgoing_; }
  base::Receiver<SignalingEvent>& events() noexcept { return events_; }
  const base::TaskHandle& task() const noexcept { return task_; }
  bool valid() const noexcept { return task_.valid(); }

 private:
  friend std::expected<SignalingHandle, NetError> spawn_signalling_connection(boost::asio::any_io_executor,
                                                                             SignalingConfig,
                                                                             kz::base::SecretString);
  void release();

  base::Sender<std::string> outgoing_;
  base::Receiver<SignalingEvent> events_;
  base::WatchSender<bool> shutdown_;
  base::TaskHandle task_;
  std::size_t max_message_size_ = kSignalingMaxMessageSize;
};

// Checks, first failure reported: scheme wss; no user name or password; no
// query or fragment; max_message_size and heartbeat_interval not zero.
[[nodiscard]] std::expected<void, NetError> validate_signalling_config(const SignalingConfig& config);

// Validates the settings (on failure the token is wiped and the Config error
// returned), creates the queues (64 out, 256 events) and the shutdown signal,
// and starts the task on a strand of `executor`; its first attempt starts at once.
[[nodiscard]]
std::expected<SignalingHandle, NetError> spawn_signalling_connection(boost::asio::any_io_executor executor,
                                                                     SignalingConfig config,
                                                                     kz::base::SecretString token);

// Encodes under the handle's cap and waits for room in the outgoing queue.
// TooLarge (nothing queued), Protocol (encoder text), Closed(1000) once the task
// has ended. Success means queued, not written.
boost::asio::awaitable<std::expected<void, NetError>> signalling_send(SignalingHandle& handle,
                                                                      const kz::proto::Message& message);
// The same without waiting: a full queue gives Transport "fila de saída cheia".
[[nodiscard]]
std::expected<void, NetError> try_signalling_send(SignalingHandle& handle, const kz::proto::Message& message);

// The end of the event stream, as a result of recv_signaling_event.
struct EventStreamEnded {
  friend bool operator==(EventStreamEnded, EventStreamEnded) = default;
};

template <typename Command>
using SignalingWait = std::variant<SignalingEvent, EventStreamEnded, Command>;

// Waits for the next event of the handle or the next command, whichever comes
// first; when both are ready the one served is chosen at random. A closed
// command queue is then ignored. Nothing is taken from a source unless it is
// returned.
template <typename Command>
boost::asio::awaitable<SignalingWait<Command>> recv_signaling_event(SignalingHandle& handle,
                                                                    base::Receiver<Command>& commands) {
  using Wait = SignalingWait<Command>;
  auto waker = std::make_shared<base::Waker>(co_await boost::asio::this_coro::executor);
  auto event_sub = handle.events().subscribe(waker);
  auto command_sub = commands.subscribe(waker);
  const std::array<base::FairTake<Wait>, 2> takes = {
      [&]() -> std::optional<Wait> {
        auto r = handle.try_recv();
        if (r.status == base::RecvStatus::Item) return Wait(std::in_place_index<0>, std::move(*r.item));
        if (r.status == base::RecvStatus::Closed) return Wait(std::in_place_index<1>);
        return std::nullopt;
      },
      [&]() -> std::optional<Wait> {
        auto r = commands.try_recv();
        if (r.status != base::RecvStatus::Item) return std::nullopt;
        return Wait(std::in_place_index<2>, std::move(*r.item));
      },
  };
  co_return co_await base::wait_fair<Wait>(*waker, takes);
}

}  // namespace kz::net
