// Chromium's own offers, answered by our answer builder: the answer must be
// one the browser takes, in either DTLS role we may pick.
#include <gtest/gtest.h>

#include "kz/browser/browser_peer.hpp"
#include "kz/rtc/sdp.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using browser::BrowserPeer;

AnswerParams params_for(SdpSetup setup) {
  AnswerParams p;
  p.ice_ufrag = "kzbr";
  p.ice_pwd = "kzbrowserpasswordkzbrowser";
  p.fingerprint = DtlsCertificate::generate().value().fingerprint();
  p.setup = setup;
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"};
  return p;
}

class BrowserOffer : public ::testing::TestWithParam<SdpSetup> {};

TEST_P(BrowserOffer, AnswerBuilderTakesChromiumsOfferAndChromiumTakesTheAnswer) {
  if (auto why = browser::browser_unavailable()) GTEST_SKIP() << *why;
  BrowserPeer peer;
  ASSERT_TRUE(peer.start()) << peer.failure();
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  auto offer_text = peer.wait_offer(deadline);
  ASSERT_TRUE(offer_text) << "no offer from the page\n" << peer.browser_output();
  auto offer = parse_sdp(*offer_text);
  ASSERT_TRUE(offer) << offer.error().display() << "\n" << *offer_text;
  auto answer = build_answer(*offer, params_for(GetParam()));
  ASSERT_TRUE(answer) << answer.error().display() << "\n" << *offer_text;

  const Negotiated& n = answer->negotiated;
  EXPECT_EQ(n.dtls_role, GetParam() == SdpSetup::Active ? DtlsRole::Client : DtlsRole::Server);
  EXPECT_EQ(n.remote_fingerprint.algorithm, "sha-256");
  EXPECT_EQ(n.bundle.size(), 2u);
  ASSERT_TRUE(n.video) << *offer_text;
  EXPECT_NE(n.video->fmtp.find("packetization-mode=1"), std::string::npos);
  EXPECT_NE(n.video->fmtp.find("profile-level-id=42e01f"), std::string::npos) << n.video->fmtp;
  EXPECT_EQ(n.video->local_direction, MediaDirection::SendOnly);
  ASSERT_TRUE(n.data);
  EXPECT_EQ(n.data->remote_sctp_port, 5000);

  peer.post_answer(write_sdp(answer->sdp));
  auto applied = peer.wait_log(deadline, "remote-description=");
  ASSERT_TRUE(applied) << "the page never applied the answer\n" << peer.browser_output();
  EXPECT_EQ(*applied, "remote-description=ok") << write_sdp(answer->sdp);
  auto stable = peer.wait_stats(deadline, [](const browser::BrowserStats& s) {
    return s.get("signalingState") == "stable";
  });
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->get("signalingState"), "stable");

  // With only lo, the browser still gathers and trickles a UDP candidate.
  EXPECT_TRUE(peer.wait_candidate(deadline, [](const browser::BrowserCandidate& c) {
    return c.candidate.find(" udp ") != std::string::npos || c.candidate.find(" UDP ") != std::string::npos;
  })) << "no UDP candidate trickled";
  for (const auto& c : peer.candidates()) EXPECT_FALSE(c.mid.empty()) << c.candidate;
}

INSTANTIATE_TEST_SUITE_P(Roles, BrowserOffer, ::testing::Values(SdpSetup::Active, SdpSetup::Passive),
                         [](const ::testing::TestParamInfo<SdpSetup>& i) {
                           return i.param == SdpSetup::Active ? std::string("WeAreDtlsClient")
                                                              : std::string("WeAreDtlsServer");
                         });

TEST(BrowserHarness, StatsReportsParseAsKeyValueLines) {
  auto s = browser::BrowserStats::parse("dtlsState=connected\nselectedPair=127.0.0.1:1 127.0.0.1:2\nbroken\n=x\n");
  EXPECT_EQ(s.get("dtlsState"), "connected");
  EXPECT_EQ(s.get("selectedPair"), "127.0.0.1:1 127.0.0.1:2");
  EXPECT_EQ(s.get("broken"), "");
  EXPECT_EQ(s.values.size(), 2u) << "lines without a key are not values";
}

}  // namespace
}  // namespace kz::rtc
