#include "kz/rtc/video_stream.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_bytes.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

Bytes unit_of(std::size_t size, std::uint8_t header, std::uint32_t seed) {
  Bytes u{0, 0, 0, 1, header};
  for (std::size_t i = 1; i < size; ++i) u.push_back(static_cast<std::uint8_t>(1 + (i * 31 + seed) % 255));
  return u;
}

std::vector<RtcpPacket> parsed(const std::vector<std::uint8_t>& bytes) {
  auto r = parse_rtcp(bytes);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::vector<RtcpPacket>{};
}

template <typename T>
const T* find(const std::vector<RtcpPacket>& packets) {
  for (const auto& p : packets) {
    if (auto* x = std::get_if<T>(&p)) return x;
  }
  return nullptr;
}

// A sender and a receiver on a virtual clock with a 20 ms one-way delay; the
// test decides which RTP packets are lost.
struct Link {
  VideoSender sender{VideoSenderConfig{.payload_type = 102, .ssrc = 0xAAAA0001, .first_sequence = 65530,
                                       .timestamp_offset = 0xFFFFFF00u, .cname = "tx"}};
  VideoReceiver receiver{VideoReceiverConfig{.payload_type = 102, .ssrc = 0xBBBB0002, .cname = "rx",
                                             .assembler = {.reorder_wait = 30ms}}};
  Instant now = Instant{} + 1000s;
  std::vector<AccessUnit> units;
  std::size_t sent_packets = 0;

  void deliver(const std::vector<std::uint8_t>& packet) {
    auto v = parse_rtp(packet);
    ASSERT_TRUE(v);
    receiver.handle_rtp(now + 20ms, *v);
  }
  // Writes one unit; `lose(i)` drops the i-th packet of the whole run.
  void write(std::size_t size, std::uint8_t header, const std::function<bool(std::size_t)>& lose) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto media_time = static_cast<std::uint64_t>((now - Instant{}) / 1us) * 90 / 1000;
    sender.write(now, media_time, unit_of(size, header, static_cast<std::uint32_t>(sent_packets)), out);
    for (auto& p : out) {
      if (!lose(sent_packets++)) deliver(p);
    }
    while (auto u = receiver.poll_unit(now + 20ms)) units.push_back(std::move(*u));
  }
};

TEST(VideoStream, RttLossAndJitterFromAScriptedReportExchange) {
  Link l;
  // 100 units of 3 packets, every tenth packet lost, at 30 frames a second.
  for (int i = 0; i < 100; ++i) {
    l.write(3000, i == 0 ? 0x65 : 0x41, [](std::size_t n) { return n % 10 == 5; });
    (void)l.receiver.poll_feedback(l.now + 20ms);  // reports and NACKs the sender never hears
    l.now += 33ms;
  }
  auto sr_bytes = l.sender.poll_report(l.now);
  ASSERT_TRUE(sr_bytes);
  const auto sr_packets = parsed(*sr_bytes);
  const auto* sr = find<SenderReport>(sr_packets);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->packet_count, 300u);
  ASSERT_TRUE(find<SourceDescription>(sr_packets));
  EXPECT_EQ(find<SourceDescription>(sr_packets)->chunks[0].items[0].text, "tx");
  EXPECT_FALSE(l.sender.poll_report(l.now + 999ms)) << "one SR a second";

  l.receiver.handle_sender_report(l.now + 20ms, *sr);
  // The receiver's next report on its interval echoes the SR.
  const Instant sr_arrival = l.now + 20ms;
  std::vector<RtcpPacket> rr_packets;
  (void)l.receiver.poll_feedback(sr_arrival);  // NACK retries still due
  Instant report_at = sr_arrival + 250ms;
  // NACK retries go out in compounds of their own, with an RR without blocks.
  auto has_block = [](const std::vector<RtcpPacket>& v) {
    const auto* rr = find<ReceiverReport>(v);
    return rr && !rr->reports.empty();
  };
  for (; report_at <= sr_arrival + 1s && !has_block(rr_packets); report_at += 10ms) {
    if (auto f = l.receiver.poll_feedback(report_at)) rr_packets = parsed(*f);
  }
  report_at -= 10ms;
  const auto* rr = find<ReceiverReport>(rr_packets);
  ASSERT_TRUE(rr && rr->reports.size() == 1);
  const auto& b = rr->reports[0];
  const double held = std::chrono::duration<double>(report_at - sr_arrival).count();
  EXPECT_EQ(b.ssrc, 0xAAAA0001u);
  EXPECT_EQ(b.cumulative_lost, 30);
  EXPECT_NEAR(b.fraction_lost / 256.0, 0.10, 0.02);
  EXPECT_EQ(b.highest_sequence & 0xFFFF, (65530u + 299) & 0xFFFF) << "across the wrap";
  EXPECT_EQ(b.last_sr, ntp_middle(sr->ntp_time));
  EXPECT_NEAR(b.delay_since_last_sr / 65536.0, held, 0.001);
  EXPECT_GT(held, 0.0);
  EXPECT_LT(b.jitter, 2u) << "constant delay, media time from the same clock";
  EXPECT_NEAR(*l.receiver.loss(), 0.10, 0.02) << "over the last interval only";

  std::vector<std::vector<std::uint8_t>> ignored;
  for (const auto& p : rr_packets) (void)l.sender.handle_rtcp(report_at + 20ms, p, ignored);
  ASSERT_TRUE(l.sender.rtt());
  using Ms = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Ms(*l.sender.rtt()).count(), 40.0, 0.1);
  EXPECT_NEAR(*l.sender.loss(), 0.10, 0.02);
}

TEST(VideoStream, NackedPacketsAreSentAgainAndCompleteTheUnit) {
  Link l;
  // The lost packet is the second after the sequence number wraps.
  l.write(12000, 0x65, [](std::size_t n) { return n == 7; });
  EXPECT_TRUE(l.units.empty());
  auto fb = l.receiver.poll_feedback(l.now + 20ms);
  ASSERT_TRUE(fb);
  const auto packets = parsed(*fb);
  const auto* nack = find<GenericNack>(packets);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->media_ssrc, 0xAAAA0001u);
  EXPECT_EQ(nack->lost, (std::vector<std::uint16_t>{1}));
  EXPECT_FALSE(l.receiver.poll_feedback(l.now + 30ms)) << "not asked again before the retry interval";

  std::vector<std::vector<std::uint8_t>> again;
  for (const auto& p : packets) (void)l.sender.handle_rtcp(l.now + 40ms, p, again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(parse_rtp(again[0])->header.sequence, 1);
  l.now += 40ms;
  l.deliver(again[0]);
  auto unit = l.receiver.poll_unit(l.now + 20ms + 30ms);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data, unit_of(12000, 0x65, 0));
  EXPECT_TRUE(unit->key_frame);

  // Past the ~1 s history a NACK finds nothing.
  std::vector<std::vector<std::uint8_t>> late;
  l.now += 2s;
  l.write(100, 0x41, [](std::size_t) { return false; });
  for (const auto& p : packets) (void)l.sender.handle_rtcp(l.now, p, late);
  EXPECT_TRUE(late.empty());
}

TEST(VideoStream, KeyFrameRequestsReachTheSender) {
  for (bool full_intra : {false, true}) {
    Link l;
    l.write(100, 0x65, [](std::size_t) { return false; });
    (void)l.receiver.poll_feedback(l.now + 20ms);
    l.receiver.request_key_frame(full_intra);
    auto fb = l.receiver.poll_feedback(l.now + 21ms);
    ASSERT_TRUE(fb);
    SenderFeedback got;
    std::vector<std::vector<std::uint8_t>> ignored;
    for (const auto& p : parsed(*fb)) {
      auto f = l.sender.handle_rtcp(l.now + 40ms, p, ignored);
      got.key_frame |= f.key_frame;
      got.full_intra |= f.full_intra;
    }
    EXPECT_TRUE(got.key_frame);
    EXPECT_EQ(got.full_intra, full_intra);
  }
  // A stream that starts with a delta unit asks for a key frame by itself,
  // and not again within the interval.
  Link l;
  l.write(100, 0x41, [](std::size_t) { return false; });
  l.now += 100ms;
  while (auto u = l.receiver.poll_unit(l.now)) l.units.push_back(std::move(*u));
  ASSERT_EQ(l.units.size(), 1u);
  auto fb = l.receiver.poll_feedback(l.now);
  ASSERT_TRUE(fb);
  EXPECT_TRUE(find<PictureLossIndication>(parsed(*fb)));
  EXPECT_EQ(l.receiver.key_frames_requested(), 1u);
  l.receiver.request_key_frame();
  EXPECT_FALSE(l.receiver.poll_feedback(l.now + 100ms));
  EXPECT_TRUE(l.receiver.poll_feedback(l.now + 300ms));
}

TEST(VideoStream, HistoryKeepsTheNewestPacketsWithinItsByteBudgetAndAge) {
  VideoSender sender{VideoSenderConfig{.payload_type = 102, .ssrc = 7, .cname = "tx",
                                       .max_history_bytes = 50'000}};
  Instant now = Instant{} + 10s;
  // The sequence numbers of each unit's packets.
  std::vector<std::vector<std::uint16_t>> units;
  auto write = [&](std::size_t size) {
    std::vector<std::vector<std::uint8_t>> out;
    sender.write(now, 0, unit_of(size, 0x41, static_cast<std::uint32_t>(units.size())), out);
    units.emplace_back();
    for (const auto& p : out) units.back().push_back(parse_rtp(p)->header.sequence);
    now += 10ms;
  };
  auto answered = [&](std::uint16_t seq) {
    std::vector<std::vector<std::uint8_t>> again;
    (void)sender.handle_rtcp(now, GenericNack{9, 7, {seq}}, again);
    return again.size() == 1 && parse_rtp(again[0])->header.sequence == seq;
  };
  for (int i = 0; i < 5; ++i) write(20'000);
  EXPECT_LE(sender.history_bytes(), 50'000u);
  // The oldest packets went, one by one, until the newest unit fitted: two
  // whole units of ~20 KB and the tail of the one before remain.
  for (std::size_t u = 0; u < 2; ++u) {
    EXPECT_FALSE(answered(units[u].front())) << "unit " << u;
    EXPECT_FALSE(answered(units[u].back())) << "unit " << u;
  }
  EXPECT_FALSE(answered(units[2].front()));
  EXPECT_TRUE(answered(units[2].back()));
  for (std::size_t u = 3; u < 5; ++u) {
    EXPECT_TRUE(answered(units[u].front())) << "unit " << u;
    EXPECT_TRUE(answered(units[u].back())) << "unit " << u;
  }
  // A unit larger than the whole budget is kept whole, alone.
  write(80'000);
  EXPECT_GT(sender.history_bytes(), 50'000u);
  EXPECT_TRUE(answered(units[5].front()));
  EXPECT_TRUE(answered(units[5].back()));
  EXPECT_FALSE(answered(units[4].back()));
  // With nothing written for longer than the history's age, the report's
  // poll lets the packets go.
  now += 1500ms;
  (void)sender.poll_report(now);
  EXPECT_EQ(sender.history_bytes(), 0u);
  EXPECT_FALSE(answered(units[5].back()));
  // And the stream goes on.
  write(1000);
  EXPECT_TRUE(answered(units[6].front()));
}

TEST(VideoStream, PlayoutDelayRidesOnEveryPacketWithinTheSameDatagramSize) {
  // A key frame in many fragments, then a small unit in one packet, each
  // through a sender with and without the extension.
  const Bytes big = unit_of(20000, 0x65, 1);
  const Bytes small = unit_of(300, 0x41, 2);
  for (const std::optional<std::uint8_t> id : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{5}}) {
    VideoSender sender{VideoSenderConfig{.payload_type = 102, .ssrc = 7, .cname = "tx", .playout_delay_id = id}};
    VideoReceiver receiver{VideoReceiverConfig{.payload_type = 102, .ssrc = 8, .cname = "rx"}};
    const Instant now = Instant{} + 10s;
    std::vector<std::vector<std::uint8_t>> out;
    sender.write(now, 0, big, out);
    sender.write(now, 3000, small, out);
    ASSERT_GT(out.size(), 17u);
    std::size_t payload = 0;
    for (const auto& packet : out) {
      EXPECT_LE(packet.size(), kRtpHeaderSize + kH264PayloadBudget) << "the datagram's room is the same";
      auto v = parse_rtp(packet);
      ASSERT_TRUE(v) << v.error().display();
      if (id) {
        ASSERT_TRUE(v->header.extension);
        EXPECT_EQ(v->header.extension->profile, 0xBEDE);
        // id 5, length 3, minimum 0 and maximum 0.
        EXPECT_EQ(v->header.extension->data, (Bytes{0x52, 0, 0, 0}));
      } else {
        EXPECT_FALSE(v->header.extension);
      }
      payload += v->payload.size();
      receiver.handle_rtp(now, *v);
    }
    EXPECT_EQ(sender.octets_sent(), payload) << "payload octets only, as the SR counts them";
    std::vector<Bytes> units;
    while (auto u = receiver.poll_unit(now + 1s)) units.push_back(std::move(u->data));
    EXPECT_EQ(units, (std::vector<Bytes>{big, small}));
  }
}

TEST(BandwidthEstimator, FollowsLossAndRemb) {
  BandwidthEstimator e(1'000'000);
  e.on_loss_report(0.30f, 1'000'000);
  EXPECT_NEAR(e.estimate(), 850'000, 1);
  e.on_loss_report(0.05f, 1'000'000);
  EXPECT_NEAR(e.estimate(), 850'000, 1) << "between 2% and 10% it holds";
  for (int i = 0; i < 50; ++i) e.on_loss_report(0.0f, 1'000'000);
  EXPECT_DOUBLE_EQ(e.estimate(), 1'510'000) << "grows to 1.5x what was sent";
  e.on_remb(700'000);
  EXPECT_DOUBLE_EQ(e.estimate(), 700'000);
  e.on_loss_report(0.0f, 1'000'000);
  EXPECT_DOUBLE_EQ(e.estimate(), 700'000) << "never above the peer's REMB";
  for (int i = 0; i < 100; ++i) e.on_loss_report(1.0f, 1'000'000);
  EXPECT_DOUBLE_EQ(e.estimate(), 30'000) << "floor";
}

}  // namespace
}  // namespace kz::rtc
