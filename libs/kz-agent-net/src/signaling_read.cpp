// Reading an open WebSocket, and dropping it. Beast's read (with its answers
// to pings and to the peer's close) is instantiated here once; the task only
// starts it and waits under its own deadlines.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling_socket.hpp"

namespace kz::net::detail {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

void drop(Socket& socket) {
  socket.resolver.cancel();
  release_socket(beast::get_lowest_layer(socket.stream).socket());
}

SteadyClock::time_point last_frame(const Socket& socket) { return socket.link->last_frame; }

asio::awaitable<ReadItem> read_frame(std::shared_ptr<Socket> socket) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await socket->stream.async_read(buffer, kNoThrow);
  (void)n;
  ReadItem item;
  if (!ec) {
    socket->link->last_frame = SteadyClock::now();
    item.kind = ReadItem::Kind::Frame;
    item.frame = socket->stream.got_binary() ? FrameKind::Binary : FrameKind::Text;
    item.payload = beast::buffers_to_string(buffer.cdata());
    co_return item;
  }
  if (ec == ws::error::closed && socket->link->close_seen) {
    const auto code = static_cast<std::uint16_t>(socket->stream.reason().code);
    item.kind = ReadItem::Kind::Closed;
    item.close_code = code == 0 ? kCloseNoStatus : code;
    co_return item;
  }
  item.failure = map_ws_error(ec);
  co_return item;
}

}  // namespace kz::net::detail
