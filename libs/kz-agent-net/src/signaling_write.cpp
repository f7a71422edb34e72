// Writing to an open WebSocket: text frames, pings and the closing
// handshake, each instantiated here once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling_socket.hpp"

namespace kz::net::detail {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::optional<NetError> written(const beast::error_code& ec) {
  if (!ec) return std::nullopt;
  return map_ws_error(ec);
}
}  // namespace

NetError write_timed_out() { return map_ws_error(beast::error::timeout); }

asio::awaitable<std::optional<NetError>> write_text(std::shared_ptr<Socket> socket,
                                                   std::shared_ptr<const std::string> text) {
  socket->stream.text(true);
  auto [ec, n] = co_await socket->stream.async_write(asio::buffer(*text), kNoThrow);
  (void)n;
  co_return written(ec);
}

asio::awaitable<std::optional<NetError>> write_ping(std::shared_ptr<Socket> socket) {
  auto [ec] = co_await socket->stream.async_ping({}, kNoThrow);
  co_return written(ec);
}

asio::awaitable<void> close_link(std::shared_ptr<Socket> socket, std::uint16_t code) {
  // Beast's close writes the frame, reads and discards until the peer's close
  // and ends with the teardown, our lingering close: nothing is left unread
  // that would turn the release into a reset and lose the close frame at the
  // peer. The whole of it shares one deadline, counted from here.
  (void)socket->stream.next_layer().closing_deadline();
  auto [ec] = co_await socket->stream.async_close(ws::close_reason(code), kNoThrow);
  (void)ec;
}

}  // namespace kz::net::detail
