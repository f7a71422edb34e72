// H.264 to headless Chromium: our engine answers the page's receive-only
// video offer and streams a moving test pattern encoded by our OpenH264
// encoder; the page's getStats() must show decoded frames, key frames among
// them. A stream whose first IDR is withheld must make the browser ask for a
// key frame, and the request must reach us as the engine's event.
#include <gtest/gtest.h>

#include <algorithm>

#include "kz/browser/browser_peer.hpp"
#include "kz/encode/h264_encoder.hpp"
#include "udp_engine.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWidth = 320, kHeight = 240;

// A diagonal gradient that moves with `n`, so every picture differs.
std::vector<std::uint8_t> pattern(std::uint32_t n) {
  std::vector<std::uint8_t> px(kWidth * kHeight * 4);
  for (std::uint64_t y = 0; y < kHeight; ++y) {
    for (std::uint64_t x = 0; x < kWidth; ++x) {
      auto* p = &px[(y * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + 3 * n);
      p[1] = static_cast<std::uint8_t>(y + 2 * n);
      p[2] = static_cast<std::uint8_t>(x + y + n);
      p[3] = 0;
    }
  }
  return px;
}

// Bandwidth estimation on, from a low start.
EngineConfig with_estimate() {
  EngineConfig c;
  c.initial_bitrate_bps = 300'000;
  return c;
}

struct VideoSession {
  browser::BrowserPeer page{browser::BrowserOptions{.query = "stats_ms=200"}};
  UdpEngine udp{with_estimate()};
  std::optional<MediaWriter> writer;
  std::uint8_t pt = 0;
  std::size_t candidates_seen = 0;

  // Offer, answer, candidates, until both ends are connected.
  void connect(browser::SteadyTime deadline) {
    ASSERT_TRUE(page.start()) << page.failure();
    auto offer_text = page.wait_offer(deadline);
    ASSERT_TRUE(offer_text) << page.browser_output();
    auto offer = parse_sdp(*offer_text);
    ASSERT_TRUE(offer) << offer.error().display();
    auto answer = udp.engine.accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().display();
    page.post_answer(write_sdp(*answer));
    ASSERT_TRUE(udp.engine.negotiated()->video);
    const auto mid = udp.engine.negotiated()->video->mid;
    writer = udp.engine.media_writer(mid);
    ASSERT_TRUE(writer);
    pt = writer->payload_params().front().payload_type;
    while (std::chrono::steady_clock::now() < deadline && udp.engine.dtls_state() != DtlsState::Connected) {
      pump(20ms);
    }
    ASSERT_EQ(udp.engine.dtls_state(), DtlsState::Connected) << page.browser_output();
  }

  void pump(Duration budget) {
    udp.step(budget);
    auto cands = page.candidates();
    for (; candidates_seen < cands.size(); ++candidates_seen) {
      if (auto c = parse_candidate(cands[candidates_seen].candidate)) (void)udp.engine.add_remote_candidate(*c);
    }
  }

  // Keeps the engine going while waiting for a page report that satisfies `pred`.
  std::optional<browser::BrowserStats> wait_stats(Duration within,
                                                  const std::function<bool(const browser::BrowserStats&)>& pred) {
    const auto deadline = Clock::now() + within;
    std::optional<browser::BrowserStats> st;
    while (Clock::now() < deadline) {
      pump(20ms);
      st = page.wait_stats(std::chrono::steady_clock::now(), pred);
      if (st && pred(*st)) break;
    }
    return st;
  }

  std::size_t key_frame_requests() const {
    return static_cast<std::size_t>(std::count_if(udp.events.begin(), udp.events.end(), [](const EngineEvent& e) {
      return std::holds_alternative<EngineEvent::KeyFrameRequested>(e.value);
    }));
  }

  // Encodes and writes `frames` pictures at 30 a second; `skip(i, key)` withholds a unit.
  void stream(kz::encode::H264Encoder& encoder, std::uint32_t first, std::uint32_t frames,
              const std::function<bool(std::uint32_t, bool)>& skip) {
    auto next = Clock::now();
    for (std::uint32_t i = first; i < first + frames; ++i) {
      while (Clock::now() < next) pump(std::chrono::duration_cast<Duration>(next - Clock::now()));
      const auto px = pattern(i);
      const kz::capture::BgraFrame frame{px, kWidth, kHeight, kWidth * 4};
      auto unit = encoder.encode_at_source_size(frame);
      ASSERT_TRUE(unit) << unit.error().display();
      const auto types = kz::encode::nal_unit_types(*unit);
      const bool key = std::find(types.begin(), types.end(), 5) != types.end();
      if (!unit->empty() && !skip(i, key)) {
        auto w = writer->write(pt, Clock::now(), std::uint64_t{i} * 3000, *unit);
        ASSERT_TRUE(w) << w.error().display();
      }
      next += 33ms;
    }
  }
};

TEST(VideoBrowser, ChromiumDecodesOurH264) {
  if (auto skip = browser::browser_unavailable()) GTEST_SKIP() << *skip;
  VideoSession s;
  s.connect(std::chrono::steady_clock::now() + 30s);
  if (HasFatalFailure()) return;
  auto encoder = kz::encode::H264Encoder::create(800'000, 30, 1);
  ASSERT_TRUE(encoder) << encoder.error().display();
  s.stream(*encoder, 0, 75, [](std::uint32_t, bool) { return false; });
  auto stats = s.wait_stats(10s, [](const browser::BrowserStats& st) {
    return st.number("framesDecoded") > 30 && st.number("keyFramesDecoded") >= 1;
  });
  ASSERT_TRUE(stats) << s.page.browser_output();
  EXPECT_GT(stats->number("framesDecoded"), 30u) << s.page.browser_output();
  EXPECT_GE(stats->number("keyFramesDecoded"), 1u);
  EXPECT_TRUE(s.udp.failures.empty()) << s.udp.failures.front();
  // Chromium's receiver reports echo our sender reports: a loopback round
  // trip and no loss.
  std::optional<EngineEvent::PeerStats> last;
  for (const auto& e : s.udp.events) {
    if (auto* p = std::get_if<EngineEvent::PeerStats>(&e.value); p && p->rtt) last = *p;
  }
  ASSERT_TRUE(last) << "no round-trip time from the browser's reports";
  EXPECT_LT(*last->rtt, 100ms);
  ASSERT_TRUE(last->egress_loss);
  EXPECT_EQ(*last->egress_loss, 0.0f);
  EXPECT_GT(last->bytes_sent, 10'000u);
  // Its loss-free reports let the egress estimate grow from where it started.
  std::optional<EngineEvent::EgressBitrateEstimate> estimate;
  for (const auto until = Clock::now() + 5s; !estimate && Clock::now() < until; s.pump(20ms)) {
    for (const auto& e : s.udp.events) {
      if (auto* p = std::get_if<EngineEvent::EgressBitrateEstimate>(&e.value)) estimate = *p;
    }
  }
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->kind, EngineEvent::EstimateKind::TransportWide);
  EXPECT_GT(estimate->bps, 300'000);
}

TEST(VideoBrowser, AWithheldFirstIdrMakesChromiumAskForAKeyFrame) {
  if (auto skip = browser::browser_unavailable()) GTEST_SKIP() << *skip;
  VideoSession s;
  s.connect(std::chrono::steady_clock::now() + 30s);
  if (HasFatalFailure()) return;
  auto encoder = kz::encode::H264Encoder::create(800'000, 30, 1);
  ASSERT_TRUE(encoder) << encoder.error().display();
  // Delta units only: the encoder's first IDR never leaves.
  bool withheld = false;
  s.stream(*encoder, 0, 45, [&](std::uint32_t, bool key) {
    withheld = withheld || key;
    return key;
  });
  EXPECT_TRUE(withheld);
  const auto deadline = Clock::now() + 5s;
  while (s.key_frame_requests() == 0 && Clock::now() < deadline) s.pump(20ms);
  ASSERT_GE(s.key_frame_requests(), 1u) << "no PLI or FIR from the browser";
  // Answering it with an IDR gets the picture going.
  encoder->request_idr_frame();
  s.stream(*encoder, 45, 45, [](std::uint32_t, bool) { return false; });
  auto stats = s.wait_stats(10s, [](const browser::BrowserStats& st) {
    return st.number("keyFramesDecoded") >= 1 && st.number("framesDecoded") > 10;
  });
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->number("keyFramesDecoded"), 1u);
  EXPECT_GE(stats->number("pliCount"), 1u);
}

}  // namespace
}  // namespace kz::rtc
