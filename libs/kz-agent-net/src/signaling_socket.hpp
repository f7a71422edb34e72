// The socket behind signaling_link.hpp: Beast's WebSocket over an OpenSSL
// stream over TCP. Only the attempt and the link operations include this.
#pragma once

#include <array>
#include <chrono>
#include <memory>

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

// The TLS layer under the WebSocket. Beast ends a connection with a teardown
// (TLS shutdown, then reading until the peer ends its stream) and reports that
// teardown's failure instead of the reason the connection ended; the link is
// released anyway, so the teardown's own outcome is dropped. A peer that
// answers our close but never ends its stream would hold the teardown for
// good: it gets `close_limit`, then the socket is closed under it.
class TlsLink : public TlsBase {
 public:
  TlsLink(const Strand& strand, asio::ssl::context& context, std::chrono::nanoseconds close_limit)
      : TlsBase(strand, context), close_limit_(close_limit) {}
  std::chrono::nanoseconds close_limit() const noexcept { return close_limit_; }

 private:
  std::chrono::nanoseconds close_limit_;
};

template <class Handler>
void async_teardown(beast::role_type role, TlsLink& link, Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, link.get_executor());
  auto done = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(
      link.get_executor(), std::chrono::duration_cast<asio::steady_timer::duration>(link.close_limit()));
  // Same strand as the teardown: `done` is set before the link can go away.
  timer->async_wait([done, &link](boost::system::error_code ec) {
    if (ec || *done) return;
    // What already arrived is read away first: closing over unread bytes
    // makes the kernel send a reset, which can cost the peer our close frame.
    auto& socket = beast::get_lowest_layer(link).socket();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    std::array<char, 16 * 1024> sink{};
    for (int i = 0; i < 64 && !ignored; ++i) socket.read_some(asio::buffer(sink), ignored);
    socket.close(ignored);
  });
  beast::async_teardown(role, static_cast<TlsBase&>(link),
                        asio::bind_executor(ex, [done, timer, h = std::forward<Handler>(handler)](
                                                    boost::system::error_code) mutable {
                          *done = true;
                          timer->cancel();
                          std::move(h)(boost::system::error_code{});
                        }));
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
