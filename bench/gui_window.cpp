// Window mode's painting: building and repainting each card at 96 and 144
// DPI off screen, and the time from a change in the bridge to the main window
// repainted on the display (one frame is 16 ms). The last one needs an X
// display: scripts/bench gives it a private Xvfb.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kz/gui/gallery.hpp"
#include "kz/gui/shell.hpp"
#include "kz/platform/paint.hpp"

namespace {

namespace gui = kz::gui;
namespace pf = kz::platform;

const gui::GalleryScene& scene_named(const std::string& name) {
  static const auto scenes = gui::gallery_scenes();
  for (const auto& s : scenes) {
    if (s.name == name) return s;
  }
  return scenes.front();
}

const char* const kCards[] = {"offer", "consent", "session", "finish", "stavel", "indicator"};

// One repaint of the card's page (shapes, labels, buttons) into the paint buffer.
void BM_CardRepaint(benchmark::State& state) {
  const auto& scene = scene_named(kCards[state.range(0)]);
  const int dpi = static_cast<int>(state.range(1));
  auto page = gui::gallery_page(scene, gui::UiLanguage::Portuguese, dpi);
  pf::Bitmap bitmap(pf::scale_px(scene.indicator ? gui::kIndicatorWidth : gui::kMainWidth, dpi), page.height);
  for (auto _ : state) {
    pf::Painter p = bitmap.painter(dpi);
    p.fill_rect({0, 0, bitmap.width(), bitmap.height()}, 0xFFFFFF);
    gui::render_page(p, page, page.focus);
    benchmark::DoNotOptimize(bitmap.data());
  }
  state.SetLabel(scene.name);
}
BENCHMARK(BM_CardRepaint)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {96, 144}});

// The card's page from a snapshot: the layout and its text measuring.
void BM_CardBuild(benchmark::State& state) {
  const auto& scene = scene_named(kCards[state.range(0)]);
  const int dpi = static_cast<int>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(gui::gallery_page(scene, gui::UiLanguage::Portuguese, dpi));
  state.SetLabel(scene.name);
}
BENCHMARK(BM_CardBuild)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {96, 144}});

// A notice posted by the agent side until the main window has painted the
// new card and sent it to the display, with the window loop on its own thread.
void BM_BridgeChangeToRepaintedWindow(benchmark::State& state) {
  auto bridge = gui::create_bridge(false);
  bridge->show_offer("482913657", "4821937560", 10);
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t paints = 0;
  bool up = false;
  bool failed = false;
  std::unique_ptr<gui::WindowShell> shell;
  std::thread window([&] {
    gui::WindowShell::Options o;
    o.shell.on_painted = [&](gui::Which w) {
      if (w != gui::Which::Main) return;
      std::lock_guard lock(mutex);
      ++paints;
      cv.notify_all();
    };
    auto made = gui::WindowShell::create_main_window(bridge, o);
    {
      std::lock_guard lock(mutex);
      up = true;
      failed = !made;
      if (made) shell = std::move(*made);
    }
    cv.notify_all();
    if (made) shell->run_message_loop();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return up; });
    if (failed) {
      lock.unlock();
      window.join();
      state.SkipWithError("no X display");
      return;
    }
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return paints > 0; });
  }
  int i = 0;
  for (auto _ : state) {
    std::uint64_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = paints;
    }
    auto start = std::chrono::steady_clock::now();
    bridge->post_notice("wrong_code", std::to_string(i++ % 3));
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return paints > before; })) {
      state.SkipWithError("the window did not repaint");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  shell->post_destroy();
  window.join();
}

}  // namespace

namespace {
BENCHMARK(BM_BridgeChangeToRepaintedWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);
}  // namespace
