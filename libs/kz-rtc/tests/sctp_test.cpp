// Two SCTP associations on one usrsctp stack, joined in memory on a virtual
// clock with seeded loss: messages whole and in order up to the size cap,
// back-pressure and its recovery, stream resets, shutdown, packet sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "kz/rtc/sctp.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

struct Side {
  SctpAssociation assoc;
  std::vector<SctpEvent::Message> messages;
  std::vector<std::uint16_t> resets;
  std::vector<SctpEvent::Closed> closed;
  std::size_t lows = 0;
  bool connected = false;
};

struct SctpPair {
  Side a;
  Side b;
  Instant now = Instant{} + 1h;
  double loss = 0;
  std::mt19937 rng{7};
  std::size_t largest_packet = 0;
  std::size_t packets = 0;
  // When set, time comes from a clock shared with other pairs: it gets the
  // instant this pair wants and returns the one to use.
  std::function<Instant(Instant)> clock;

  explicit SctpPair(const SctpConfig& ca = {}, const SctpConfig& cb = {})
      : a{SctpAssociation::create(ca).value()}, b{SctpAssociation::create(cb).value()} {}

  void connect() {
    ASSERT_TRUE(a.assoc.connect(now));
    ASSERT_TRUE(b.assoc.connect(now));
    ASSERT_TRUE(run_until([&] { return a.connected && b.connected; }, 30s));
  }

  static void collect(Side& s) {
    while (auto e = s.assoc.poll_event()) {
      if (auto* m = std::get_if<SctpEvent::Message>(&e->value)) {
        s.messages.push_back(std::move(*m));
      } else if (auto* r = std::get_if<SctpEvent::StreamReset>(&e->value)) {
        s.resets.push_back(r->stream);
      } else if (auto* c = std::get_if<SctpEvent::Closed>(&e->value)) {
        s.closed.push_back(*c);
      } else if (std::holds_alternative<SctpEvent::BufferedAmountLow>(e->value)) {
        ++s.lows;
      } else {
        s.connected = true;
      }
    }
  }

  // Delivers what is queued (no latency), repeatedly, until both are quiet.
  void shuttle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        while (auto p = from->assoc.poll_packet()) {
          moved = true;
          ++packets;
          largest_packet = std::max(largest_packet, p->size());
          if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) continue;
          to->assoc.handle_packet(now, *p);
        }
      }
    }
    collect(a);
    collect(b);
  }

  // One tick of virtual time per round; false when `within` passed first.
  bool run_until(const std::function<bool()>& done, Duration within) {
    const Instant limit = now + within;
    for (;;) {
      shuttle();
      if (done()) return true;
      std::optional<Instant> next;
      for (auto* s : {&a, &b}) {
        if (auto t = s->assoc.timeout(); t && (!next || *t < *next)) next = *t;
      }
      if (!next || *next > limit) return false;
      now = std::max(now, *next);
      if (clock) now = std::max(now, clock(now));
      for (auto* s : {&a, &b}) {
        if (auto t = s->assoc.timeout(); t && *t <= now) s->assoc.handle_timeout(now);
      }
    }
  }
};

TEST(Sctp, MessagesArriveWholeAndInOrderOnEveryStreamWithAndWithoutLoss) {
  // From one byte to a few hundred packets, around the fragment size and the
  // 64 KiB marks, on two streams each way.
  const std::size_t sizes[] = {1, 2, 1119, 1120, 1121, 4096, 65535, 65536, 65537, 262144, 3, 300000};
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(::testing::Message() << "loss " << loss);
    SctpPair pair;
    pair.loss = loss;
    pair.connect();
    std::vector<SctpEvent::Message> sent_ab, sent_ba;
    std::uint32_t seed = 0;
    for (std::size_t size : sizes) {
      for (std::uint16_t stream : {std::uint16_t{0}, std::uint16_t{3}}) {
        const auto ppid = size % 2 ? Ppid::Binary : Ppid::String;
        auto ab = pattern(size, ++seed), ba = pattern(size, ++seed);
        ASSERT_TRUE(pair.a.assoc.send(stream, ppid, ab, {}).value_or(false)) << size;
        ASSERT_TRUE(pair.b.assoc.send(stream + 1, ppid, ba, {}).value_or(false)) << size;
        sent_ab.push_back({stream, static_cast<std::uint32_t>(ppid), std::move(ab)});
        sent_ba.push_back({static_cast<std::uint16_t>(stream + 1), static_cast<std::uint32_t>(ppid), std::move(ba)});
        // Keep well inside the 1 MiB send buffer.
        ASSERT_TRUE(pair.run_until([&] { return pair.a.assoc.buffered_amount() + pair.b.assoc.buffered_amount() < 300000; },
                                   60s));
      }
    }
    ASSERT_TRUE(pair.run_until(
        [&] { return pair.b.messages.size() == sent_ab.size() && pair.a.messages.size() == sent_ba.size(); }, 120s))
        << pair.b.messages.size() << "/" << sent_ab.size() << " and " << pair.a.messages.size() << "/" << sent_ba.size();
    for (auto [got, sent] : {std::pair{&pair.b.messages, &sent_ab}, std::pair{&pair.a.messages, &sent_ba}}) {
      // Per stream, the order of sending; across streams SCTP promises none.
      for (std::uint16_t stream : {0, 1, 3, 4}) {
        std::vector<const SctpEvent::Message*> g, s;
        for (const auto& m : *got) if (m.stream == stream) g.push_back(&m);
        for (const auto& m : *sent) if (m.stream == stream) s.push_back(&m);
        ASSERT_EQ(g.size(), s.size()) << "stream " << stream;
        for (std::size_t i = 0; i < g.size(); ++i) {
          EXPECT_EQ(g[i]->ppid, s[i]->ppid);
          ASSERT_EQ(g[i]->data.size(), s[i]->data.size()) << "stream " << stream << " message " << i;
          EXPECT_TRUE(g[i]->data == s[i]->data) << "stream " << stream << " message " << i;
        }
      }
    }
    // Every packet fits one DTLS record of a 1200-byte datagram.
    EXPECT_LE(pair.largest_packet, SctpConfig{}.mtu);
    EXPECT_GT(pair.largest_packet, 1000u);  // and the path MTU is not needlessly small
  }
}

TEST(Sctp, ReceivedMessagesAreCutOneByteAboveTheLimit) {
  SctpConfig receiver;
  receiver.max_message = 5000;
  SctpPair pair({}, receiver);
  pair.connect();
  const std::size_t sizes[] = {4999, 5000, 5001, 5002, 70000, 1};
  for (std::size_t size : sizes) ASSERT_TRUE(pair.a.assoc.send(1, Ppid::Binary, pattern(size, 1), {}).value_or(false));
  ASSERT_TRUE(pair.run_until([&] { return pair.b.messages.size() == std::size(sizes); }, 30s));
  const std::size_t expected[] = {4999, 5000, 5001, 5001, 5001, 1};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(pair.b.messages[i].data.size(), expected[i]) << i;
    // What is kept is the message's beginning.
    EXPECT_TRUE(std::equal(pair.b.messages[i].data.begin(), pair.b.messages[i].data.end(), pattern(sizes[i], 1).begin()));
  }
}

TEST(Sctp, AFullSendBufferRefusesThenDrainsWithBufferedAmountLow) {
  SctpConfig small;
  small.buffer_bytes = 64 * 1024;
  SctpPair pair(small, {});
  pair.connect();
  // Nothing moves while we fill: the buffer must refuse at some point.
  std::vector<Bytes> accepted;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto m = pattern(10000, i);
    auto r = pair.a.assoc.send(2, Ppid::Binary, m, {});
    ASSERT_TRUE(r) << r.error().display();
    if (!*r) break;
    accepted.push_back(std::move(m));
  }
  ASSERT_LT(accepted.size(), 64u) << "the send buffer never filled";
  ASSERT_GE(accepted.size(), 3u);
  EXPECT_GT(pair.a.assoc.buffered_amount(), small.buffered_amount_low);
  EXPECT_EQ(pair.a.lows, 0u);
  EXPECT_FALSE(pair.a.assoc.send(2, Ppid::Binary, pattern(10000, 99), {}).value());
  // Once the peer acknowledges, the amount falls to the threshold and writing works again.
  ASSERT_TRUE(pair.run_until([&] { return pair.a.lows > 0; }, 30s));
  EXPECT_LE(pair.a.assoc.buffered_amount(), small.buffered_amount_low);
  auto more = pattern(10000, 100);
  ASSERT_TRUE(pair.a.assoc.send(2, Ppid::Binary, more, {}).value());
  accepted.push_back(more);
  ASSERT_TRUE(pair.run_until([&] { return pair.b.messages.size() == accepted.size(); }, 30s));
  for (std::size_t i = 0; i < accepted.size(); ++i) EXPECT_TRUE(pair.b.messages[i].data == accepted[i]) << i;
  // Too big for the buffer at all: an error, not back-pressure.
  EXPECT_FALSE(pair.a.assoc.send(2, Ppid::Binary, pattern(small.buffer_bytes + 1, 1), {}));
}

TEST(Sctp, StreamResetReachesThePeerAndLeavesOtherStreamsWorking) {
  SctpPair pair;
  pair.connect();
  ASSERT_TRUE(pair.a.assoc.send(1, Ppid::String, pattern(10, 1), {}).value());
  ASSERT_TRUE(pair.a.assoc.reset_stream(1));
  ASSERT_TRUE(pair.a.assoc.reset_stream(3));  // a second one while the first is outstanding
  ASSERT_TRUE(pair.run_until([&] { return pair.b.resets.size() == 2; }, 30s));
  std::sort(pair.b.resets.begin(), pair.b.resets.end());
  EXPECT_EQ(pair.b.resets, (std::vector<std::uint16_t>{1, 3}));
  ASSERT_EQ(pair.b.messages.size(), 1u);  // data before the reset still arrives
  ASSERT_TRUE(pair.b.assoc.reset_stream(1));
  ASSERT_TRUE(pair.run_until([&] { return !pair.a.resets.empty(); }, 30s));
  EXPECT_EQ(pair.a.resets, (std::vector<std::uint16_t>{1}));
  ASSERT_TRUE(pair.a.assoc.send(5, Ppid::Binary, pattern(3000, 2), {}).value());
  ASSERT_TRUE(pair.run_until([&] { return pair.b.messages.size() == 2; }, 30s));
  EXPECT_EQ(pair.b.messages[1].stream, 5);
}

TEST(Sctp, ShutdownIsOrderlyAndTheOtherSideSeesItAsThePeers) {
  SctpPair pair;
  pair.connect();
  ASSERT_TRUE(pair.a.assoc.send(0, Ppid::Binary, pattern(200000, 3), {}).value());
  pair.a.assoc.shutdown(pair.now);
  ASSERT_TRUE(pair.run_until([&] { return !pair.a.closed.empty() && !pair.b.closed.empty(); }, 30s));
  // Queued data goes out before the association ends.
  ASSERT_EQ(pair.b.messages.size(), 1u);
  EXPECT_EQ(pair.b.messages[0].data.size(), 200000u);
  EXPECT_FALSE(pair.a.closed[0].by_peer);
  EXPECT_TRUE(pair.b.closed[0].by_peer);
  EXPECT_EQ(pair.a.assoc.state(), SctpState::Closed);
  EXPECT_EQ(pair.b.assoc.state(), SctpState::Closed);
  EXPECT_FALSE(pair.a.assoc.timeout());
  EXPECT_FALSE(pair.b.assoc.send(0, Ppid::Binary, pattern(1, 1), {}));
}

TEST(Sctp, TheStackComesBackAfterTheLastAssociationIsGone) {
  // Each round tears the process-wide stack down and builds it again.
  for (int round = 0; round < 3; ++round) {
    SctpPair pair;
    pair.connect();
    ASSERT_TRUE(pair.a.assoc.send(0, Ppid::Binary, pattern(5000, round), {}).value());
    ASSERT_TRUE(pair.run_until([&] { return pair.b.messages.size() == 1; }, 10s)) << round;
  }
}

TEST(Sctp, PairsOnSeparateThreadsShareTheStack) {
  // Each thread drives its own pair; usrsctp's timers are one set for the
  // process, so a tick on one thread also runs the other pair's timers and
  // their packets must land in that pair's queue, under the one mutex.
  std::atomic<std::int64_t> shared_ms{0};
  const Instant base = Instant{} + 1h;
  auto shared_clock = [&](Instant wanted) {
    const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(wanted - base).count();
    auto cur = shared_ms.load();
    while (cur < want && !shared_ms.compare_exchange_weak(cur, want)) {
    }
    return base + std::chrono::milliseconds(std::max(cur, want));
  };
  constexpr int kPairs = 3;
  constexpr std::uint32_t kMessages = 40;
  std::vector<std::size_t> delivered(kPairs, 0);
  std::vector<std::size_t> intact(kPairs, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kPairs; ++t) {
      threads.emplace_back([&, t] {
        SctpPair pair;
        pair.clock = shared_clock;
        pair.loss = 0.02;
        pair.rng.seed(100 + t);
        if (!pair.a.assoc.connect(pair.now) || !pair.b.assoc.connect(pair.now)) return;
        if (!pair.run_until([&] { return pair.a.connected && pair.b.connected; }, 60s)) return;
        for (std::uint32_t i = 0; i < kMessages; ++i) {
          if (!pair.a.assoc.send(static_cast<std::uint16_t>(t), Ppid::Binary, pattern(3000 + i * 500, t * 1000 + i), {})
                   .value_or(false))
            return;
        }
        pair.run_until([&] { return pair.b.messages.size() == kMessages; }, 120s);
        delivered[t] = pair.b.messages.size();
        for (std::uint32_t i = 0; i < pair.b.messages.size(); ++i) {
          const auto& m = pair.b.messages[i];
          if (m.stream == t && m.data == pattern(3000 + i * 500, t * 1000 + i)) ++intact[t];
        }
      });
    }
  }
  for (int t = 0; t < kPairs; ++t) {
    EXPECT_EQ(delivered[t], kMessages) << "pair " << t;
    EXPECT_EQ(intact[t], kMessages) << "pair " << t;
  }
}

}  // namespace
}  // namespace kz::rtc
