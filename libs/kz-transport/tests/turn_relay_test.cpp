// The relay over the real TURN client, fed the replies a server would send.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "kz/base/log.hpp"
#include "kz/rtc/stun.hpp"
#include "kz/transport/turn_relay.hpp"

namespace kz::transport {
namespace {

namespace stun = rtc::stun;
namespace turn = rtc::turn;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Endpoint kLocal(boost::asio::ip::make_address("127.0.0.1"), 5000);
const Endpoint kServer(boost::asio::ip::make_address("127.0.0.1"), 3478);
const Endpoint kRelayedEp(boost::asio::ip::make_address("127.0.0.1"), 49160);
const Instant t0 = Instant{} + 1h;

base::Secret key() { return turn::Credentials("U", "P").key("R"); }

stun::Message decode(const OutgoingDatagram& d) {
  auto m = stun::Message::decode(d.data);
  EXPECT_TRUE(m);
  return std::move(*m);
}
Bytes ok(const stun::Message& req, std::vector<Endpoint> relayed = {}) {
  stun::MessageBuilder b(req.method(), stun::Class::Success, req.transaction_id());
  for (const auto& r : relayed) b.add_xor_address(turn::attr::kXorRelayedAddress, to_rtc(r));
  if (!relayed.empty()) b.add_u32(turn::attr::kLifetime, 600);
  return b.finish(key().bytes(), false);
}
Bytes refuse(const stun::Message& req, std::uint16_t code) {
  stun::MessageBuilder b(req.method(), stun::Class::Error, req.transaction_id());
  b.add_error_code(code, "x");
  if (code == stun::kUnauthorized) return b.add_text(stun::attr::kRealm, "R").add_text(stun::attr::kNonce, "n").finish(std::nullopt, false);
  return b.finish(key().bytes(), false);
}
std::vector<stun::Message> requests(const std::vector<OutgoingDatagram>& out, std::uint16_t method) {
  std::vector<stun::Message> r;
  for (const auto& d : out) {
    auto m = stun::Message::decode(d.data);
    if (m && m->method() == method && m->cls() == stun::Class::Request) r.push_back(std::move(*m));
  }
  return r;
}
// Payloads of the Send indications, in order.
std::vector<Bytes> sent_payloads(const std::vector<OutgoingDatagram>& out) {
  std::vector<Bytes> r;
  for (const auto& d : out) {
    auto m = stun::Message::decode(d.data);
    if (m && m->method() == turn::method::kSend) r.emplace_back(m->find(turn::attr::kData)->begin(), m->find(turn::attr::kData)->end());
  }
  return r;
}

struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::shared_ptr<spdlog::logger> log = base::logger("kz_transport::turn");
  spdlog::level::level_enum old = log->level();
  LogCapture() {
    sink->set_pattern("%l %v");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    log->sinks().pop_back();
    log->set_level(old);
  }
  bool has(const std::string& line) const {
    for (const auto& l : sink->last_formatted()) if (l.find(line) != std::string::npos) return true;
    return false;
  }
};

struct Fixture {
  OpenedRelay opened;
  TurnRelay& relay;
  Instant now = t0;
  explicit Fixture(turn::Settings s = {}) : opened(turn_relay_open(kLocal, kServer, "U", "P", t0, std::move(s))), relay(opened.relay) {}
  void allocate(std::vector<Endpoint> relayed = {kRelayedEp}) {
    auto first = decode(opened.datagrams.at(0));
    auto out = turn_relay_receive(relay, refuse(first, stun::kUnauthorized), now);
    ASSERT_EQ(out.datagrams.size(), 1u);
    auto done = turn_relay_receive(relay, ok(decode(out.datagrams[0]), relayed), now);
    ASSERT_EQ(done.relayed_address, kRelayedEp);
    ASSERT_EQ(relay.state, RelayState::Allocated);
  }
};

TEST(TurnRelay, OpenSendsTheAllocateAndReportsTheRelayedAddressOnce) {
  Fixture f;
  ASSERT_EQ(f.opened.datagrams.size(), 1u);
  EXPECT_EQ(f.opened.datagrams[0].source, kLocal);
  EXPECT_EQ(f.opened.datagrams[0].destination, kServer);
  EXPECT_EQ(decode(f.opened.datagrams[0]).method(), turn::method::kAllocate);
  EXPECT_EQ(f.relay.state, RelayState::Pending);
  // The first retransmission is due 500 ms after the epoch.
  EXPECT_EQ(f.relay.deadline, t0 + 500ms);
  // A dual allocation: the second address neither replaces nor repeats the first.
  const Endpoint v6(boost::asio::ip::make_address("::1"), 49161);
  f.allocate({kRelayedEp, v6});
  EXPECT_EQ(f.relay.relayed, kRelayedEp);
}

TEST(TurnRelay, DeadlineIsNeverCloserThanOneMillisecond) {
  turn::Settings s;
  s.rto = 0;  // the library asks to be woken now
  Fixture f(s);
  EXPECT_EQ(f.relay.deadline, t0 + 1ms);
}

TEST(TurnRelay, GivesUpAtTheGatheringDeadline) {
  LogCapture logs;
  Fixture f;
  EXPECT_TRUE(turn_relay_on_timer(f.relay, t0 + 100ms, false).empty());  // nothing due yet
  EXPECT_EQ(turn_relay_on_timer(f.relay, t0 + 500ms, false).size(), 1u);  // retransmission
  EXPECT_TRUE(turn_relay_on_timer(f.relay, t0 + 3s, true).empty());
  EXPECT_EQ(f.relay.state, RelayState::Failed);
  EXPECT_TRUE(logs.has("warning TURN 127.0.0.1:3478: alocação não concluída no prazo"));
  auto late = turn_relay_receive(f.relay, refuse(decode(f.opened.datagrams[0]), stun::kUnauthorized), t0 + 3s);
  EXPECT_TRUE(late.datagrams.empty());
}

TEST(TurnRelay, WrongPasswordFailsWithAWarning) {
  LogCapture logs;
  Fixture f;
  auto out = turn_relay_receive(f.relay, refuse(decode(f.opened.datagrams[0]), stun::kUnauthorized), t0);
  ASSERT_EQ(out.datagrams.size(), 1u);
  auto after = turn_relay_receive(f.relay, refuse(decode(out.datagrams[0]), stun::kUnauthorized), t0);
  EXPECT_FALSE(after.relayed_address);
  EXPECT_EQ(f.relay.state, RelayState::Failed);
  EXPECT_FALSE(f.relay.deadline);
  EXPECT_TRUE(logs.has("warning TURN 127.0.0.1:3478: alocação recusada"));
}

TEST(TurnRelay, PendingRelayDropsEngineDatagrams) {
  Fixture f;
  const Endpoint peer(boost::asio::ip::make_address("127.0.0.9"), 7);
  EXPECT_TRUE(turn_relay_send(f.relay, peer, Bytes{1}, t0).empty());
  EXPECT_TRUE(f.relay.pending.empty());
}

TEST(TurnRelay, OnePermissionForTwoPortsForwardedInOrder) {
  Fixture f;
  f.allocate();
  const auto ip = boost::asio::ip::make_address("127.0.0.9");
  auto first = turn_relay_send(f.relay, Endpoint(ip, 1), Bytes{1}, t0);
  auto second = turn_relay_send(f.relay, Endpoint(ip, 2), Bytes{2}, t0);
  auto perms = requests(first, turn::method::kCreatePermission);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_TRUE(requests(second, turn::method::kCreatePermission).empty());
  auto out = turn_relay_receive(f.relay, ok(perms[0]), t0);
  EXPECT_EQ(sent_payloads(out.datagrams), (std::vector<Bytes>{{1}, {2}}));
  EXPECT_TRUE(f.relay.pending.empty());
  // With the permission in place a datagram goes straight out.
  EXPECT_EQ(sent_payloads(turn_relay_send(f.relay, Endpoint(ip, 1), Bytes{3}, t0)), (std::vector<Bytes>{{3}}));
}

TEST(TurnRelay, SixtyFifthQueuedDatagramEvictsTheOldest) {
  Fixture f;
  f.allocate();
  const Endpoint peer(boost::asio::ip::make_address("127.0.0.9"), 7);
  std::vector<stun::Message> perms;
  for (int i = 0; i < 65; ++i) {
    for (auto& m : requests(turn_relay_send(f.relay, peer, Bytes{static_cast<std::uint8_t>(i)}, t0), turn::method::kCreatePermission))
      perms.push_back(std::move(m));
  }
  EXPECT_EQ(f.relay.pending.size(), 64u);
  ASSERT_EQ(perms.size(), 1u);
  auto out = turn_relay_receive(f.relay, ok(perms[0]), t0);
  auto got = sent_payloads(out.datagrams);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), Bytes{1});
  EXPECT_EQ(got.back(), Bytes{64});
}

TEST(TurnRelay, PermissionFailureDropsOnlyThatIp) {
  Fixture f;
  f.allocate();
  const Endpoint a(boost::asio::ip::make_address("127.0.0.9"), 7), b(boost::asio::ip::make_address("127.0.0.10"), 7);
  auto ra = requests(turn_relay_send(f.relay, a, Bytes{0xA}, t0), turn::method::kCreatePermission);
  auto rb = requests(turn_relay_send(f.relay, b, Bytes{0xB}, t0), turn::method::kCreatePermission);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  (void)turn_relay_receive(f.relay, refuse(ra[0], 403), t0);
  ASSERT_EQ(f.relay.pending.size(), 1u);
  EXPECT_EQ(f.relay.pending.front().peer, b);
  auto out = turn_relay_receive(f.relay, ok(rb[0]), t0);
  EXPECT_EQ(sent_payloads(out.datagrams), (std::vector<Bytes>{{0xB}}));
  // A later datagram to the refused IP asks again.
  EXPECT_EQ(requests(turn_relay_send(f.relay, a, Bytes{0xA}, t0), turn::method::kCreatePermission).size(), 1u);
}

// A request the library refuses at once must not leave later datagrams to
// that IP waiting behind the first for an answer that never comes.
TEST(TurnRelay, PermissionRefusedAtOnceIsAskedForAgain) {
  LogCapture logs;
  turn::Settings s;
  s.max_transactions = 1;
  s.channels = false;
  Fixture f(s);
  f.allocate();
  const Endpoint a(boost::asio::ip::make_address("127.0.0.9"), 7), b(boost::asio::ip::make_address("127.0.0.10"), 7);
  auto ra = requests(turn_relay_send(f.relay, a, Bytes{0xA}, t0), turn::method::kCreatePermission);
  ASSERT_EQ(ra.size(), 1u);
  // The library is busy: B's request is refused at once, B's datagram waits.
  EXPECT_TRUE(requests(turn_relay_send(f.relay, b, Bytes{0xB1}, t0), turn::method::kCreatePermission).empty());
  EXPECT_TRUE(logs.has("debug TURN permissão para 127.0.0.10: too many requests in flight"));
  (void)turn_relay_receive(f.relay, ok(ra[0]), t0);
  auto rb = requests(turn_relay_send(f.relay, b, Bytes{0xB2}, t0), turn::method::kCreatePermission);
  ASSERT_EQ(rb.size(), 1u);
  auto out = turn_relay_receive(f.relay, ok(rb[0]), t0);
  EXPECT_EQ(sent_payloads(out.datagrams), (std::vector<Bytes>{{0xB1}, {0xB2}}));
}

TEST(TurnRelay, CloseReleasesOnlyAnAllocation) {
  Fixture pending;
  EXPECT_TRUE(turn_relay_close(pending.relay, t0).empty());
  EXPECT_EQ(pending.relay.state, RelayState::Failed);

  Fixture f;
  f.allocate();
  auto out = turn_relay_close(f.relay, t0);
  auto release = requests(out, turn::method::kRefresh);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(release.size(), 1u);
  auto life = release[0].find(turn::attr::kLifetime);
  ASSERT_TRUE(life);
  EXPECT_EQ(Bytes(life->begin(), life->end()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(f.relay.state, RelayState::Failed);
}

}  // namespace
}  // namespace kz::transport
