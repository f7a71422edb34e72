// The peer page against itself: one page offers (as it does for every test),
// a second answers with Chromium's fake camera, and the commands the tests
// and the operator double rely on are carried out as the other side sees them.
#include <gtest/gtest.h>

#include "kz/browser/browser_peer.hpp"

namespace kz::browser {
namespace {

using namespace std::chrono_literals;

// Two pages connected through this test: descriptions and candidates go
// across, each once.
class PagePair {
 public:
  PagePair()
      : offering_(), answering_(BrowserOptions{.query = "role=answer&stats_ms=100",
                                               .extra_flags = {"--use-fake-device-for-media-stream"}}) {}

  bool start(SteadyTime deadline) {
    if (!offering_.start() || !answering_.start()) return false;
    auto offer = offering_.wait_offer(deadline);
    if (!offer) return false;
    answering_.post_answer(*offer);
    auto answer = answering_.wait_offer(deadline);
    if (!answer) return false;
    offering_.post_answer(*answer);
    return true;
  }

  // Moves candidates across until both reports satisfy their condition.
  bool until(SteadyTime deadline, const std::function<bool(const BrowserStats&)>& offering,
             const std::function<bool(const BrowserStats&)>& answering) {
    while (std::chrono::steady_clock::now() < deadline) {
      cross(offering_, answering_, to_answering_);
      cross(answering_, offering_, to_offering_);
      auto a = offering_.wait_stats(std::chrono::steady_clock::now() + 50ms, offering);
      auto b = answering_.last_stats();
      if (a && b && offering(*a) && answering(*b)) return true;
    }
    return false;
  }

  BrowserPeer& offering() { return offering_; }
  BrowserPeer& answering() { return answering_; }

 private:
  static void cross(BrowserPeer& from, BrowserPeer& to, std::size_t& moved) {
    auto all = from.candidates();
    for (; moved < all.size(); ++moved) to.add_remote_candidate(all[moved].mid, all[moved].candidate);
  }

  BrowserPeer offering_;
  BrowserPeer answering_;
  std::size_t to_answering_ = 0;
  std::size_t to_offering_ = 0;
};

bool channels_open(const BrowserStats& s) {
  return s.get("channel.kz-ctl.state") == "open" && s.get("channel.kz-bulk.state") == "open";
}

TEST(PeerPage, CarriesOutItsCommandsAsTheOtherSideSeesThem) {
  if (auto skip = browser_unavailable()) GTEST_SKIP() << *skip;
  PagePair pages;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  ASSERT_TRUE(pages.start(deadline)) << pages.offering().failure() << pages.answering().failure()
                                     << pages.answering().browser_output();
  auto& a = pages.offering();
  auto& b = pages.answering();
  ASSERT_TRUE(pages.until(
      deadline, [](const BrowserStats& s) { return channels_open(s) && s.number("encodedKeyFrames") >= 1; },
      channels_open))
      << ::testing::PrintToString(a.logs()) << ::testing::PrintToString(b.logs());
  EXPECT_TRUE(a.wait_log(deadline, "channel-open=kz-ctl"));
  EXPECT_TRUE(b.wait_log(deadline, "remote-channel=kz-bulk"));

  // Texts count their UTF-8 bytes; binary messages have the size asked for.
  a.send_text("kz-ctl", "{\"t\":\"ação\"}");
  a.send_bytes("kz-bulk", 70'000);
  ASSERT_TRUE(pages.until(
      deadline, [](const BrowserStats& s) { return s.number("channel.kz-bulk.sent") == 1; },
      [](const BrowserStats& s) { return s.number("channel.kz-bulk.received") == 1; }))
      << ::testing::PrintToString(a.logs());
  auto seen = b.last_stats();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->number("channel.kz-ctl.received"), 1u);
  EXPECT_EQ(seen->number("channel.kz-ctl.receivedBytes"), 14u);
  EXPECT_EQ(seen->number("channel.kz-bulk.receivedBytes"), 70'000u);
  EXPECT_EQ(a.last_stats()->number("channel.kz-ctl.sentBytes"), 14u);
  EXPECT_TRUE(b.wait_log(deadline, "message=kz-bulk 70000"));

  // A channel of any label; a send on a channel that is not open fails and says so.
  a.open_channel("kz-extra");
  a.send_text("nowhere", "x");
  EXPECT_TRUE(b.wait_log(deadline, "remote-channel=kz-extra")) << ::testing::PrintToString(b.logs());
  EXPECT_TRUE(a.wait_log(deadline, "channel-open=kz-extra"));
  auto failed = a.wait_log(deadline, "failed=send nowhere text x");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("no open channel nowhere"), std::string::npos) << *failed;

  // The fake camera's encoder sends key frames only when asked after its first.
  const auto keys_before = a.last_stats()->number("encodedKeyFrames");
  a.request_key_frame();
  EXPECT_TRUE(a.wait_log(deadline, "done=keyframe")) << ::testing::PrintToString(a.logs());
  EXPECT_TRUE(pages.until(
      deadline, [&](const BrowserStats& s) { return s.number("encodedKeyFrames") > keys_before; },
      [](const BrowserStats&) { return true; }))
      << keys_before;
  // The page tells which frame answered the request.
  auto after = a.last_stats();
  EXPECT_EQ(after->number("keyFramesAtRequest"), keys_before);
  EXPECT_GT(after->number("firstKeyFrameAfterRequest"), after->number("framesAtRequest"));
  EXPECT_LE(after->number("firstKeyFrameAfterRequest"), after->number("encodedFrames"));
  EXPECT_GE(after->number("framesDecoded"), 1u);
}

}  // namespace
}  // namespace kz::browser
