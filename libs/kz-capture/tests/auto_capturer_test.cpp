#include <gtest/gtest.h>

#include <deque>

#include "kz/capture/auto_capturer.hpp"

namespace kz::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct World {
  Clock::time_point now{};  // manual clock
  // What the next next_frame of each backend kind returns; empty: true.
  std::deque<std::expected<bool, CaptureError>> primary_results;
  std::deque<std::expected<bool, CaptureError>> fallback_results;
  // Whether opening works; one entry per call, then the last one repeats.
  std::deque<bool> primary_opens{true};
  bool fallback_opens = true;
  std::vector<Clock::time_point> primary_open_times;
  int fallback_opened = 0;
};

class FakeBackend final : public CaptureBackend {
 public:
  FakeBackend(World& w, bool primary) : w_(w), primary_(primary), pixels_(16, primary ? 0xAA : 0x55) {}
  std::string_view name() const override { return primary_ ? kDxgiName : kGdiName; }
  std::expected<bool, CaptureError> next_frame(std::uint32_t) override {
    auto& q = primary_ ? w_.primary_results : w_.fallback_results;
    if (q.empty()) return true;
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
  std::optional<BgraFrame> frame() const override { return BgraFrame{pixels_, 2, 2, 8}; }

 private:
  World& w_;
  bool primary_;
  std::vector<std::uint8_t> pixels_;
};

const CaptureError kPrimaryBroken = CaptureError::api(CaptureErrorKind::Unsupported, "sem duplicação");
const CaptureError kFallbackBroken = CaptureError::windows("DIB sem memória");

std::expected<AutoCapturer, CaptureError> open_in(World& w) {
  return AutoCapturer::open(
      [&w]() -> std::expected<std::unique_ptr<CaptureBackend>, CaptureError> {
        w.primary_open_times.push_back(w.now);
        bool ok = w.primary_opens.front();
        if (w.primary_opens.size() > 1) w.primary_opens.pop_front();
        if (!ok) return std::unexpected(kPrimaryBroken);
        return std::make_unique<FakeBackend>(w, true);
      },
      [&w]() -> std::expected<std::unique_ptr<CaptureBackend>, CaptureError> {
        ++w.fallback_opened;
        if (!w.fallback_opens) return std::unexpected(kFallbackBroken);
        return std::make_unique<FakeBackend>(w, false);
      },
      [&w] { return w.now; });
}

CaptureSwitch to_fallback(const CaptureError& e) { return CaptureSwitch{CaptureSwitch::ToFallback{e.kind(), e.display()}}; }

TEST(AutoCapturer, OpensOnThePrimaryWhenItWorks) {
  World w;
  auto c = open_in(w);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->on_primary());
  EXPECT_EQ(c->active_backend_name(), "dxgi");
  EXPECT_EQ(w.fallback_opened, 0);
  EXPECT_TRUE(c->take_pending_switches().empty());
  auto f = c->capture_next_frame(33);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->data[0], 0xAA);
}

TEST(AutoCapturer, FallsBackAtOpeningAndRetriesOnADoublingBackoff) {
  World w;
  w.primary_opens = {false};
  auto c = open_in(w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->active_backend_name(), "gdi");
  EXPECT_EQ(c->take_pending_switches(), std::vector{to_fallback(kPrimaryBroken)});
  EXPECT_TRUE(c->take_pending_switches().empty());

  // Retries 5 s after the fall-back, then at gaps of 10, 20, 40, 60, 60 s;
  // each exactly at its instant, not a tick before.
  const Clock::time_point start = w.now;
  Clock::time_point expected_retry = start;
  for (auto gap : {5s, 10s, 20s, 40s, 60s, 60s, 60s}) {
    expected_retry += gap;
    ASSERT_EQ(c->retry_at(), expected_retry);
    w.now = expected_retry - 1ns;
    const auto tries = w.primary_open_times.size();
    auto f = c->capture_next_frame(33);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->data[0], 0x55);
    EXPECT_EQ(w.primary_open_times.size(), tries) << "too early";
    w.now = expected_retry;
    ASSERT_TRUE(c->capture_next_frame(33));
    ASSERT_EQ(w.primary_open_times.size(), tries + 1);
    EXPECT_EQ(w.primary_open_times.back(), expected_retry);
  }
  EXPECT_TRUE(c->take_pending_switches().empty()) << "failed retries are silent";

  // A successful retry: back on the primary, recorded, and the very capture
  // that retried already comes from it.
  w.primary_opens = {true};
  w.now = *c->retry_at();
  auto f = c->capture_next_frame(33);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->data[0], 0xAA);
  EXPECT_TRUE(c->on_primary());
  EXPECT_FALSE(c->retry_at());
  EXPECT_EQ(c->take_pending_switches(), std::vector{CaptureSwitch{CaptureSwitch::ToPrimary{}}});

  // The next fall-back starts again at 5 s, measured from the failover.
  const auto broken = CaptureError::api(CaptureErrorKind::Other, "quebrou");
  w.primary_results.push_back(std::unexpected(broken));
  w.now += 123s;
  auto after = c->capture_next_frame(33);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->data[0], 0x55) << "the fallback captures in the same call";
  EXPECT_EQ(c->retry_at(), w.now + 5s);
  EXPECT_EQ(c->take_pending_switches(), std::vector{to_fallback(broken)});
}

TEST(AutoCapturer, BothBackendsUnusable) {
  World w;
  w.primary_opens = {false};
  w.fallback_opens = false;
  auto c = open_in(w);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), CaptureError::windows("captura indisponível: principal: captura (Unsupported): sem duplicação; "
                                             "recuo: erro do Windows: DIB sem memória"));

  World lost;
  auto running = open_in(lost);
  ASSERT_TRUE(running);
  lost.fallback_opens = false;
  const auto broken = CaptureError::api(CaptureErrorKind::AccessLost, "x");
  lost.primary_results = {std::unexpected(broken), true};
  auto r = running->capture_next_frame(33);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::windows("captura perdida: principal: captura (AccessLost): x; recuo: erro do "
                                             "Windows: DIB sem memória"));
  // The broken primary stays active and is simply tried again.
  EXPECT_TRUE(running->on_primary());
  auto again = running->capture_next_frame(33);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(running->take_pending_switches().empty());
}

TEST(AutoCapturer, FallbackErrorsByKind) {
  struct Case {
    CaptureError error;
    bool swallowed;
  };
  const Case cases[] = {
      {CaptureError::api(CaptureErrorKind::NotCurrentlyAvailable, "BitBlt: x"), true},
      {CaptureError::api(CaptureErrorKind::AccessLost, "x"), true},
      {CaptureError::api(CaptureErrorKind::AccessDenied, "x"), true},
      {CaptureError::api(CaptureErrorKind::Other, "x"), false},
      {CaptureError::api(CaptureErrorKind::Unsupported, "x"), false},
      {CaptureError::windows("x"), false},
      {CaptureError::NotWindows{}, false},
  };
  for (const auto& c : cases) {
    World w;
    w.primary_opens = {false};
    auto cap = open_in(w);
    ASSERT_TRUE(cap);
    w.fallback_results.push_back(std::unexpected(c.error));
    auto r = cap->capture_next_frame(33);
    if (c.swallowed) {
      ASSERT_TRUE(r) << c.error.display();
      EXPECT_FALSE(*r) << "no frame this time";
    } else {
      ASSERT_FALSE(r) << c.error.display();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AutoCapturer, NothingNewIsNoFrame) {
  World w;
  auto c = open_in(w);
  ASSERT_TRUE(c);
  w.primary_results.push_back(false);
  auto r = c->capture_next_frame(33);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(CaptureSwitchDebug, LayoutAndEscapes) {
  EXPECT_EQ(CaptureSwitch{CaptureSwitch::ToPrimary{}}.debug(), "ToPrimary");
  EXPECT_EQ((CaptureSwitch{CaptureSwitch::ToFallback{CaptureErrorKind::Unsupported, "captura (Unsupported): sem SHM"}})
                .debug(),
            "ToFallback { kind: Unsupported, reason: \"captura (Unsupported): sem SHM\" }");
  EXPECT_EQ((CaptureSwitch{CaptureSwitch::ToFallback{CaptureErrorKind::Other, "a \"b\" c\\d\ne\x01"}}).debug(),
            "ToFallback { kind: Other, reason: \"a \\\"b\\\" c\\\\d\\ne\\u{1}\" }");
}

}  // namespace
}  // namespace kz::capture
