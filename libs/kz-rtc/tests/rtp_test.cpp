#include "kz/rtc/rtp.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace kz::rtc {
namespace {

using test::Bytes;
using test::from_hex;

TEST(Rtp, HeaderRoundTripsWithCsrcsExtensionAndPadding) {
  RtpHeader h{.marker = true, .payload_type = 102, .sequence = 0xFFFE, .timestamp = 0xDEADBEEF, .ssrc = 0x01020304,
              .csrcs = {7, 8}, .extension = RtpExtension{0xBEDE, {0x10, 0xAA, 0, 0}}};
  const Bytes payload{1, 2, 3, 4, 5};
  auto packet = build_rtp(h, payload);
  ASSERT_EQ(packet.size(), 12 + 8 + 4 + 4 + payload.size());
  auto v = parse_rtp(packet);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->header, h);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), payload);

  // The same packet with three bytes of padding: the payload stays the same.
  packet[0] |= 0x20;
  packet.insert(packet.end(), {0, 0, 3});
  v = parse_rtp(packet);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->padding, 3u);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), payload);
}

TEST(Rtp, KnownBytes) {
  // V=2, M, PT 96, seq 0x1234, ts 0x11223344, ssrc 0xCAFEBABE, payload 0x99.
  const Bytes packet = from_hex("80 e0 12 34 11 22 33 44 ca fe ba be 99");
  auto v = parse_rtp(packet);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 96);
  EXPECT_EQ(v->header.sequence, 0x1234);
  EXPECT_EQ(v->header.timestamp, 0x11223344u);
  EXPECT_EQ(v->header.ssrc, 0xCAFEBABEu);
  EXPECT_EQ(build_rtp(v->header, v->payload), packet);
}

TEST(Rtp, MalformedPacketsAreRefused) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"short header", "80 60 00 01 00 00 00 01 00 00 00"},
      {"version 1", "40 60 00 01 00 00 00 01 00 00 00 01"},
      {"CSRC count past the end", "82 60 00 01 00 00 00 01 00 00 00 01 00 00 00 05"},
      {"extension header cut", "90 60 00 01 00 00 00 01 00 00 00 01 be de"},
      {"extension length past the end", "90 60 00 01 00 00 00 01 00 00 00 01 be de 00 02 00 00 00 00"},
      {"padding of zero", "a0 60 00 01 00 00 00 01 00 00 00 01 aa 00"},
      {"padding longer than the payload", "a0 60 00 01 00 00 00 01 00 00 00 01 aa 03"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtp(from_hex(c.hex))) << c.name;
}

TEST(Rtp, SequenceUnwrapsAcrossTheWrapAndPlacesStragglers) {
  SequenceUnwrapper u;
  const std::int64_t base = u.unwrap(65534);
  EXPECT_EQ(u.unwrap(65535), base + 1);
  EXPECT_EQ(u.unwrap(1), base + 3);      // 0 not seen yet
  EXPECT_EQ(u.unwrap(0), base + 2);      // a straggler from before the wrap point
  EXPECT_EQ(u.unwrap(65533), base - 1);  // older than the first one seen
  EXPECT_EQ(u.unwrap(2), base + 4);
  EXPECT_EQ(*u.highest(), base + 4);
  // Many wraps forward, one step at a time.
  std::int64_t last = base + 4;
  for (std::uint32_t i = 3; i < 3 * 65536; i += 1000) {
    const std::int64_t v = u.unwrap(static_cast<std::uint16_t>(i));
    EXPECT_EQ(v - last, i == 3 ? 1 : 1000);
    last = v;
  }
  EXPECT_GT(last, base + 2 * 65536);
  EXPECT_TRUE(sequence_newer(0, 65535));
  EXPECT_FALSE(sequence_newer(65535, 0));
  EXPECT_FALSE(sequence_newer(7, 7));
}

TEST(Rtp, TimestampUnwrapsForwardAndBack) {
  TimestampUnwrapper u;
  const std::int64_t t0 = u.unwrap(0xFFFFF000u);
  EXPECT_EQ(u.unwrap(0x00001000u), t0 + 0x2000);
  EXPECT_EQ(u.unwrap(0xFFFFFF00u), t0 + 0xF00);  // reordered, before the wrap
  EXPECT_EQ(u.unwrap(0x00002000u), t0 + 0x3000);
}

}  // namespace
}  // namespace kz::rtc
