// The signalling task's view of one WebSocket: an opaque socket and the few
// operations it runs on it, each an awaitable that the task starts on its
// strand and waits for under its own deadline. The WebSocket client (Beast)
// stays behind this header, so the task's own file compiles without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/url.hpp>

#include "kz/base/secret.hpp"
#include "kz/net/net_error.hpp"
#include "kz/net/signaling_rules.hpp"
#include "kz/net/tls_options.hpp"

namespace kz::net::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;

// One WebSocket over TLS over TCP with its resolver (signaling_socket.hpp).
struct Socket;

// Drops the link at once: no close frame; every pending operation fails.
// What has already arrived is read away first, so the release is no reset.
void drop(Socket& socket);
// When the last frame of any kind (control frames included) arrived.
SteadyClock::time_point last_frame(const Socket& socket);

// One read: a data frame, the peer's close frame, or a failure.
struct ReadItem {
  enum class Kind { Frame, Closed, Failed };
  Kind kind = Kind::Failed;
  FrameKind frame = FrameKind::Text;
  std::string payload;              // Frame
  std::uint16_t close_code = 0;     // Closed: the peer's code, 1005 without one
  NetError failure = NetError::Timeout{};  // Failed: mapped by map_ws_error
};

// Reads one message. A close frame from the peer is answered and the closing
// handshake finished (bounded by the socket's close limit) before it returns.
boost::asio::awaitable<ReadItem> read_frame(std::shared_ptr<Socket> socket);
// Writes one text frame; none: written.
boost::asio::awaitable<std::optional<NetError>> write_text(std::shared_ptr<Socket> socket,
                                                          std::shared_ptr<const std::string> text);
// Writes a ping with an empty payload; none: written.
boost::asio::awaitable<std::optional<NetError>> write_ping(std::shared_ptr<Socket> socket);
// Writes a close frame with `code`, then reads and discards until the peer's
// close frame and the end of its stream (after ours), within the socket's
// close limit. The caller bounds it too and drops the socket after it,
// whatever its outcome.
boost::asio::awaitable<void> close_link(std::shared_ptr<Socket> socket, std::uint16_t code);
// The failure a write reports when it did not finish in time.
NetError write_timed_out();

// The attempt's result and the socket it opened, shared with the task so the
// task can abandon the attempt wherever it waits.
struct AttemptControl {
  std::shared_ptr<Socket> socket;
  bool abandoned = false;
  bool finished = false;
  std::expected<std::uint64_t, NetError> result = std::unexpected(NetError::Timeout{});
  void abandon() {
    abandoned = true;
    if (socket) drop(*socket);
  }
};

struct AttemptInputs {
  boost::urls::url url;
  TlsOptions tls;
  std::size_t max_message_size = 0;
  std::uint64_t protocol_version = 1;
  // Longest wait for the peer's part of a closing handshake.
  std::chrono::nanoseconds close_limit = std::chrono::seconds(2);
};

// The attempt's transport on ctl->socket: resolution, TCP, TLS. none: open.
boost::asio::awaitable<std::optional<NetError>> open_transport(std::shared_ptr<AttemptControl> ctl,
                                                              SignalingTarget target);

// One attempt: request, TCP, TLS, WebSocket handshake, hello, hello_ack. On
// success ctl->socket is the open connection and the result the version.
boost::asio::awaitable<std::expected<std::uint64_t, NetError>> connect_signalling(Strand strand,
                                                                                 std::shared_ptr<AttemptControl> ctl,
                                                                                 AttemptInputs in,
                                                                                 kz::base::SecretString token);

}  // namespace kz::net::detail
