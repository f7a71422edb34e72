// Video between two engines in memory: the offerer sends H.264, the answerer
// receives it. Access units, key-frame requests, NACK repair, statistics under
// loss and the egress estimate under a throttled link.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine_pair.hpp"
#include "kz/rtc/h264_rtp.hpp"
#include "kz/rtc/rtcp.hpp"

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

// Annex-B: SPS + PPS + IDR for a key unit, one slice otherwise; no zero
// bytes inside, so the units come back byte for byte.
Bytes make_unit(std::size_t size, bool key, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes u;
  auto nal = [&](std::uint8_t header, std::size_t n) {
    u.insert(u.end(), {0, 0, 0, 1, header});
    for (std::size_t i = 1; i < n; ++i) u.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  };
  if (key) {
    nal(0x67, 12);
    nal(0x68, 4);
    nal(0x65, size);
  } else {
    nal(0x41, size);
  }
  return u;
}

bool is_rtp(const SimDatagram& d) { return classify_datagram(d.bytes) == DatagramKind::Rtp; }

struct VideoPair {
  explicit VideoPair(EngineConfig sender_config = {}, EngineConfig receiver_config = {})
      : a({kA}, std::move(sender_config)), b({kB}, std::move(receiver_config)) {
    net.add(a);
    net.add(b);
    negotiate(a, b, false, AnswerOptions{.receive_video = true});
    EXPECT_TRUE(net.run_until([&] { return a.dtls_connected() && b.dtls_connected(); }, 10s));
    mid = a.engine.negotiated()->video->mid;
    auto w = a.engine.media_writer(mid);
    EXPECT_TRUE(w);
    writer.emplace(*w);
  }

  // Writes `count` units at 30 a second; unit i is a key unit when `key(i)`.
  std::vector<Bytes> stream(int count, std::size_t key_size, std::size_t delta_size,
                            const std::function<bool(int)>& key = [](int i) { return i == 0; }) {
    std::vector<Bytes> units;
    const auto params = writer->payload_params();
    for (int i = 0; i < count; ++i) {
      units.push_back(make_unit(key(i) ? key_size : delta_size, key(i), static_cast<std::uint32_t>(i + seed)));
      auto r = writer->write(params.front().payload_type, net.now, media_time, units.back());
      EXPECT_TRUE(r) << r.error().display();
      media_time += 3000;
      net.run_for(33ms);
    }
    seed += static_cast<std::uint32_t>(count);
    return units;
  }

  SimNet net;
  EnginePeer a, b;
  std::string mid;
  std::optional<MediaWriter> writer;
  std::uint64_t media_time = 0;
  std::uint32_t seed = 1;
};

TEST(EngineMedia, AccessUnitsArriveWholeWithTheirTimesAndFlags) {
  VideoPair p;
  ASSERT_EQ(p.b.events_of<EngineEvent::MediaAdded>().size(), 1u);
  EXPECT_EQ(p.b.events_of<EngineEvent::MediaAdded>()[0].direction, MediaDirection::RecvOnly);
  EXPECT_EQ(p.a.events_of<EngineEvent::MediaAdded>()[0].direction, MediaDirection::SendOnly);
  const auto params = p.writer->payload_params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].codec, "H264");
  EXPECT_EQ(params[0].clock_rate, 90000u);
  EXPECT_EQ(p.writer->payload_types(), std::vector<std::uint8_t>{params[0].payload_type});
  EXPECT_FALSE(p.a.engine.media_writer("no-such-mid"));

  // A 150 KB key unit every 30, 10 KB otherwise, one just under 4 MiB.
  auto units = p.stream(60, 150'000, 10'000, [](int i) { return i % 30 == 0; });
  const auto big = make_unit(4 * 1024 * 1024 - 100, true, 99);
  ASSERT_TRUE(p.writer->write(params[0].payload_type, p.net.now, p.media_time, big));
  units.push_back(big);
  p.net.run_for(500ms);

  const auto got = p.b.events_of<EngineEvent::MediaData>();
  ASSERT_EQ(got.size(), units.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, units[i]) << i;
    EXPECT_EQ(got[i].time, 3000 * i) << i;
    EXPECT_EQ(got[i].key_frame, i % 30 == 0 || i == 60) << i;
    EXPECT_TRUE(got[i].contiguous) << i;
    EXPECT_EQ(got[i].mid, p.mid);
  }
  EXPECT_TRUE(p.b.refused.empty()) << p.b.refused.front();
  // The receiver has nothing to write; wrong payload types and empty units are refused.
  auto rw = p.b.engine.media_writer(p.mid);
  ASSERT_TRUE(rw);
  EXPECT_FALSE(rw->write(params[0].payload_type, p.net.now, 0, units[1]));
  EXPECT_FALSE(p.writer->write(params[0].payload_type + 1, p.net.now, 0, units[1]));
  EXPECT_FALSE(p.writer->write(params[0].payload_type, p.net.now, 0, {}));
}

TEST(EngineMedia, KeyFrameRequestsReachTheSender) {
  VideoPair p;
  (void)p.stream(3, 2000, 500);
  auto rw = p.b.engine.media_writer(p.mid);
  ASSERT_TRUE(rw);
  for (auto kind : {EngineEvent::KeyFrameKind::PictureLoss, EngineEvent::KeyFrameKind::FullIntra}) {
    const auto before = p.a.events_of<EngineEvent::KeyFrameRequested>().size();
    ASSERT_TRUE(rw->request_key_frame(kind));
    p.net.run_for(400ms);  // past the receiver's spacing of its own requests
    const auto got = p.a.events_of<EngineEvent::KeyFrameRequested>();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().kind, kind);
    EXPECT_EQ(got.back().mid, p.mid);
  }
  // The sender has no incoming video to ask for.
  EXPECT_FALSE(p.writer->request_key_frame(EngineEvent::KeyFrameKind::PictureLoss));
}

TEST(EngineMedia, AStreamWithoutItsFirstKeyUnitMakesTheReceiverAsk) {
  VideoPair p;
  (void)p.stream(5, 2000, 800, [](int) { return false; });
  EXPECT_FALSE(p.a.events_of<EngineEvent::KeyFrameRequested>().empty());
}

TEST(EngineMedia, LostPacketsAreRepairedByNack) {
  VideoPair p;
  // 5% of the sender's RTP datagrams are lost the first time; a datagram seen
  // before (a retransmission, identical once protected) always passes.
  std::mt19937 rng(7);
  std::set<Bytes> seen;
  std::size_t dropped = 0, repeated = 0;
  bool lossy = true;
  p.net.filter = [&](const SimDatagram& d) {
    if (!is_rtp(d) || !p.a.owns(d.source)) return true;
    if (!seen.insert(d.bytes).second) {
      ++repeated;
      return true;
    }
    if (lossy && rng() % 100 < 5) {
      ++dropped;
      return false;
    }
    return true;
  };
  const auto units = p.stream(90, 30'000, 6'000, [](int i) { return i % 45 == 0; });
  // A lost last packet shows only once a later one arrives.
  lossy = false;
  (void)p.stream(2, 1000, 1000);
  p.net.run_for(500ms);
  EXPECT_GT(dropped, 20u);
  EXPECT_GE(repeated, dropped);
  const auto got = p.b.events_of<EngineEvent::MediaData>();
  ASSERT_EQ(got.size(), units.size() + 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(got[i].data, units[i]) << i;
    EXPECT_TRUE(got[i].contiguous) << i;
  }
}

TEST(EngineMedia, StatisticsShowTheInjectedLoss) {
  EngineConfig fast;
  fast.stats_interval = 500ms;
  VideoPair p(fast, fast);
  // 10% of the sender's RTP datagrams vanish for good (retransmissions too).
  std::mt19937 rng(3);
  std::set<Bytes> lost;
  std::vector<std::pair<Instant, std::size_t>> sent_by_a, delivered_to_b;
  p.net.filter = [&](const SimDatagram& d) {
    if (p.a.owns(d.source)) sent_by_a.emplace_back(p.net.now, d.bytes.size());
    const bool pass = [&] {
      if (!is_rtp(d) || !p.a.owns(d.source)) return true;
      if (lost.contains(d.bytes)) return false;
      if (rng() % 100 < 10) {
        lost.insert(d.bytes);
        return false;
      }
      return true;
    }();
    if (pass && p.b.owns(d.destination)) delivered_to_b.emplace_back(p.net.now + p.net.latency, d.bytes.size());
    return pass;
  };
  // Byte counts up to an instant: those exactly at it may or may not be in yet.
  auto sum = [](const auto& v, Instant at, bool inclusive) {
    std::uint64_t n = 0;
    for (const auto& [t, size] : v) {
      if (t < at || (inclusive && t == at)) n += size;
    }
    return n;
  };
  (void)p.stream(150, 8000, 8000, [](int i) { return i % 30 == 0; });
  const auto a_stats = p.a.events_of<EngineEvent::PeerStats>();
  const auto b_stats = p.b.events_of<EngineEvent::PeerStats>();
  ASSERT_GE(a_stats.size(), 8u);
  ASSERT_GE(b_stats.size(), 8u);
  const auto& sa = a_stats.back();
  const auto& sb = b_stats.back();
  ASSERT_TRUE(sa.egress_loss && sb.ingress_loss);
  EXPECT_NEAR(*sa.egress_loss, 0.10, 0.05);
  EXPECT_NEAR(*sb.ingress_loss, 0.10, 0.05);
  ASSERT_TRUE(sa.rtt);
  using Ms = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Ms(*sa.rtt).count(), 10.0, 2.0) << "5 ms each way";
  ASSERT_TRUE(sa.selected_pair);
  EXPECT_EQ(sa.selected_pair->local, kA);
  // Every datagram counts, since the connection began (the counters start
  // with ICE; the filter sees only what follows it).
  EXPECT_GT(sa.bytes_sent, 1'100'000u) << "150 units of 8 KB";
  EXPECT_GE(sa.bytes_sent - a_stats.front().bytes_sent,
            sum(sent_by_a, sa.at, false) - sum(sent_by_a, a_stats.front().at, true));
  EXPECT_LE(sa.bytes_sent - a_stats.front().bytes_sent,
            sum(sent_by_a, sa.at, true) - sum(sent_by_a, a_stats.front().at, false));
  EXPECT_GE(sb.bytes_received - b_stats.front().bytes_received,
            sum(delivered_to_b, sb.at, false) - sum(delivered_to_b, b_stats.front().at, true));
  EXPECT_LE(sb.bytes_received - b_stats.front().bytes_received,
            sum(delivered_to_b, sb.at, true) - sum(delivered_to_b, b_stats.front().at, false));
  EXPECT_EQ(sa.at - a_stats[a_stats.size() - 2].at, 500ms);
}

TEST(EngineMedia, TheEstimateFallsWhenThrottledAndRecovers) {
  EngineConfig with_estimate;
  with_estimate.initial_bitrate_bps = 1'000'000;
  VideoPair p(with_estimate);
  EXPECT_TRUE(p.b.events_of<EngineEvent::EgressBitrateEstimate>().empty()) << "off without a starting rate";
  // About 1 Mbit/s of video throughout.
  bool throttled = false;
  double tokens = 0;
  Instant last = p.net.now;
  p.net.filter = [&](const SimDatagram& d) {
    if (!is_rtp(d) || !p.a.owns(d.source) || !throttled) return true;
    // A 300 kbit/s bottleneck without a queue.
    tokens = std::min(6000.0, tokens + 300'000 / 8.0 * std::chrono::duration<double>(p.net.now - last).count());
    last = p.net.now;
    if (tokens < static_cast<double>(d.bytes.size())) return false;
    tokens -= static_cast<double>(d.bytes.size());
    return true;
  };
  auto estimate = [&] {
    auto e = p.a.events_of<EngineEvent::EgressBitrateEstimate>();
    EXPECT_FALSE(e.empty());
    if (e.empty()) return 0.0;
    EXPECT_EQ(e.back().kind, EngineEvent::EstimateKind::TransportWide);
    return e.back().bps;
  };
  (void)p.stream(90, 4000, 4000);
  const double before = estimate();
  EXPECT_GE(before, 1'000'000);
  throttled = true;
  last = p.net.now;
  (void)p.stream(150, 4000, 4000);
  const double during = estimate();
  EXPECT_LT(during, 0.5 * before);
  // Growing by 8% a report, it is back within 40 s.
  throttled = false;
  (void)p.stream(1200, 4000, 4000);
  EXPECT_GE(estimate(), 1'000'000);
}

TEST(EngineMedia, APeersRembCapsTheEstimate) {
  EngineConfig with_estimate;
  with_estimate.initial_bitrate_bps = 2'000'000;
  VideoPair p(with_estimate);
  (void)p.stream(10, 4000, 4000);
  // The receiving engine has no estimator of its own; its REMB goes out as raw RTCP.
  const std::vector<RtcpPacket> remb{ReceiverReport{.ssrc = 99}, Remb{99, 250'000, {}}};
  ASSERT_TRUE(p.b.engine.write_rtcp(build_rtcp(remb)));
  p.net.run_for(50ms);
  auto e = p.a.events_of<EngineEvent::EgressBitrateEstimate>();
  ASSERT_FALSE(e.empty());
  EXPECT_LE(e.back().bps, 250'000);
  EXPECT_GT(e.back().bps, 240'000) << "REMB's mantissa keeps it within a part in 2^17";
  // Loss-free reports later do not lift it past the REMB.
  (void)p.stream(90, 4000, 4000);
  EXPECT_LE(p.a.events_of<EngineEvent::EgressBitrateEstimate>().back().bps, 250'000);
}

}  // namespace
}  // namespace kz::rtc
