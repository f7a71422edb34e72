#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>

#include "kz/base/log.hpp"
#include "kz/encode/capture_thread.hpp"

namespace kz::encode {
namespace {

using namespace std::chrono_literals;
using kz::capture::AutoCapturer;
using kz::capture::BgraFrame;
using kz::capture::CaptureBackend;
using kz::capture::CaptureError;
using kz::capture::CaptureErrorKind;
using Clock = std::chrono::steady_clock;

// A screen the test draws on: each pushed picture is one new frame; with
// none pending, a capture waits (bounded by its time-out) and finds nothing.
struct Screen {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t width = 64;
  std::uint64_t height = 32;
  std::deque<std::vector<std::uint8_t>> pending;
  int captures = 0;
  std::vector<Clock::time_point> pictures;  // the clock when each picture was handed out
  bool backend_gone = false;
  std::vector<std::string> log_lines;
  // Manual clock; every reading advances it by `step`.
  Clock::time_point now = Clock::time_point{} + 10s;
  Clock::duration step{};

  void push(std::uint8_t shade) {
    std::lock_guard lock(mutex);
    // A small change on a steady picture, as a desktop mostly shows.
    std::vector<std::uint8_t> picture(width * height * 4, 0x80);
    std::fill_n(picture.begin(), 64, shade);
    pending.push_back(std::move(picture));
    changed.notify_all();
  }
  template <typename P>
  bool wait_for(P pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, pred);
  }
  Clock::time_point read_clock() {
    std::lock_guard lock(mutex);
    auto t = now;
    now += step;
    return t;
  }
  void set_clock(Clock::time_point t) {
    std::lock_guard lock(mutex);
    now = t;
  }
};

class ScreenBackend final : public CaptureBackend {
 public:
  ScreenBackend(Screen& s, std::string_view name) : s_(s), name_(name) {}
  ~ScreenBackend() override {
    std::lock_guard lock(s_.mutex);
    s_.backend_gone = true;
    s_.changed.notify_all();
  }
  std::string_view name() const override { return name_; }
  std::expected<bool, CaptureError> next_frame(std::uint32_t timeout_ms) override {
    std::unique_lock lock(s_.mutex);
    ++s_.captures;
    s_.changed.notify_all();
    s_.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !s_.pending.empty(); });
    if (s_.pending.empty()) return false;
    picture_ = std::move(s_.pending.front());
    s_.pending.pop_front();
    s_.pictures.push_back(s_.now);
    width_ = s_.width;
    height_ = s_.height;
    return true;
  }
  std::optional<BgraFrame> frame() const override { return BgraFrame{picture_, width_, height_, width_ * 4}; }

 private:
  Screen& s_;
  std::string_view name_;
  std::vector<std::uint8_t> picture_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
};

const CaptureError kNoShm = CaptureError::api(CaptureErrorKind::Unsupported, "sem MIT-SHM");

CaptureDeps deps_for(Screen& s, bool primary_works = true, bool fallback_works = true) {
  CaptureDeps d;
  d.open_capturer = [&s, primary_works, fallback_works](std::uint64_t) {
    return AutoCapturer::open(
        [&s, primary_works]() -> std::expected<std::unique_ptr<CaptureBackend>, CaptureError> {
          if (!primary_works) return std::unexpected(kNoShm);
          return std::make_unique<ScreenBackend>(s, "dxgi");
        },
        [&s, fallback_works]() -> std::expected<std::unique_ptr<CaptureBackend>, CaptureError> {
          if (!fallback_works) return std::unexpected(CaptureError::windows("monitor sem área"));
          return std::make_unique<ScreenBackend>(s, "gdi");
        },
        [&s] { return s.now; });
  };
  d.create_encoder = [](std::int32_t bitrate, float fps) { return H264Encoder::create(bitrate, fps, 2); };
  d.now = [&s] { return s.read_clock(); };
  d.write_log_line = [&s](std::string_view line) {
    std::lock_guard lock(s.mutex);
    s.log_lines.emplace_back(line);
  };
  return d;
}

const CaptureSettings kSettings{0, 1'000'000, 30.0F};

EncodedFrame expect_unit(FrameSource& source) {
  auto next = source.next_encoded_frame();
  // A unit is being encoded: waits of 200 ms may pass without one.
  for (int i = 0; i < 50 && std::holds_alternative<FrameSource::NoFrame>(next); ++i) next = source.next_encoded_frame();
  EXPECT_TRUE(std::holds_alternative<EncodedFrame>(next));
  if (auto* f = std::get_if<EncodedFrame>(&next)) return std::move(*f);
  return {};
}

TEST(CaptureThread, FirstUnitIsAKeyFrameAndTimesCountFromTheStart) {
  Screen s;
  auto source = start_capture_frame_source(kSettings, deps_for(s));
  ASSERT_TRUE(source) << source.error().display();
  const auto start = s.read_clock();  // the thread read 10 s at its start
  ASSERT_EQ(start, Clock::time_point{} + 10s);

  s.set_clock(start + 1s);
  s.push(10);
  auto first = expect_unit(**source);
  EXPECT_TRUE(first.key) << "no key frame was asked for: the first one is anyway";
  EXPECT_EQ(first.rtp_time, 90'000U);
  EXPECT_EQ(nal_unit_types(first.data).front(), 7);

  s.set_clock(start + 1500ms);
  s.push(20);
  auto second = expect_unit(**source);
  EXPECT_FALSE(second.key);
  EXPECT_EQ(second.rtp_time, 135'000U);

  // A request while the thread waits in a capture counts from its next pass.
  int captures = 0;
  {
    std::lock_guard lock(s.mutex);
    captures = s.captures;
  }
  (*source)->request_key_frame();
  ASSERT_TRUE(s.wait_for([&] { return s.captures >= captures + 2; }));
  s.push(30);
  EXPECT_TRUE(expect_unit(**source).key);
}

TEST(CaptureThread, AtMostTwoUnitsWaitAndTheRestAreDropped) {
  Screen s;
  s.step = 100ms;  // start at 10 s, then each unit 100 ms later than the one before
  auto source = start_capture_frame_source(kSettings, deps_for(s));
  ASSERT_TRUE(source);
  for (std::uint8_t i = 1; i <= 5; ++i) s.push(static_cast<std::uint8_t>(i * 40));
  // Asked for a sixth picture: the fifth unit has been offered.
  ASSERT_TRUE(s.wait_for([&] { return s.pending.empty() && s.captures >= 6; }));

  auto a = expect_unit(**source);
  auto b = expect_unit(**source);
  EXPECT_EQ(a.rtp_time, 9'000U);
  EXPECT_EQ(b.rtp_time, 18'000U);
  EXPECT_TRUE(std::holds_alternative<FrameSource::NoFrame>((*source)->next_encoded_frame()))
      << "units 3 to 5 were dropped, and nothing waits";
  s.push(7);
  // Units 3 to 5 were made (each read the clock) and dropped.
  EXPECT_EQ(expect_unit(**source).rtp_time, 54'000U) << "the thread kept capturing";
}

TEST(CaptureThread, TheHeapIsTrimmedAtMostOnceASecondWhileUnitsFlow) {
  Screen s;
  auto deps = deps_for(s);
  std::vector<Clock::time_point> trims;  // the clock at each trim
  deps.trim_heap = [&s, &trims] {
    std::lock_guard lock(s.mutex);
    trims.push_back(s.now);
  };
  auto source = start_capture_frame_source(kSettings, std::move(deps));
  ASSERT_TRUE(source) << source.error().display();
  const auto start = s.read_clock();
  auto captures = [&s] {
    std::lock_guard lock(s.mutex);
    return s.captures;
  };
  // A unit every 300 ms for 3 s.
  for (int k = 0; k < 10; ++k) {
    s.set_clock(start + k * 300ms);
    s.push(static_cast<std::uint8_t>(k * 20));
    expect_unit(**source);
    // Back in a capture: whatever follows the unit's offer is done.
    const int c = captures();
    ASSERT_TRUE(s.wait_for([&] { return s.captures >= c + 1; }));
  }
  const std::vector<Clock::time_point> want{start, start + 1200ms, start + 2400ms};
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(trims, want);
  }
  // A still screen makes no units and no trims, however long it stays still.
  s.set_clock(start + 60s);
  const int c = captures();
  ASSERT_TRUE(s.wait_for([&] { return s.captures >= c + 3; }));
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(trims, want);
}

TEST(CaptureThread, AChangeIsCapturedAtOnceAfterAQuietSpellButNoSoonerThanAFrameAfterThePrevious) {
  Screen s;
  auto deps = deps_for(s);
  // The thread's waits pass on the test's clock.
  deps.sleep = [&s](Clock::duration d) {
    std::lock_guard lock(s.mutex);
    s.now += d;
  };
  auto source = start_capture_frame_source(kSettings, std::move(deps));
  ASSERT_TRUE(source) << source.error().display();
  const auto start = s.read_clock();
  auto back_in_a_capture = [&s] {
    int c = 0;
    {
      std::lock_guard lock(s.mutex);
      c = s.captures;
    }
    return s.wait_for([&] { return s.captures >= c + 1; });
  };
  s.set_clock(start + 1s);
  s.push(1);
  expect_unit(**source);
  // The next change comes at once: it waits for the frame interval (33 ms at
  // 30 frames a second) since the previous picture.
  s.push(2);
  expect_unit(**source);
  ASSERT_TRUE(back_in_a_capture());
  // A change after a quiet spell is not held.
  s.set_clock(start + 5s);
  s.push(3);
  expect_unit(**source);
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.pictures, (std::vector<Clock::time_point>{start + 1s, start + 1s + 33ms, start + 5s}));
}

TEST(CaptureThread, EndsPromptlyWhenTheSourceIsDroppedOnAStillScreen) {
  Screen s;
  auto source = start_capture_frame_source(kSettings, deps_for(s));
  ASSERT_TRUE(source);
  s.push(1);
  expect_unit(**source);
  ASSERT_TRUE(s.wait_for([&] { return s.captures >= 3; })) << "capturing a still screen";
  source->reset();  // joins the thread
  std::lock_guard lock(s.mutex);
  EXPECT_TRUE(s.backend_gone) << "the thread ended and dropped its capturer";
}

TEST(CaptureThread, AMonitorLargerThanTheEncoderTakesEndsTheThread) {
  Screen s;
  s.width = 3840;
  s.height = 2400;
  auto source = start_capture_frame_source(kSettings, deps_for(s));
  ASSERT_TRUE(source);
  s.push(0);
  ASSERT_TRUE(s.wait_for([&] { return s.backend_gone; }));
  for (int i = 0; i < 3; ++i) {
    auto next = (*source)->next_encoded_frame();
    ASSERT_TRUE(std::holds_alternative<MediaError>(next));
    EXPECT_EQ(std::get<MediaError>(next).display(), "captura encerrou");
  }
}

TEST(CaptureThread, SetUpFailuresAreTheStartsResult) {
  Screen s;
  auto no_capture = start_capture_frame_source(kSettings, deps_for(s, false, false));
  ASSERT_FALSE(no_capture);
  EXPECT_EQ(no_capture.error().display(),
            "captura: erro do Windows: captura indisponível: principal: captura (Unsupported): sem MIT-SHM; recuo: "
            "erro do Windows: monitor sem área");

  auto deps = deps_for(s);
  deps.create_encoder = [](std::int32_t, float) -> std::expected<H264Encoder, EncodeError> {
    return std::unexpected(EncodeError{"sem codificador"});
  };
  auto no_encoder = start_capture_frame_source(kSettings, std::move(deps));
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().display(), "erro de codificação: sem codificador");
}

TEST(CaptureThread, AFallbackAtOpeningIsLoggedAtTheFirstPass) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto log = kz::base::logger(kMediaLogTarget);
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::info);

  Screen s;
  auto source = start_capture_frame_source(kSettings, deps_for(s, false, true));
  ASSERT_TRUE(source);
  ASSERT_TRUE(s.wait_for([&] { return s.captures >= 1; }));
  const std::string change = "ToFallback { kind: Unsupported, reason: \"captura (Unsupported): sem MIT-SHM\" }";
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"captura: gdi (" + change + ")"});
  }
  source->reset();
  log->sinks().pop_back();
  EXPECT_NE(captured.str().find("caminho de captura captura=gdi troca=" + change), std::string::npos) << captured.str();
}

TEST(CaptureThread, TimeoutFromTheFrameRate) {
  struct Case {
    float fps;
    std::uint32_t ms;
  };
  const Case cases[] = {{0.0F, 1000},   {-5.0F, 1000}, {0.5F, 1000}, {1.0F, 1000},   {30.0F, 33},
                        {60.0F, 16},    {1000.0F, 1},  {1001.0F, 0}, {std::numeric_limits<float>::quiet_NaN(), 1000},
                        {std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(capture_timeout_ms(c.fps), c.ms) << c.fps;
}

TEST(CaptureThread, NinetyKilohertzTimes) {
  struct Case {
    Clock::duration since;
    std::uint64_t ticks;
  };
  const Case cases[] = {{0s, 0}, {1s, 90'000}, {1500ms, 135'000}, {11us, 0}, {12us, 1}, {1999ns, 0}, {3600s, 324'000'000}};
  for (const auto& c : cases) EXPECT_EQ(rtp_time_90khz(c.since), c.ticks);
}

}  // namespace
}  // namespace kz::encode
