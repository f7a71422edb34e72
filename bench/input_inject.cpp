// One operator key message from its JSON text to the XTest call (decode,
// translation against the held state, the input record, the XTest request and
// its flush), beside the bare XTestFakeKeyEvent + XFlush it ends in; the
// difference is what the agent adds. The same for a pointer move, which also
// reads the screen size. Needs an X display with XTest (run under Xvfb).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <string>

#include "kz/input/input_msg.hpp"
#include "kz/input/input_sink_state.hpp"
#include "kz/platform/x11_input.hpp"

namespace {

// Press and release in turn, so nothing piles up as held.
const std::string kKeyMessages[] = {R"({"t":"k","down":true,"code":"KeyA"})", R"({"t":"k","down":false,"code":"KeyA"})"};

void BM_KeyMessageDecodeToXTest(benchmark::State& state) {
  auto opened = kz::platform::X11Input::open();
  if (!opened) {
    state.SkipWithError("no X display with XTest");
    return;
  }
  std::shared_ptr<kz::platform::X11Input> system = std::move(*opened);
  kz::input::InputSinkState sink(system, kz::input::make_monitor_rect(0, 0, 1920, 1080));
  std::size_t i = 0;
  for (auto _ : state) {
    auto message = kz::input::decode_input_msg(kKeyMessages[i++ & 1]);
    if (!message) {
      state.SkipWithError("decode failed");
      return;
    }
    sink.apply_input(*message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyMessageDecodeToXTest);

void BM_BareXTestKeyAndFlush(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  const KeyCode a = 38;
  bool down = true;
  for (auto _ : state) {
    XTestFakeKeyEvent(d, a, down ? True : False, CurrentTime);
    XFlush(d);
    down = !down;
  }
  if (!down) XTestFakeKeyEvent(d, a, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareXTestKeyAndFlush);

void BM_BareXTestMotionAndFlush(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  int x = 480;
  for (auto _ : state) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, 540, CurrentTime);
    XFlush(d);
    x = x == 480 ? 1440 : 480;
  }
  XSync(d, False);
  XCloseDisplay(d);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareXTestMotionAndFlush);

void BM_MoveMessageDecodeToXTest(benchmark::State& state) {
  auto opened = kz::platform::X11Input::open();
  if (!opened) {
    state.SkipWithError("no X display with XTest");
    return;
  }
  std::shared_ptr<kz::platform::X11Input> system = std::move(*opened);
  kz::input::InputSinkState sink(system, kz::input::make_monitor_rect(0, 0, 1920, 1080));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    const std::string text = R"({"t":"m","seq":)" + std::to_string(seq) + (seq & 1 ? R"(,"x":0.25,"y":0.5})" : R"(,"x":0.75,"y":0.5})");
    auto message = kz::input::decode_input_msg(text);
    if (!message) {
      state.SkipWithError("decode failed");
      return;
    }
    sink.apply_input(*message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoveMessageDecodeToXTest);

}  // namespace
