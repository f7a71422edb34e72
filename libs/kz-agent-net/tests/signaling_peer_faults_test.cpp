// The signalling connection against services that misbehave at the socket:
// one that stops reading, one that answers the agent's close but keeps its
// stream open, one that goes on sending after the agent's close.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "faulty_peer.hpp"
#include "kz/net/signaling_rules.hpp"

namespace kz::net {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::Fault;
using testing::FaultyService;
using testing::PeerLog;
using testing::SignalingFixture;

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
