// A refused upgrade: the scripted HTTP status instead of the WebSocket accept.
// Its own file, as it is the one plain HTTP write over TLS the double makes.
#include <boost/beast/http.hpp>

#include "signaling_conn.hpp"

namespace kz::tools {

asio::awaitable<void> SignalingDouble::Conn::refuse(const BeastRequest& request, const SignalingScript& script) {
  http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), request.version()};
  for (const auto& [k, v] : script.refuse_headers) res.set(k, v);
  res.set(http::field::connection, "close");
  res.body() = "recusado";
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket.next_layer(), res, kNoThrow);
  (void)ec;
  (void)n;
  record([](SignalingConnection& c) { c.refused = true; });
  drop_tcp(false);
  end();
}

}  // namespace kz::tools
