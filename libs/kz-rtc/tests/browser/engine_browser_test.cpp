// Our engine answers headless Chromium's offer over real UDP on 127.0.0.1:
// ICE (the browser controls, and its host candidates are mDNS names we
// cannot resolve, so we learn its address from its checks), then DTLS in
// the role we pick, then SRTP keys; the page's getStats() must agree.
#include <gtest/gtest.h>

#include "kz/browser/browser_peer.hpp"
#include "udp_engine.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;

TEST(EngineBrowser, AnswersChromiumAndConnectsInEitherDtlsRole) {
  if (auto skip = browser::browser_unavailable()) GTEST_SKIP() << *skip;
  for (bool engine_is_dtls_server : {false, true}) {
    SCOPED_TRACE(engine_is_dtls_server ? "engine is the DTLS server" : "engine is the DTLS client");
    browser::BrowserPeer page;
    ASSERT_TRUE(page.start()) << page.failure();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto offer_text = page.wait_offer(deadline);
    ASSERT_TRUE(offer_text) << page.browser_output();
    auto offer = parse_sdp(*offer_text);
    ASSERT_TRUE(offer) << offer.error().display();
    UdpEngine udp;
    // The browser offers actpass and takes the side we answer with.
    AnswerOptions options;
    options.dtls_role = engine_is_dtls_server ? DtlsRole::Server : DtlsRole::Client;
    auto answer = udp.engine.accept_offer(*offer, options);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(udp.engine.negotiated()->dtls_role, engine_is_dtls_server ? DtlsRole::Server : DtlsRole::Client);
    page.post_answer(write_sdp(*answer));

    std::size_t candidates_seen = 0;
    std::optional<browser::BrowserStats> stats;
    auto page_connected = [](const browser::BrowserStats& s) {
      return s.get("dtlsState") == "connected" && !s.get("selectedPair").empty();
    };
    while (std::chrono::steady_clock::now() < deadline) {
      udp.step(20ms);
      auto cands = page.candidates();
      for (; candidates_seen < cands.size(); ++candidates_seen) {
        // mDNS names are refused; the browser's checks make up for them.
        if (auto c = parse_candidate(cands[candidates_seen].candidate)) (void)udp.engine.add_remote_candidate(*c);
      }
      stats = page.wait_stats(std::chrono::steady_clock::now(), page_connected);
      if (stats && page_connected(*stats) && udp.engine.dtls_state() == DtlsState::Connected &&
          udp.engine.ice_state() == IceConnectionState::Completed)
        break;
    }
    ASSERT_TRUE(stats) << page.browser_output();
    EXPECT_EQ(stats->get("dtlsState"), "connected");
    EXPECT_EQ(stats->get("dtlsRole"), engine_is_dtls_server ? "client" : "server");
    EXPECT_NE(stats->get("selectedPair").find(udp.local.to_string()), std::string::npos) << stats->get("selectedPair");
    EXPECT_FALSE(stats->get("srtpCipher").empty());
    EXPECT_EQ(udp.engine.dtls_state(), DtlsState::Connected);
    EXPECT_EQ(udp.engine.ice_state(), IceConnectionState::Completed);
    ASSERT_TRUE(udp.profile);
    EXPECT_EQ(stats->get("srtpCipher"),
              *udp.profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_HMAC_SHA1_80");
    EXPECT_TRUE(udp.failures.empty()) << udp.failures.front();
    // The certificate the browser presented is the one its offer announced.
    auto announced = parse_sdp_fingerprint(*offer->media.front().attributes.first("fingerprint"));
    ASSERT_TRUE(announced);
    EXPECT_EQ(udp.engine.peer_fingerprint(), *announced);
  }
}

}  // namespace
}  // namespace kz::rtc
