#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "kz/capture/backends.hpp"

namespace kz::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A screen whose pixel (x, y) is the 32-bit value seed + y * 1000 + x.
struct Screen {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t seed = 0;
  std::uint32_t at(std::uint64_t x, std::uint64_t y) const { return seed + static_cast<std::uint32_t>(y * 1000 + x); }
};

struct Script {
  struct Step {
    DuplicationOutput::Acquire acquire = DuplicationOutput::Acquire::Picture;
    bool presented = true;
    bool has_metadata = true;
    std::vector<RawRect> dirty;
    std::vector<RawMove> moves;
  };
  Screen screen;
  std::deque<Step> steps;
  std::int32_t rotation = 1;
  bool fail_release = false;
  bool fail_copy = false;
  // What happened.
  int whole_copies = 0;
  std::vector<std::vector<Rect>> rect_copies;
  int releases = 0;
  int duplications = 0;
  int frames_made = 0;
};

class FakeOutput final : public DuplicationOutput {
 public:
  explicit FakeOutput(Script& s) : s_(s) {}
  std::expected<Acquire, PlatformFailure> acquire_next_frame(std::uint32_t, Picture& p) override {
    if (s_.steps.empty()) return Acquire::Timeout;
    step_ = s_.steps.front();
    s_.steps.pop_front();
    p = Picture{step_.presented, s_.screen.width, s_.screen.height, step_.has_metadata};
    return step_.acquire;
  }
  std::expected<void, PlatformFailure> release_frame() override {
    ++s_.releases;
    if (s_.fail_release) return std::unexpected(PlatformFailure{kResultAccessDenied, "liberação"});
    return {};
  }
  std::expected<void, PlatformFailure> duplicate_again() override {
    ++s_.duplications;
    return {};
  }
  std::expected<void, PlatformFailure> frame_metadata(std::vector<RawMove>& moves, std::vector<RawRect>& dirty) override {
    moves = step_.moves;
    dirty = step_.dirty;
    return {};
  }
  std::expected<std::span<std::uint8_t>, PlatformFailure> new_frame(std::uint64_t w, std::uint64_t h) override {
    ++s_.frames_made;
    memory_.assign(w * h * 4, 0);
    return std::span<std::uint8_t>(memory_);
  }
  void release_staging() override { staging_ = false; }
  bool has_staging() const override { return staging_; }
  std::expected<void, PlatformFailure> copy_whole(std::span<std::uint8_t> frame) override {
    if (s_.fail_copy) return std::unexpected(PlatformFailure{kResultFail, "cópia"});
    staging_ = true;
    ++s_.whole_copies;
    for (std::uint64_t y = 0; y < s_.screen.height; ++y)
      for (std::uint64_t x = 0; x < s_.screen.width; ++x) put(frame, s_.screen.width, x, y, s_.screen.at(x, y));
    return {};
  }
  std::expected<std::span<const std::uint8_t>, PlatformFailure> copy_rects(std::span<const Rect> rects) override {
    staging_ = true;
    s_.rect_copies.emplace_back(rects.begin(), rects.end());
    staged_.clear();
    for (const auto& r : rects)
      for (auto y = r.top; y < r.bottom; ++y)
        for (auto x = r.left; x < r.right; ++x) {
          const auto v = s_.screen.at(x, y);
          staged_.insert(staged_.end(), reinterpret_cast<const std::uint8_t*>(&v),
                         reinterpret_cast<const std::uint8_t*>(&v) + 4);
        }
    return std::span<const std::uint8_t>(staged_);
  }
  std::int32_t rotation() const override { return s_.rotation; }

  static void put(std::span<std::uint8_t> f, std::uint64_t w, std::uint64_t x, std::uint64_t y, std::uint32_t v) {
    std::memcpy(f.data() + (y * w + x) * 4, &v, 4);
  }

 private:
  Script& s_;
  Script::Step step_;
  std::vector<std::uint8_t> memory_;
  std::vector<std::uint8_t> staged_;
  bool staging_ = false;
};

std::uint32_t frame_pixel(const BgraFrame& f, std::uint64_t x, std::uint64_t y) {
  std::uint32_t v = 0;
  std::memcpy(&v, f.data.data() + y * f.stride + x * 4, 4);
  return v;
}

// Pixels inside rect come from `screen`, the others hold `rest(x, y)`.
template <typename Rest>
void expect_frame(const BgraFrame& f, const Screen& screen, const std::vector<Rect>& changed, Rest rest) {
  for (std::uint64_t y = 0; y < f.height; ++y)
    for (std::uint64_t x = 0; x < f.width; ++x) {
      bool in = false;
      for (const auto& r : changed) in = in || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
      ASSERT_EQ(frame_pixel(f, x, y), in ? screen.at(x, y) : rest(x, y)) << x << "," << y;
    }
}

Script::Step dirty_step(std::vector<RawRect> dirty) { return Script::Step{.dirty = std::move(dirty)}; }

TEST(DxgiBackend, FirstPictureWholeThenOnlyDirtyRects) {
  Script s;
  s.screen = {100, 50, 7};
  s.steps = {dirty_step({{0, 0, 10, 10}}), dirty_step({{-5, 40, 20, 60}, {120, 0, 130, 5}})};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  EXPECT_FALSE(b.frame()) << "no frame before the first picture";

  auto first = b.next_frame(16);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(b.last_copy_was_full()) << "a fresh backend copies whole";
  EXPECT_EQ(s.whole_copies, 1);
  const Screen old = s.screen;

  s.screen.seed = 500000;  // the whole screen changes, only part is reported
  auto second = b.next_frame(16);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(b.last_copy_was_full());
  ASSERT_EQ(s.rect_copies.size(), 1U);
  EXPECT_EQ(s.rect_copies[0], (std::vector<Rect>{{0, 40, 20, 50}})) << "clamped, the outside one dropped";
  auto f = b.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stride, 400U);
  expect_frame(*f, s.screen, {{0, 40, 20, 50}}, [&](auto x, auto y) { return old.at(x, y); });
  EXPECT_EQ(s.releases, 2);
}

TEST(DxgiBackend, HalfTheAreaStaysPartialOneMoreIsWhole) {
  for (bool one_more : {false, true}) {
    Script s;
    s.screen = {100, 50, 1};
    std::vector<RawRect> dirty = {{0, 0, 100, 25}};
    if (one_more) dirty.push_back({0, 25, 1, 26});
    s.steps = {dirty_step({}), dirty_step(dirty)};
    DxgiBackend b(std::make_unique<FakeOutput>(s));
    ASSERT_TRUE(b.next_frame(16));
    ASSERT_TRUE(b.next_frame(16));
    EXPECT_EQ(b.last_copy_was_full(), one_more);
    EXPECT_EQ(s.whole_copies, one_more ? 2 : 1);
  }
}

TEST(DxgiBackend, WholeCopyWheneverThePictureCannotBePatched) {
  struct Case {
    const char* what;
    Script::Step second;
    std::int32_t rotation = 1;
  };
  const Case cases[] = {
      {"no metadata", Script::Step{.has_metadata = false, .dirty = {{0, 0, 1, 1}}}},
      {"rotated by 90 degrees", dirty_step({{0, 0, 1, 1}}), 2},
      {"rotated by 270 degrees", dirty_step({{0, 0, 1, 1}}), 4},
  };
  for (const auto& c : cases) {
    Script s;
    s.screen = {20, 10, 3};
    s.rotation = c.rotation;
    s.steps = {dirty_step({}), c.second};
    DxgiBackend b(std::make_unique<FakeOutput>(s));
    ASSERT_TRUE(b.next_frame(16));
    auto r = b.next_frame(16);
    ASSERT_TRUE(r && *r) << c.what;
    EXPECT_EQ(s.whole_copies, 2) << c.what;
    EXPECT_TRUE(s.rect_copies.empty()) << c.what;
  }
}

TEST(DxgiBackend, AccessLostReturnsFalseOnceThenCopiesWhole) {
  Script s;
  s.screen = {20, 10, 3};
  s.steps = {dirty_step({}), Script::Step{.acquire = DuplicationOutput::Acquire::AccessLost},
             dirty_step({{0, 0, 2, 2}})};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  ASSERT_TRUE(b.next_frame(16));
  auto lost = b.next_frame(16);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  EXPECT_EQ(s.duplications, 1);
  auto after = b.next_frame(16);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE(b.last_copy_was_full());
  EXPECT_EQ(s.whole_copies, 2);
}

TEST(DxgiBackend, SizeChangeMakesANewZeroedFrameCopiedWhole) {
  Script s;
  s.screen = {20, 10, 3};
  s.steps = {dirty_step({}), dirty_step({{0, 0, 1, 1}})};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  ASSERT_TRUE(b.next_frame(16));
  s.screen = {30, 12, 9};
  ASSERT_TRUE(b.next_frame(16));
  EXPECT_EQ(s.frames_made, 2);
  EXPECT_TRUE(b.last_copy_was_full());
  auto f = b.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 30U);
  EXPECT_EQ(f->height, 12U);
  expect_frame(*f, s.screen, {{0, 0, 30, 12}}, [](auto, auto) { return 0U; });
}

TEST(DxgiBackend, MovesAppliedBeforeDirtyRects) {
  Script s;
  s.screen = {20, 10, 3};
  Script::Step moved = dirty_step({{0, 0, 2, 2}});
  moved.moves = {RawMove{0, 0, {10, 5, 14, 8}}};
  s.steps = {dirty_step({}), moved};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  ASSERT_TRUE(b.next_frame(16));
  const Screen old = s.screen;
  s.screen.seed = 900000;
  ASSERT_TRUE(b.next_frame(16));
  EXPECT_FALSE(b.last_copy_was_full());
  auto f = b.frame();
  expect_frame(*f, s.screen, {{0, 0, 2, 2}}, [&](std::uint64_t x, std::uint64_t y) {
    if (x >= 10 && x < 14 && y >= 5 && y < 8) return old.at(x - 10, y - 5);
    return old.at(x, y);
  });
}

TEST(DxgiBackend, AMoveFromOutsideThePictureFallsBackToAWholeCopy) {
  Script s;
  s.screen = {20, 10, 3};
  Script::Step moved = dirty_step({});
  moved.moves = {RawMove{18, 0, {0, 0, 4, 2}}};  // its source runs past the right edge
  s.steps = {dirty_step({}), moved};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  ASSERT_TRUE(b.next_frame(16));
  s.screen.seed = 42;
  ASSERT_TRUE(b.next_frame(16));
  EXPECT_TRUE(b.last_copy_was_full());
  expect_frame(*b.frame(), s.screen, {{0, 0, 20, 10}}, [](auto, auto) { return 0U; });
}

TEST(DxgiBackend, NothingPresentedOrTimedOut) {
  Script s;
  s.screen = {20, 10, 3};
  s.steps = {Script::Step{.presented = false}, Script::Step{.acquire = DuplicationOutput::Acquire::Timeout}};
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  for (int i = 0; i < 2; ++i) {
    auto r = b.next_frame(16);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(s.releases, 1) << "a picture without a present is still released";
  EXPECT_EQ(s.whole_copies, 0);
}

TEST(DxgiBackend, AFailedReleaseWinsOverAFailedCopy) {
  Script s;
  s.screen = {20, 10, 3};
  s.steps = {dirty_step({}), dirty_step({})};
  s.fail_copy = true;
  DxgiBackend b(std::make_unique<FakeOutput>(s));
  auto copy_failed = b.next_frame(16);
  ASSERT_FALSE(copy_failed);
  EXPECT_EQ(copy_failed.error().kind(), CaptureErrorKind::Other);
  EXPECT_EQ(s.releases, 1);
  s.fail_release = true;
  auto both = b.next_frame(16);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), capture_error_from_hresult(kResultAccessDenied, "liberação"));
}

// ---------------------------------------------------------------------------

struct BlitScript {
  std::vector<std::uint8_t> screen;
  std::deque<CaptureError> errors;
  int blits = 0;
};

class FakeBlit final : public ScreenBlit {
 public:
  explicit FakeBlit(BlitScript& s) : s_(s) {}
  std::expected<std::span<const std::uint8_t>, CaptureError> blit() override {
    ++s_.blits;
    if (!s_.errors.empty()) {
      auto e = s_.errors.front();
      s_.errors.pop_front();
      return std::unexpected(e);
    }
    return std::span<const std::uint8_t>(s_.screen);
  }

 private:
  BlitScript& s_;
};

struct PacedWorld {
  Clock::time_point now{};
  std::vector<Clock::duration> sleeps;
};

GdiBackend paced_backend(BlitScript& s, PacedWorld& w) {
  return GdiBackend(
      std::make_unique<FakeBlit>(s), 4, 2, [&w] { return w.now; },
      [&w](Clock::duration d) {
        w.sleeps.push_back(d);
        w.now += d;
      });
}

TEST(GdiBackend, PacingWaitsForTheRestOfTheInterval) {
  struct Case {
    std::optional<Clock::duration> since_last;
    std::uint32_t timeout_ms;
    Clock::duration wait;
  };
  const Case cases[] = {
      {std::nullopt, 33, 0ms}, {0ms, 33, 33ms},  {10ms, 33, 23ms}, {33ms, 33, 0ms},
      {50ms, 33, 0ms},         {0ms, 0, 1ms},    {0ms, 1, 1ms},    {1ms, 0, 0ms},
  };
  const Clock::time_point now = Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    std::optional<Clock::time_point> last;
    if (c.since_last) last = now - *c.since_last;
    EXPECT_EQ(pacing_wait(last, now, c.timeout_ms), c.wait) << c.timeout_ms;
  }
}

TEST(GdiBackend, PacedCapturesCompareTheWholePicture) {
  BlitScript s;
  s.screen.assign(4 * 2 * 4, 0);  // an all-black screen is still delivered once
  PacedWorld w;
  auto b = paced_backend(s, w);
  auto before = b.frame();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->data.size(), 32U);

  auto first = b.next_frame(33);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(w.sleeps.empty());
  w.now += 10ms;
  auto same = b.next_frame(33);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(w.sleeps, (std::vector<Clock::duration>{23ms}));

  s.screen[31] = 1;  // one byte anywhere changes the picture
  w.now += 40ms;
  auto changed = b.next_frame(33);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(w.sleeps.size(), 1U);
  EXPECT_EQ(b.frame()->data[31], 1);
  EXPECT_EQ(b.frame()->stride, 16U);

  // Interval from the start of one capture to the start of the next, 1 ms at time-out 0.
  auto fast = b.next_frame(0);
  ASSERT_TRUE(fast);
  EXPECT_EQ(w.sleeps.back(), 1ms);
}

TEST(GdiBackend, BlitErrorsReachTheCaller) {
  BlitScript s;
  s.screen.assign(32, 0);
  s.errors = {CaptureError::api(CaptureErrorKind::NotCurrentlyAvailable, "BitBlt: x")};
  PacedWorld w;
  auto b = paced_backend(s, w);
  auto r = b.next_frame(33);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::NotCurrentlyAvailable);
  s.screen.assign(8, 0);  // a picture of the wrong size is never copied
  auto wrong = b.next_frame(33);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(b.frame()->data.size(), 32U);
}

TEST(MonitorOrder, PrimaryFirstThenLeftThenTop) {
  std::vector<MonitorOrderKey> keys = {{false, -1920, 0}, {false, 1920, 100}, {true, 0, 0}, {false, 1920, -50}};
  std::ranges::stable_sort(keys, order_monitors);
  ASSERT_TRUE(keys[0].primary);
  EXPECT_EQ(keys[1].left, -1920);
  EXPECT_EQ(keys[2].top, -50);
  EXPECT_EQ(keys[3].top, 100);
}

}  // namespace
}  // namespace kz::capture
