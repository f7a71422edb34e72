// The signalling connection against services that misbehave at the socket:
// one that stops reading, one that answers the agent's close but keeps its
// stream open, one that goes on sending after the agent's close. All are real
// WebSocket peers over TLS on 127.0.0.1, behind the service double's HTTPS
// listener.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "kz/net/signaling_rules.hpp"
#include "signaling_fixture.hpp"

namespace kz::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;
using testing::describe;
using testing::SignalingFixture;
using kz::tools::TlsStream;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kFaultyPath = "/v1/signaling/faulty";

// What a faulty peer saw, for the test to wait on.
struct PeerLog {
  std::mutex mutex;
  std::condition_variable cv;
  int connections = 0;
  bool stalled = false;                      // a write of ours has not completed for a while
  std::optional<std::uint16_t> agent_close;  // the code of the agent's close frame
  bool agent_gone = false;                   // the agent ended its stream
  bool sent_all = false;                     // our whole flood was written

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(*this);
    }
    cv.notify_all();
  }
  template <typename P>
  bool wait(P&& done, std::chrono::milliseconds limit = testing::kWaitLimit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done(*this); });
  }
};

enum class Fault {
  StopsReading,         // floods pings and never reads, so the agent's writes back up
  KeepsStreamAfterClose, // sends invalid UTF-8, answers the agent's close, never ends its stream
  SendsPastTheLimit,    // writes a text far over the limit, all of it, before it reads anything
};

using Peer = ws::stream<TlsStream>;

// Upgrade, hello, hello_ack: the opening any service does.
asio::awaitable<bool> open(Peer& peer, kz::tools::BeastRequest& request) {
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

asio::awaitable<void> stop_reading(std::shared_ptr<Peer> peer, std::shared_ptr<PeerLog> log) {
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
asio::awaitable<void> keep_stream_after_close(std::shared_ptr<Peer> peer, std::shared_ptr<PeerLog> log) {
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
asio::awaitable<void> send_past_the_limit(std::shared_ptr<Peer> peer, std::shared_ptr<PeerLog> log) {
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

class FaultyService {
 public:
  FaultyService(SignalingFixture& f, Fault fault) : log_(std::make_shared<PeerLog>()) {
    auto log = log_;
    auto peers = peers_;
    f.service->add_upgrade_hook(std::string(kFaultyPath), [fault, log, peers](TlsStream stream,
                                                                             kz::tools::BeastRequest request,
                                                                             beast::flat_buffer) {
      auto peer = std::make_shared<Peer>(std::move(stream));
      {
        std::lock_guard lock(peers->mutex);
        peers->all.push_back(peer);
      }
      log->update([](PeerLog& l) { ++l.connections; });
      auto ex = peer->get_executor();
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Peer> p, kz::tools::BeastRequest req, Fault what,
             std::shared_ptr<PeerLog> l) -> asio::awaitable<void> {
            if (!co_await open(*p, req)) co_return;
            switch (what) {
              case Fault::StopsReading: co_await stop_reading(p, l); break;
              case Fault::KeepsStreamAfterClose: co_await keep_stream_after_close(p, l); break;
              case Fault::SendsPastTheLimit: co_await send_past_the_limit(p, l); break;
            }
          }(peer, std::move(request), fault, log),
          asio::detached);
    });
  }

  SignalingConfig config(const SignalingFixture& f) const {
    auto c = f.config();
    c.url = boost::urls::url(boost::urls::parse_uri("wss://127.0.0.1:" + std::to_string(f.service->port()) +
                                                    std::string(kFaultyPath))
                                 .value());
    return c;
  }

  PeerLog& log() { return *log_; }

 private:
  struct Peers {
    std::mutex mutex;
    std::vector<std::shared_ptr<Peer>> all;
  };
  std::shared_ptr<PeerLog> log_;
  std::shared_ptr<Peers> peers_ = std::make_shared<Peers>();
};

bool connected(const std::vector<SignalingEvent>& e) { return !e.empty(); }

// The agent's pongs and pings back up in its socket: the write that cannot
// finish is given up after one heartbeat interval and the link released.
TEST(SignalingPeerFaults, PeerThatStopsReadingEndsTheConnectionWithinAHeartbeat) {
  SignalingFixture f;
  FaultyService service(f, Fault::StopsReading);
  auto config = service.config(f);
  config.heartbeat_interval = 400ms;
  config.idle_timeout = 60s;
  ASSERT_TRUE(f.start(config).has_value());
  // The write backs up only once both sockets' buffers are full, and how soon
  // the peer's pings fill them depends on the machine's load: the bound is
  // generous, the outcome is what counts.
  const auto stopped = [](const auto& e) { return !e.empty() && e.back().template is<SignalingEvent::Stopped>(); };
  ASSERT_TRUE(f.wait_events(stopped, 60s)) << describe(f.events());
  EXPECT_EQ(describe(f.events()),
            "Connected(1) Disconnected(Transport(\"" + map_ws_error(boost::beast::error::timeout).display() +
                "\")) Stopped");
  EXPECT_TRUE(service.log().wait([](const PeerLog& l) { return l.agent_gone; }));
}

// Shutdown while the task is stuck in a write: the socket is closed under the
// write, and shutdown returns within the close time-out, not when the peer
// lets go. The heartbeat is far away, so only the stop can end the write.
TEST(SignalingPeerFaults, ShutdownWhileAWriteIsStuckReturnsPromptly) {
  SignalingFixture f;
  FaultyService service(f, Fault::StopsReading);
  auto config = service.config(f);
  config.heartbeat_interval = 60s;
  config.idle_timeout = 120s;
  config.close_timeout = 300ms;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events(connected));
  ASSERT_TRUE(service.log().wait([](const PeerLog& l) { return l.stalled; }));
  // Keep the outgoing queue full until the task stops taking texts: a text
  // not taken for 300 ms means the task is held in the write before it.
  auto sdp = kz::proto::Sdp::make(std::string(65'536, 'v'));
  ASSERT_TRUE(sdp.has_value());
  kz::proto::SdpAnswer answer;
  answer.sdp = std::move(*sdp);
  const kz::proto::Message big = answer;
  const bool writing = f.run<bool>([&]() -> boost::asio::awaitable<bool> {
    auto waker = std::make_shared<base::Waker>(co_await boost::asio::this_coro::executor);
    auto sub = f.handle.outgoing().subscribe(waker);
    for (int texts = 0; texts < 1000;) {
      if (try_signalling_send(f.handle, big).has_value()) {
        ++texts;
        continue;
      }
      const auto limit = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < limit && !try_signalling_send(f.handle, big).has_value())
        co_await waker->wait_until(limit);
      if (std::chrono::steady_clock::now() >= limit) co_return true;
      ++texts;
    }
    co_return false;
  });
  ASSERT_TRUE(writing);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.shutdown(3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(f.wait_stopped());
  EXPECT_EQ(describe(f.events()), "Connected(1) Disconnected(Shutdown) Stopped");
}

// The agent refuses a frame (close 1007, by the WebSocket client), the peer
// answers the close and keeps its stream open: the closing handshake is
// finished within the close time-out and the agent goes on to reconnect.
TEST(SignalingPeerFaults, HalfClosedLinkAfterARefusedFrameIsReleasedAndReconnected) {
  SignalingFixture f;
  FaultyService service(f, Fault::KeepsStreamAfterClose);
  auto config = service.config(f);
  config.close_timeout = 300ms;
  config.reconnect = true;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(service.log().wait([](const PeerLog& l) { return l.agent_close.has_value(); }));
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(service.log().agent_close, std::optional<std::uint16_t>(1007));
  ASSERT_TRUE(service.log().wait([](const PeerLog& l) { return l.agent_gone && l.connections >= 2; }, 5000ms))
      << describe(f.events());
  EXPECT_LT(std::chrono::steady_clock::now() - refused, 3s);
  ASSERT_TRUE(f.wait_events([](const auto& e) { return e.size() >= 3; }));
  const auto events = f.events();
  EXPECT_EQ(events[0].debug_string(), "Connected(1)");
  EXPECT_EQ(events[1].debug_string().find("Disconnected(Transport(\"falha de transporte: "), 0U)
      << events[1].debug_string();
  EXPECT_EQ(events[2].debug_string(), "Connected(1)");
}

// The agent refuses a text from its header (close 1009, by the WebSocket
// client) while the peer has megabytes of it still to send and reads nothing
// until they are out: the agent drains them and only then closes, so the
// peer gets the close code instead of a reset.
TEST(SignalingPeerFaults, CloseCodeReachesAPeerStillSendingPastTheLimit) {
  SignalingFixture f;
  FaultyService service(f, Fault::SendsPastTheLimit);
  auto config = service.config(f);
  config.close_timeout = 10s;  // a bound only: the drain ends with the peer's stream
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_stopped()) << describe(f.events());
  EXPECT_EQ(describe(f.events()), "Connected(1) Disconnected(MessageTooLarge) Stopped");
  ASSERT_TRUE(service.log().wait([](const PeerLog& l) { return l.agent_gone; }));
  EXPECT_TRUE(service.log().sent_all);
  EXPECT_EQ(service.log().agent_close, std::optional<std::uint16_t>(1009));
}

}  // namespace
}  // namespace kz::net
