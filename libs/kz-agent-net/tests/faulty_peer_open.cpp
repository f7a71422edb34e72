// The opening of a faulty peer: the server side's accept, read and write.
#include <boost/beast/core.hpp>

#include "faulty_peer.hpp"
#include "kz/net/signaling_rules.hpp"

namespace kz::net::testing {

asio::awaitable<bool> open_faulty_peer(FaultyPeer& peer, kz::tools::BeastRequest& request) {
  peer.set_option(ws::stream_base::decorator([](ws::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, kSignalingSubprotocol);
  }));
  auto [aec] = co_await peer.async_accept(request, kNoThrow);
  if (aec) co_return false;
  beast::flat_buffer hello;
  auto [hec, hn] = co_await peer.async_read(hello, kNoThrow);
  (void)hn;
  if (hec) co_return false;
  peer.text(true);
  const std::string ack = kz::tools::hello_ack_text(1);
  auto [wec, wn] = co_await peer.async_write(asio::buffer(ack), kNoThrow);
  (void)wn;
  co_return !wec;
}

}  // namespace kz::net::testing
