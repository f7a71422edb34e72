#include "kz/rtc/rtcp.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace kz::rtc {
namespace {

using test::Bytes;
using test::from_hex;

ReportBlock block(std::uint32_t ssrc, std::int32_t lost) {
  return {.ssrc = ssrc, .fraction_lost = 25, .cumulative_lost = lost, .highest_sequence = 0x0001FFFF,
          .jitter = 1234, .last_sr = 0xAABBCCDD, .delay_since_last_sr = 0x00010000};
}

TEST(Rtcp, EveryPacketTypeRoundTripsAloneAndInOneCompound) {
  const std::vector<RtcpPacket> packets{
      SenderReport{.ssrc = 1, .ntp_time = 0xE1234567'89ABCDEFull, .rtp_time = 90000, .packet_count = 10,
                   .octet_count = 12000, .reports = {block(2, 7)}},
      SenderReport{.ssrc = 11},
      ReceiverReport{.ssrc = 3, .reports = {block(4, -3), block(5, 0x7FFFFF)}},
      ReceiverReport{.ssrc = 3},
      SourceDescription{{{1, {{1, "kz-video"}}}, {2, {{1, "abc"}, {6, "tool"}}}, {3, {}}}},
      SourceDescription{{{1, {{1, "abcdefgh"}}}}},  // items end on a word boundary
      Bye{{1, 2}, "bye"},
      Bye{{9}, ""},
      GenericNack{5, 6, {100, 101, 116, 117, 300}},
      PictureLossIndication{7, 8},
      FullIntraRequest{9, {{10, 3}, {11, 255}}},
      Remb{12, 2'500'000 - 2'500'000 % 16, {13, 14}},
      UnknownRtcp{207, 4, {1, 2, 3, 4}},
  };
  for (const auto& p : packets) {
    const auto bytes = build_rtcp(std::span(&p, 1));
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto back = parse_rtcp(bytes);
    ASSERT_TRUE(back) << back.error().display() << " (index " << p.index() << ")";
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), p) << "index " << p.index();
  }
  const auto compound = build_rtcp(packets);
  auto back = parse_rtcp(compound);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, packets);
}

TEST(Rtcp, KnownWireForms) {
  // PLI from 0x11111111 about 0x22222222.
  EXPECT_EQ(build_rtcp(std::vector<RtcpPacket>{PictureLossIndication{0x11111111, 0x22222222}}),
            from_hex("81 ce 00 02 11 11 11 11 22 22 22 22"));
  // NACK with PID 0xFFFF and BLP 0x0003: the list wraps to 0 and 1.
  auto nack = parse_rtcp(from_hex("81 cd 00 03 00 00 00 01 00 00 00 02 ff ff 00 03"));
  ASSERT_TRUE(nack);
  EXPECT_EQ(std::get<GenericNack>(nack->front()).lost, (std::vector<std::uint16_t>{0xFFFF, 0, 1}));
  // REMB: exponent 3, mantissa 0x3FFFF -> 2,097,144 bit/s.
  auto remb = parse_rtcp(from_hex("8f ce 00 05 00 00 00 01 00 00 00 00 52 45 4d 42 01 0f ff ff 00 00 00 09"));
  ASSERT_TRUE(remb) << remb.error().display();
  EXPECT_EQ(std::get<Remb>(remb->front()), (Remb{1, 0x3FFFFull << 3, {9}}));
  // A bitrate that needs rounding is written down, to within a part in 2^17.
  auto rounded = parse_rtcp(build_rtcp(std::vector<RtcpPacket>{Remb{1, 123'456'789, {}}}));
  ASSERT_TRUE(rounded);
  const auto bps = std::get<Remb>(rounded->front()).bitrate_bps;
  EXPECT_LE(bps, 123'456'789u);
  EXPECT_GT(bps, 123'456'789u - 123'456'789u / (1u << 17));
  // A padded reduced-size PLI: the padding is not part of the packet.
  auto padded = parse_rtcp(from_hex("a1 ce 00 03 11 11 11 11 22 22 22 22 00 00 00 04"));
  ASSERT_TRUE(padded) << padded.error().display();
  EXPECT_EQ(std::get<PictureLossIndication>(padded->front()), (PictureLossIndication{0x11111111, 0x22222222}));
}

TEST(Rtcp, MalformedCompoundsAreRefused) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"header cut", "80 c9 00"},
      {"version 1", "41 c9 00 01 00 00 00 01"},
      {"length past the end", "80 c9 00 02 00 00 00 01"},
      {"report count past the length", "81 c9 00 01 00 00 00 01"},
      {"sender report too short", "80 c8 00 01 00 00 00 01"},
      {"padding on the first of two", "a0 c9 00 01 00 00 00 01 81 ce 00 02 00 00 00 01 00 00 00 02"},
      {"padding of zero", "a0 c9 00 01 00 00 00 00"},
      {"padding past the body", "a0 c9 00 01 00 00 00 09"},
      {"SDES item past the end", "81 ca 00 02 00 00 00 01 01 09 61 62"},
      {"SDES chunk without its end", "81 ca 00 02 00 00 00 01 01 02 61 62"},
      {"SDES count over the chunks", "82 ca 00 02 00 00 00 01 01 01 61 00"},
      {"BYE count past the end", "83 cb 00 01 00 00 00 01"},
      {"BYE reason past the end", "81 cb 00 02 00 00 00 01 09 61 62 63"},
      {"feedback without media SSRC", "81 ce 00 01 00 00 00 01"},
      {"NACK without entries", "81 cd 00 02 00 00 00 01 00 00 00 02"},
      {"FIR entry cut", "84 ce 00 03 00 00 00 01 00 00 00 00 00 00 00 05"},
      {"REMB sources past the end", "8f ce 00 04 00 00 00 01 00 00 00 00 52 45 4d 42 02 0f ff ff"},
      {"a good RR then garbage", "80 c9 00 01 00 00 00 01 00 00"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtcp(from_hex(c.hex))) << c.name;
}

TEST(Rtcp, EveryCutOfACompoundInsideAPacketIsRefused) {
  const std::vector<RtcpPacket> packets{
      SenderReport{.ssrc = 1, .reports = {block(2, 1)}}, SourceDescription{{{1, {{1, "cname-of-it"}}}}},
      GenericNack{1, 2, {5, 9}}, Remb{1, 1'000'000, {2}}};
  std::vector<std::size_t> boundaries{0};
  Bytes whole;
  for (const auto& p : packets) {
    append_rtcp(p, whole);
    boundaries.push_back(whole.size());
  }
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = parse_rtcp(part);
    const auto at = std::find(boundaries.begin(), boundaries.end(), cut);
    if (cut == 0 || at == boundaries.end()) {
      EXPECT_FALSE(r) << "cut at " << cut;
    } else {
      ASSERT_TRUE(r) << "cut at " << cut;
      EXPECT_EQ(r->size(), static_cast<std::size_t>(at - boundaries.begin()));
    }
  }
}

}  // namespace
}  // namespace kz::rtc
