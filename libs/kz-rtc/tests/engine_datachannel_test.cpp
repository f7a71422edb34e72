// Data channels between two engines on the simulated network: the offerer
// opens "kz-ctl" and "kz-bulk" in band, the answerer acknowledges; messages
// both ways through loss, back-pressure and its recovery, closing a channel,
// and a peer that shuts the association down.
#include <gtest/gtest.h>

#include <map>

#include "engine_pair.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using test::EnginePeer;
using test::negotiate;
using test::sim_addr;
using test::SimDatagram;
using test::SimNet;
using Bytes = std::vector<std::uint8_t>;

const SocketAddr kA = sim_addr("127.0.0.1", 41001);
const SocketAddr kB = sim_addr("127.0.0.2", 41002);

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Channel ids by label, from the ChannelOpen events a peer saw.
std::map<std::string, std::uint16_t> opened(const EnginePeer& p) {
  std::map<std::string, std::uint16_t> out;
  for (const auto& o : p.events_of<EngineEvent::ChannelOpen>()) out[o.label] = o.id;
  return out;
}

std::vector<EngineEvent::ChannelData> data_on(const EnginePeer& p, std::uint16_t id) {
  std::vector<EngineEvent::ChannelData> out;
  for (auto& d : p.events_of<EngineEvent::ChannelData>()) {
    if (d.id == id) out.push_back(std::move(d));
  }
  return out;
}

struct Connected {
  SimNet net;
  EnginePeer a;
  EnginePeer b;
  std::size_t largest_datagram = 0;

  explicit Connected(EngineConfig ca = {}, EngineConfig cb = {}, std::uint32_t seed = 1)
      : net(seed), a({kA}, std::move(ca)), b({kB}, std::move(cb)) {
    net.add(a), net.add(b);
    net.tap = [this](Instant, const SimDatagram& d) { largest_datagram = std::max(largest_datagram, d.bytes.size()); };
  }

  void open_channels() {
    negotiate(a, b);
    ASSERT_TRUE(net.run_until([&] { return opened(a).size() == 2 && opened(b).size() == 2; }, 30s))
        << opened(a).size() << " " << opened(b).size();
  }
};

TEST(EngineDataChannels, BothChannelsCarryEverySizeBothWaysInOrderThroughLoss) {
  Connected c;
  c.net.loss = 0.05;
  c.open_channels();
  for (auto* p : {&c.a, &c.b}) {
    EXPECT_TRUE(p->failures.empty()) << p->failures.front();
    for (const auto& [label, id] : opened(*p)) {
      auto info = p->engine.channel(id);
      ASSERT_TRUE(info) << label;
      EXPECT_EQ(info->label, label);
      EXPECT_TRUE(info->ordered);
      EXPECT_FALSE(info->max_retransmits);
      EXPECT_FALSE(info->max_lifetime_ms);
      EXPECT_EQ(info->protocol, "");
      EXPECT_FALSE(info->negotiated);
    }
  }
  // Both ends agree on the stream of each label.
  EXPECT_EQ(opened(c.a), opened(c.b));
  // One byte to each channel's limit, the empty message, text and binary.
  const std::map<std::string, std::vector<std::size_t>> sizes = {
      {"kz-ctl", {1, 0, 2, 1100, 1200, 4096, 65535, 65536}},
      {"kz-bulk", {1, 1500, 0, 100000, 262143, 262144}},
  };
  std::map<std::pair<EnginePeer*, std::uint16_t>, std::vector<std::pair<bool, Bytes>>> sent;
  std::uint32_t seed = 0;
  for (const auto& [label, list] : sizes) {
    for (std::size_t size : list) {
      for (auto [from, to] : {std::pair{&c.a, &c.b}, std::pair{&c.b, &c.a}}) {
        const auto id = opened(*from).at(label);
        const bool binary = size % 2 == 0;
        auto msg = pattern(size, ++seed);
        auto r = from->engine.write_channel(id, binary, msg);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(*r) << label << " " << size;
        sent[{to, id}].emplace_back(binary, std::move(msg));
      }
    }
  }
  auto all_arrived = [&] {
    for (const auto& [key, msgs] : sent) {
      if (data_on(*key.first, key.second).size() < msgs.size()) return false;
    }
    return true;
  };
  ASSERT_TRUE(c.net.run_until(all_arrived, 120s));
  for (const auto& [key, msgs] : sent) {
    auto got = data_on(*key.first, key.second);
    ASSERT_EQ(got.size(), msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(got[i].binary, msgs[i].first) << i;
      ASSERT_EQ(got[i].data.size(), msgs[i].second.size()) << "channel " << key.second << " message " << i;
      EXPECT_TRUE(got[i].data == msgs[i].second) << "channel " << key.second << " message " << i;
    }
  }
  EXPECT_GT(c.net.dropped, 0u);
  EXPECT_LE(c.largest_datagram, 1200u);
  for (auto* p : {&c.a, &c.b}) EXPECT_TRUE(p->failures.empty()) << p->failures.front();
}

TEST(EngineDataChannels, TheAnswererSeesEachChannelAsTheOffererDescribedIt) {
  // What the transport's admission reads: ordering, reliability, protocol.
  const DataChannelConfig configs[] = {
      {"reliable", true, "", std::nullopt, std::nullopt},
      {"unordered", false, "", std::nullopt, std::nullopt},
      {"rexmit", true, "p1", 3u, std::nullopt},
      {"timed", false, "chat", std::nullopt, 1500u},
  };
  Connected c;
  ChangeSet changes;
  for (const auto& cfg : configs) changes.add_channel(cfg);
  auto pending = c.a.engine.create_offer(changes);
  ASSERT_TRUE(pending && *pending);
  auto answer = c.b.engine.accept_offer((*pending)->offer);
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(c.a.engine.accept_answer(std::move(**pending), *answer));
  ASSERT_TRUE(c.net.run_until([&] { return opened(c.b).size() == std::size(configs); }, 30s));
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.label);
    for (auto* p : {&c.a, &c.b}) {
      auto info = p->engine.channel(opened(*p).at(cfg.label));
      ASSERT_TRUE(info);
      EXPECT_EQ(info->ordered, cfg.ordered);
      EXPECT_EQ(info->protocol, cfg.protocol);
      EXPECT_EQ(info->max_retransmits, cfg.max_retransmits);
      EXPECT_EQ(info->max_lifetime_ms, cfg.max_lifetime_ms);
    }
    // Each carries a message both ways, whatever its delivery.
    const auto id = opened(c.a).at(cfg.label);
    ASSERT_TRUE(c.a.engine.write_channel(id, false, pattern(300, id)).value());
    ASSERT_TRUE(c.b.engine.write_channel(id, true, pattern(300, id + 1)).value());
  }
  ASSERT_TRUE(c.net.run_until([&] {
    return c.a.events_of<EngineEvent::ChannelData>().size() == std::size(configs) &&
           c.b.events_of<EngineEvent::ChannelData>().size() == std::size(configs);
  }, 10s));
  for (const auto& d : c.b.events_of<EngineEvent::ChannelData>()) EXPECT_TRUE(d.data == pattern(300, d.id));
  for (const auto& d : c.a.events_of<EngineEvent::ChannelData>()) EXPECT_TRUE(d.data == pattern(300, d.id + 1));
}

TEST(EngineDataChannels, AFullSendBufferIsNotAcceptedAndRecoversAfterBufferedAmountLow) {
  EngineConfig small;
  small.data_channels.buffer_bytes = 128 * 1024;
  Connected c(small);
  c.open_channels();
  const auto id = opened(c.a).at("kz-bulk");
  std::vector<Bytes> accepted;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto m = pattern(16384, i);
    auto r = c.a.engine.write_channel(id, true, m);
    ASSERT_TRUE(r) << r.error().display();
    if (!*r) break;
    accepted.push_back(std::move(m));
  }
  ASSERT_LT(accepted.size(), 64u) << "the send buffer never filled";
  EXPECT_TRUE(c.a.events_of<EngineEvent::ChannelBufferedAmountLow>().empty());
  auto low_on = [&](std::uint16_t ch) {
    for (const auto& e : c.a.events_of<EngineEvent::ChannelBufferedAmountLow>()) {
      if (e.id == ch) return true;
    }
    return false;
  };
  ASSERT_TRUE(c.net.run_until([&] { return low_on(id); }, 30s));
  // The other channel did not write, so it has nothing to be told.
  EXPECT_FALSE(low_on(opened(c.a).at("kz-ctl")));
  auto more = pattern(16384, 1000);
  ASSERT_TRUE(c.a.engine.write_channel(id, true, more).value());
  accepted.push_back(std::move(more));
  ASSERT_TRUE(c.net.run_until([&] { return data_on(c.b, id).size() == accepted.size(); }, 30s));
  auto got = data_on(c.b, id);
  for (std::size_t i = 0; i < accepted.size(); ++i) EXPECT_TRUE(got[i].data == accepted[i]) << i;
  // Larger than the whole buffer: an error, not back-pressure.
  EXPECT_FALSE(c.a.engine.write_channel(id, true, pattern(small.data_channels.buffer_bytes + 1, 1)));
}

TEST(EngineDataChannels, ClosingAChannelClosesItOnBothSides) {
  // Either end may close: the opener and the one that acknowledged.
  for (bool opener_closes : {true, false}) {
    SCOPED_TRACE(opener_closes ? "opener closes" : "answerer closes");
    Connected c;
    c.open_channels();
    auto& closer = opener_closes ? c.a : c.b;
    auto& other = opener_closes ? c.b : c.a;
    const auto ctl = opened(c.a).at("kz-ctl"), bulk = opened(c.a).at("kz-bulk");
    ASSERT_TRUE(closer.engine.close_channel(ctl));
    auto closed = [](const EnginePeer& p, std::uint16_t id) {
      for (const auto& e : p.events_of<EngineEvent::ChannelClosed>()) {
        if (e.id == id) return true;
      }
      return false;
    };
    ASSERT_TRUE(c.net.run_until([&] { return closed(c.a, ctl) && closed(c.b, ctl); }, 10s));
    for (auto* p : {&c.a, &c.b}) {
      EXPECT_FALSE(p->engine.channel(ctl));
      EXPECT_FALSE(p->engine.write_channel(ctl, false, pattern(3, 1)));
      EXPECT_EQ(p->events_of<EngineEvent::ChannelClosed>().size(), 1u);
    }
    // The other channel goes on.
    ASSERT_TRUE(other.engine.write_channel(bulk, true, pattern(5000, 2)).value());
    ASSERT_TRUE(c.net.run_until([&] { return data_on(closer, bulk).size() == 1; }, 10s));
  }
}

TEST(EngineDataChannels, APeerShuttingTheAssociationDownIsATypedError) {
  Connected c;
  c.open_channels();
  c.a.engine.disconnect(c.net.now);
  ASSERT_TRUE(c.net.run_until([&] { return !c.b.errors.empty(); }, 10s));
  ASSERT_EQ(c.b.errors.size(), 1u);
  EXPECT_EQ(c.b.errors[0].kind, RtcErrorKind::Sctp);
  EXPECT_NE(c.b.errors[0].display().find("shutdown called in non-Established state"), std::string::npos)
      << c.b.errors[0].display();
  // Our side completes its disconnect once the shutdown is through, with no error.
  ASSERT_TRUE(c.net.run_until([&] { return !c.a.events_of<EngineEvent::Closed>().empty(); }, 10s));
  EXPECT_TRUE(c.a.errors.empty());
  EXPECT_FALSE(c.a.events_of<EngineEvent::Closed>()[0].by_peer);
  // Writing is over on both sides, and nothing is left to wake for.
  EXPECT_FALSE(c.a.engine.write_channel(opened(c.a).at("kz-ctl"), false, pattern(1, 1)));
  EXPECT_FALSE(c.b.engine.write_channel(opened(c.b).at("kz-ctl"), false, pattern(1, 1)));
  ASSERT_TRUE(c.net.run_until([&] { return !c.b.events_of<EngineEvent::Closed>().empty(); }, 10s));
  c.net.run_for(1min);
  EXPECT_FALSE(c.a.deadline());
  EXPECT_FALSE(c.b.deadline());
  EXPECT_FALSE(c.a.engine.channel(opened(c.a).at("kz-ctl")));
}

}  // namespace
}  // namespace kz::rtc
