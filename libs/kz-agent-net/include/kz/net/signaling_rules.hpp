// The decisions of the signalling connection, apart from its sockets: what a
// received frame, a tick, a read failure or the end of a connection leads to.
// The connection task drives them with real time; tests with fixed instants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

#include "kz/base/secret.hpp"
#include "kz/net/net_error.hpp"
#include "kz/net/signaling.hpp"
#include "kz/proto/message.hpp"

namespace kz::net {

// Close codes the agent writes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseNoStatus = 1005;    // a close frame without a code
inline constexpr std::uint16_t kCloseAbnormal = 1006;    // the stream ended without a close frame
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// The heartbeat of one open connection. The first tick is due one period after
// the connection opened; a late tick is not caught up, the next one is due one
// full period after it.
class HeartbeatSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Tick { Ping, IdleClose };

  HeartbeatSchedule(TimePoint opened, std::chrono::nanoseconds period, std::chrono::nanoseconds idle_timeout)
      : period_(period), idle_(idle_timeout), next_(opened + period), last_frame_(opened) {}

  TimePoint next_tick() const noexcept { return next_; }
  bool tick_due(TimePoint now) const noexcept { return now >= next_; }
  // Any frame, control frames included.
  void frame_received(TimePoint now) noexcept { last_frame_ = now; }
  TimePoint last_frame() const noexcept { return last_frame_; }
  // Takes the due tick: IdleClose when nothing arrived for idle_timeout.
  Tick take_tick(TimePoint now) noexcept {
    next_ = now + period_;
    return now - last_frame_ >= idle_ ? Tick::IdleClose : Tick::Ping;
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds idle_;
  TimePoint next_;
  TimePoint last_frame_;
};

// How an open connection ends: the close frame written first (none: the link
// is simply released) and the error reported.
struct ConnectionEnd {
  std::optional<std::uint16_t> close_code;
  SignalingError error;
};

// A text frame that decoded, to be handed over as Received.
struct DeliverMessage {
  kz::proto::Message message;
  bool session_end = false;
};

enum class FrameKind { Text, Binary };

// A data frame on an open connection.
std::variant<DeliverMessage, ConnectionEnd> judge_open_frame(FrameKind kind, std::string_view payload,
                                                            std::size_t max_message_size);

// A read failure on an open connection, already mapped by map_ws_error.
ConnectionEnd judge_read_failure(const NetError& mapped);

// After a connection ended with `error`: true when the task stops.
bool stop_after_connection(const SignalingError& error, bool reconnect, bool stop_after_session_end,
                           bool session_end_seen) noexcept;
// A connection that stayed open at least stable_after resets the attempt counter.
bool connection_was_stable(std::chrono::nanoseconds lasted, std::chrono::nanoseconds stable_after) noexcept;
// After a failed attempt: true when the task stops.
bool stop_after_failed_attempt(const NetError& error, bool reconnect) noexcept;

// ---- The connection attempt.

// Where an attempt connects, from the URL: "URL de sinalização inválida" when
// it cannot serve (no server name, not a request target).
struct SignalingTarget {
  std::string host;         // for name resolution, TLS server name and verification
  std::uint16_t port = 443;
  std::string host_header;  // host, with ":port" when the URL names one
  std::string target;       // path (at least "/")
  bool host_is_ip = false;
};
[[nodiscard]] std::expected<SignalingTarget, NetError> signalling_target(boost::urls::url_view url);

// "Bearer <token>", or Protocol "token com caracteres inválidos" when the value
// would not be a valid header value (visible ASCII and tabs only).
[[nodiscard]] std::expected<kz::base::SecretString, NetError> make_bearer_value(std::string_view token);

// The upgrade reply must name exactly our subprotocol.
[[nodiscard]] std::expected<void, NetError> check_subprotocol(std::optional<std::string_view> reply_value);

// One data frame read while waiting for hello_ack. Success carries the version
// hello_ack named (at most ours); an error ends the attempt.
[[nodiscard]] std::expected<std::uint64_t, NetError> judge_hello_reply(FrameKind kind, std::string_view payload,
                                                         std::size_t max_message_size,
                                                         std::uint64_t protocol_version);

// Failures reported by the WebSocket client (Boost.Beast, Asio, OpenSSL).
NetError map_ws_error(const boost::system::error_code& ec);
// The same for the handshake; a refused upgrade (an HTTP status other than
// 101) maps by status first: 401, 429, 5xx, others.
NetError map_ws_handshake_error(const boost::system::error_code& ec, std::optional<std::uint16_t> http_status);

}  // namespace kz::net
