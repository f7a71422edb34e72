// The socket behind signaling_link.hpp: Beast's WebSocket over an OpenSSL
// stream over TCP. Only the attempt and the link operations include this.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signaling_link.hpp"

namespace kz::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using TlsBase = beast::ssl_stream<beast::tcp_stream>;

// Closes the TCP socket after reading away what has already arrived: a close
// over unread bytes makes the kernel send a reset, and a reset discards at
// the peer whatever it has not read yet, our close frame included.
inline void release_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 16 * 1024> sink{};
  for (int i = 0; i < 64 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The TLS layer under the WebSocket. Beast ends a connection, after our close
// frame or after the close it writes itself on a bad frame, with a teardown
// of this layer; ours is a lingering close (below), bounded by `close_limit`
// from the moment closing began. Beast would report the teardown's failure
// instead of the reason the connection ended; the link is released anyway,
// so the teardown's own outcome is dropped.
class TlsLink : public TlsBase {
 public:
  TlsLink(const Strand& strand, asio::ssl::context& context, std::chrono::nanoseconds close_limit)
      : TlsBase(strand, context), close_limit_(close_limit) {}

  // When the closing handshake must be over; the clock starts at the first call.
  SteadyClock::time_point closing_deadline() {
    if (!closing_deadline_) closing_deadline_ = SteadyClock::now() + close_limit_;
    return *closing_deadline_;
  }

 private:
  std::chrono::nanoseconds close_limit_;
  std::optional<SteadyClock::time_point> closing_deadline_;
};

// The teardown: TLS close_notify (and the peer's, when it comes before its
// data runs out), then our end of stream, then read and discard until the
// peer's end of stream, and only then close. A peer still sending when we
// closed would otherwise get a reset, and with it lose our close frame before
// reading it. (Beast's own TCP teardown leaves its read loop after the first
// read that returns data, so it closes over the rest.) At the deadline what
// has arrived is read away and the socket closed under whatever is pending.
template <class Handler>
class LingeringClose : public std::enable_shared_from_this<LingeringClose<Handler>> {
 public:
  LingeringClose(TlsLink& link, Handler handler)
      : link_(link),
        ex_(asio::get_associated_executor(handler, link.get_executor())),
        timer_(link.get_executor()),
        handler_(std::move(handler)) {}

  void start() {
    auto self = this->shared_from_this();
    timer_.expires_at(link_.closing_deadline());
    timer_.async_wait(asio::bind_executor(ex_, [self](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      release_socket(self->socket());
    }));
    // Fails at once when the peer's data still arrives: OpenSSL refuses data
    // after our close_notify. The raw drain below takes it from there.
    link_.async_shutdown(asio::bind_executor(ex_, [self](boost::system::error_code) { self->drain(true); }));
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(link_).socket(); }

  void drain(bool first) {
    if (first) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    auto self = this->shared_from_this();
    socket().async_read_some(asio::buffer(sink_),
                             asio::bind_executor(ex_, [self](boost::system::error_code ec, std::size_t) {
                               if (!ec) return self->drain(false);
                               self->finish();
                             }));
  }

  void finish() {
    finished_ = true;
    timer_.cancel();
    release_socket(socket());
    std::move(handler_)(boost::system::error_code{});
  }

  TlsLink& link_;
  asio::associated_executor_t<Handler, TlsLink::executor_type> ex_;
  asio::steady_timer timer_;
  Handler handler_;
  std::array<char, 16 * 1024> sink_{};
  bool finished_ = false;
};

template <class Handler>
void async_teardown(beast::role_type, TlsLink& link, Handler&& handler) {
  std::make_shared<LingeringClose<std::decay_t<Handler>>>(link, std::forward<Handler>(handler))->start();
}

[[maybe_unused]] inline void teardown(beast::role_type role, TlsLink& link, boost::system::error_code& ec) {
  beast::teardown(role, static_cast<TlsBase&>(link), ec);
  ec = {};
}

using WsStream = ws::stream<TlsLink>;

// What the control callback and the reader record about the open link.
struct LinkState {
  SteadyClock::time_point last_frame{};
  bool close_seen = false;
};

struct Socket {
  Socket(const Strand& strand, std::shared_ptr<asio::ssl::context> context, std::chrono::nanoseconds close_limit)
      : ssl(std::move(context)), stream(strand, *ssl, close_limit), resolver(strand) {}

  std::shared_ptr<asio::ssl::context> ssl;
  WsStream stream;
  tcp::resolver resolver;
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
};

}  // namespace kz::net::detail
