#include "kz/rtc/srtp.hpp"

#include <gtest/gtest.h>

#include "dtls_pair.hpp"

namespace kz::rtc {
namespace {

using testing::DtlsPair;

// RTP: V=2, PT 102, the given sequence number, timestamp and SSRC, payload.
std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload = 1188) {
  std::vector<std::uint8_t> p = {0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0x10, 0x00,
                                 static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
  return p;
}

// RTCP receiver report with no blocks, from the given SSRC.
std::vector<std::uint8_t> rtcp_packet(std::uint32_t ssrc) {
  return {0x80, 201, 0, 1, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
}

struct Sessions {
  SrtpSession client_out, client_in, server_out, server_in;
};

Sessions connect(SrtpProfile profile) {
  DtlsOptions options;
  options.srtp_profiles = {profile};
  DtlsPair pair(options, options);
  pair.run();
  EXPECT_TRUE(pair.both(DtlsState::Connected));
  auto ck = pair.client.srtp_keys().value();
  auto sk = pair.server.srtp_keys().value();
  EXPECT_EQ(ck.profile, profile);
  return {SrtpSession::create(ck, SrtpDirection::Outbound).value(), SrtpSession::create(ck, SrtpDirection::Inbound).value(),
          SrtpSession::create(sk, SrtpDirection::Outbound).value(), SrtpSession::create(sk, SrtpDirection::Inbound).value()};
}

class SrtpRoundTrip : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpRoundTrip, ExportedKeysProtectBothWaysAndRefuseReplaysAndTampering) {
  Sessions s = connect(GetParam());
  const std::size_t tag = GetParam() == SrtpProfile::AeadAes128Gcm ? 16 : 10;

  for (std::uint16_t seq = 1000; seq < 1010; ++seq) {
    const auto plain = rtp_packet(seq, 0x11223344);
    auto wire = plain;
    ASSERT_TRUE(s.client_out.protect_rtp(wire));
    EXPECT_EQ(wire.size(), plain.size() + tag);
    EXPECT_NE(std::vector(wire.begin() + 12, wire.begin() + 40), std::vector(plain.begin() + 12, plain.begin() + 40))
        << "payload encrypted";
    auto got = wire;
    ASSERT_TRUE(s.server_in.unprotect_rtp(got)) << seq;
    EXPECT_EQ(got, plain);

    auto replay = wire;
    auto r = s.server_in.unprotect_rtp(replay);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RtcErrorKind::Integrity);
    EXPECT_EQ(replay, wire) << "refused packet left as it was";
  }

  // The other direction, with the other key.
  auto back = rtp_packet(7, 0x55667788, 100);
  const auto back_plain = back;
  ASSERT_TRUE(s.server_out.protect_rtp(back));
  auto wrong_key = back;
  EXPECT_FALSE(s.server_in.unprotect_rtp(wrong_key)) << "our own key does not open our packets";
  ASSERT_TRUE(s.client_in.unprotect_rtp(back));
  EXPECT_EQ(back, back_plain);

  // Tampering anywhere covered by the tag is refused.
  for (std::size_t at : {std::size_t{2}, std::size_t{20}, std::size_t{600}}) {
    auto wire = rtp_packet(static_cast<std::uint16_t>(2000 + at), 0x11223344);
    ASSERT_TRUE(s.client_out.protect_rtp(wire));
    auto bad = wire;
    bad[at] ^= 0x40;
    auto r = s.server_in.unprotect_rtp(bad);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().kind, RtcErrorKind::Integrity);
    auto tag_flip = wire;
    tag_flip.back() ^= 0x01;
    EXPECT_FALSE(s.server_in.unprotect_rtp(tag_flip));
    EXPECT_TRUE(s.server_in.unprotect_rtp(wire)) << "the intact one still passes";
  }
  auto cut = rtp_packet(3000, 0x11223344, 0);
  cut.resize(6);
  EXPECT_FALSE(s.server_in.unprotect_rtp(cut));

  // SRTCP: round trip and replay.
  const auto rr = rtcp_packet(0x11223344);
  auto rr_wire = rr;
  ASSERT_TRUE(s.client_out.protect_rtcp(rr_wire));
  EXPECT_GT(rr_wire.size(), rr.size());
  auto rr_got = rr_wire;
  ASSERT_TRUE(s.server_in.unprotect_rtcp(rr_got));
  EXPECT_EQ(rr_got, rr);
  auto rr_replay = rr_wire;
  EXPECT_FALSE(s.server_in.unprotect_rtcp(rr_replay));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80),
                         [](const ::testing::TestParamInfo<SrtpProfile>& i) {
                           return i.param == SrtpProfile::AeadAes128Gcm ? std::string("Gcm") : std::string("Cm");
                         });

TEST(SrtpSession, ReplayWindowTakesLateButNotAncientPackets) {
  Sessions s = connect(SrtpProfile::AeadAes128Gcm);
  std::vector<std::vector<std::uint8_t>> wire;
  for (std::uint16_t seq = 0; seq < 1100; ++seq) {
    auto p = rtp_packet(seq, 42, 20);
    ASSERT_TRUE(s.client_out.protect_rtp(p));
    wire.push_back(std::move(p));
  }
  // Deliver the newest first, then one within the window and one beyond it.
  ASSERT_TRUE(s.server_in.unprotect_rtp(wire[1099]));
  auto late = wire[1099 - 1000];
  EXPECT_TRUE(s.server_in.unprotect_rtp(late)) << "within 1024 of the newest";
  auto ancient = wire[1099 - 1050];
  auto r = s.server_in.unprotect_rtp(ancient);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RtcErrorKind::Integrity);
}

TEST(SrtpSession, RefusesMisuse) {
  Sessions s = connect(SrtpProfile::Aes128CmSha1_80);
  auto p = rtp_packet(1, 1, 10);
  EXPECT_EQ(s.client_in.protect_rtp(p).error().kind, RtcErrorKind::InvalidState);
  EXPECT_EQ(s.client_out.unprotect_rtp(p).error().kind, RtcErrorKind::InvalidState);
  SrtpKeys short_keys(SrtpProfile::AeadAes128Gcm, base::Secret(16), base::Secret(16));
  auto bad = SrtpSession::create(short_keys, SrtpDirection::Outbound);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RtcErrorKind::InvalidState);
}

}  // namespace
}  // namespace kz::rtc
