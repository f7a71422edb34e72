// What each faulty peer does after the opening, and the upgrade hook that
// starts it.
#include <sys/socket.h>

#include <array>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

#include "faulty_peer.hpp"

namespace kz::net::testing {
namespace {

asio::awaitable<void> stop_reading(std::shared_ptr<FaultyPeer> peer, std::shared_ptr<PeerLog> log) {
  // A small receive buffer backs the agent's writes up sooner.
  const int small = 4096;
  auto& tcp = beast::get_lowest_layer(*peer).socket();
  ::setsockopt(tcp.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Each ping makes the agent write a pong of the same size; none is read.
  const std::string payload(125, 'p');
  asio::steady_timer watchdog(peer->get_executor());
  std::function<void()> arm = [&] {
    watchdog.expires_after(200ms);
    watchdog.async_wait([log](boost::system::error_code ec) {
      if (!ec) log->update([](PeerLog& l) { l.stalled = true; });
    });
  };
  for (;;) {
    arm();
    auto [ec] = co_await peer->async_ping(ws::ping_data(payload), kNoThrow);
    watchdog.cancel();
    if (ec) break;
  }
  log->update([](PeerLog& l) { l.agent_gone = true; });
}

// Takes the agent's frames (masked, short: the agent sends only small ones
// here) off the front of `data`; the code of a close frame among them, 1005
// when it carried none.
std::optional<std::uint16_t> take_agent_close(std::string& data) {
  while (data.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(data[0]);
    const std::size_t len = static_cast<unsigned char>(data[1]) & 0x7f;
    if (len >= 126 || data.size() < 6 + len) break;
    std::string payload = data.substr(6, len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ data[2 + i % 4]);
    data.erase(0, 6 + len);
    if ((b0 & 0x0f) != 0x8) continue;
    return payload.size() >= 2 ? static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                            static_cast<unsigned char>(payload[1]))
                               : std::uint16_t{1005};
  }
  return std::nullopt;
}

// After hello_ack the peer speaks raw frames on the TLS stream, so nothing of
// Beast's own closing handshake runs on its side.
asio::awaitable<void> keep_stream_after_close(std::shared_ptr<FaultyPeer> peer, std::shared_ptr<PeerLog> log) {
  auto& tls = peer->next_layer();
  const std::uint8_t bad_text[] = {0x81, 0x02, 0xC3, 0x28};  // a text frame that is not UTF-8
  auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(bad_text), kNoThrow);
  (void)wn;
  if (wec) co_return;
  std::string data;
  std::array<char, 4096> chunk{};
  bool answered = false;
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) break;
    data.append(chunk.data(), n);
    if (answered) continue;
    if (auto code = take_agent_close(data)) {
      log->update([code](PeerLog& l) { l.agent_close = code; });
      // The close is answered; the stream and the TLS session stay open.
      const std::uint8_t reply[] = {0x88, 0x02, static_cast<std::uint8_t>(*code >> 8),
                                    static_cast<std::uint8_t>(*code & 0xff)};
      auto [rec, rn] = co_await asio::async_write(tls, asio::buffer(reply), kNoThrow);
      (void)rn;
      (void)rec;
      answered = true;
    }
  }
  log->update([](PeerLog& l) { l.agent_gone = true; });
  // Still never closed from this side: the object lives until the test ends.
}

// One text frame of 4 MiB, written whole before the peer reads a byte, from a
// small send buffer: most of it is still on its way when the agent refuses
// the frame from its header. Only once it is all out does the peer read, and
// finds the agent's close if the agent drained the rest instead of closing
// over it (which resets the link and fails the peer's write).
asio::awaitable<void> send_past_the_limit(std::shared_ptr<FaultyPeer> peer, std::shared_ptr<PeerLog> log) {
  auto& tls = peer->next_layer();
  auto& tcp = beast::get_lowest_layer(*peer).socket();
  const int small = 16 * 1024;
  ::setsockopt(tcp.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr std::uint64_t kLength = 4u << 20;
  std::array<std::uint8_t, 10> head{0x81, 127};
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(kLength >> (8 * (7 - i)));
  auto [hec, hn] = co_await asio::async_write(tls, asio::buffer(head), kNoThrow);
  (void)hn;
  bool sent = !hec;
  const std::string chunk(64 * 1024, ' ');
  for (std::uint64_t left = kLength; sent && left > 0; left -= chunk.size()) {
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(chunk), kNoThrow);
    (void)n;
    sent = !ec;
  }
  log->update([sent](PeerLog& l) { l.sent_all = sent; });
  // A failed write ends the link for this peer, as for most (Beast's cancels
  // its pending read): what the agent sent is then never read.
  if (!sent) {
    log->update([](PeerLog& l) { l.agent_gone = true; });
    co_return;
  }
  std::string data;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    data.append(buf.data(), n);
    if (auto code = take_agent_close(data)) log->update([code](PeerLog& l) { l.agent_close = code; });
  }
  // The agent's close_notify or its end of stream: ours follows.
  boost::system::error_code ignored;
  tcp.shutdown(asio::socket_base::shutdown_send, ignored);
  log->update([](PeerLog& l) { l.agent_gone = true; });
}

}  // namespace

FaultyService::FaultyService(SignalingFixture& f, Fault fault) : log_(std::make_shared<PeerLog>()) {
  auto log = log_;
  auto peers = peers_;
  f.service->add_upgrade_hook(std::string(kFaultyPath), [fault, log, peers](kz::tools::TlsStream stream,
                                                                           kz::tools::BeastRequest request,
                                                                           beast::flat_buffer) {
    auto peer = std::make_shared<FaultyPeer>(std::move(stream));
    {
      std::lock_guard lock(peers->mutex);
      peers->all.push_back(peer);
    }
    log->update([](PeerLog& l) { ++l.connections; });
    auto ex = peer->get_executor();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<FaultyPeer> p, kz::tools::BeastRequest req, Fault what,
           std::shared_ptr<PeerLog> l) -> asio::awaitable<void> {
          if (!co_await open_faulty_peer(*p, req)) co_return;
          switch (what) {
            case Fault::StopsReading: co_await stop_reading(p, l); break;
            case Fault::KeepsStreamAfterClose: co_await keep_stream_after_close(p, l); break;
            case Fault::SendsPastTheLimit: co_await send_past_the_limit(p, l); break;
          }
        }(peer, std::move(request), fault, log),
        asio::detached);
  });
}

SignalingConfig FaultyService::config(const SignalingFixture& f) const {
  auto c = f.config();
  c.url = boost::urls::url(boost::urls::parse_uri("wss://127.0.0.1:" + std::to_string(f.service->port()) +
                                                  std::string(kFaultyPath))
                               .value());
  return c;
}

}  // namespace kz::net::testing
