// The shell's windows on a real X display: what the main window shows is the
// page painted, and a DPI change rebuilds the card at the new scale.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kz/gui/shell.hpp"
#include "kz/platform/paint.hpp"
#include "../../kz-platform-x11/tests/x11_test_support.hpp"

namespace kz::gui {
namespace {

using namespace std::chrono_literals;
using kz::test::Probe;
using kz::test::shared_display;
using kz::test::wait_until;

// The shell on its own window thread.
struct ShellThread {
  std::shared_ptr<GuiBridge> bridge = create_bridge(false);
  std::mutex mutex;
  std::vector<std::pair<Which, Page>> applied;
  std::promise<std::pair<std::uint64_t, std::uint64_t>> ids;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      WindowShell::Options o;
      o.display = shared_display();
      o.shell.on_applied = [this](Which w, const Page& p) {
        std::lock_guard lock(mutex);
        applied.emplace_back(w, p);
      };
      auto shell = WindowShell::create_main_window(bridge, o);
      if (!shell) {
        ids.set_value({0, 0});
        return;
      }
      ids.set_value({(*shell)->main_window_id(), (*shell)->indicator_window_id()});
      (*shell)->run_message_loop();
    });
  }
  std::optional<Page> last(Which w) {
    std::lock_guard lock(mutex);
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      if (it->first == w) return it->second;
    }
    return std::nullopt;
  }
  ~ShellThread() {
    if (thread.joinable()) thread.join();
  }
};

// Pixels of the window that differ from the page painted off screen.
long differing(const Probe& probe, std::uint64_t window, const Page& page, int width, int dpi) {
  auto got = probe.pixels(window, 0, 0, width, page.height);
  if (got.size() != static_cast<std::size_t>(width) * page.height) return -1;
  kz::platform::Bitmap want(width, page.height);
  auto painter = want.painter(dpi);
  render_page(painter, page, page.focus);
  long n = 0;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < width; ++x) n += got[static_cast<std::size_t>(y) * width + x] != want.pixel(x, y);
  }
  return n;
}

TEST(ShellOnX11, TheWindowShowsThePagePaintedAndEndsWhenClosed) {
  Probe probe(shared_display());
  ASSERT_TRUE(probe);
  ShellThread t;
  t.bridge->show_offer("482913657", "4821937560", 10);
  t.start();
  auto [main, indicator] = t.ids.get_future().get();
  ASSERT_NE(main, 0u);
  EXPECT_EQ(probe.wm_class(main), "KovraZoltMain");
  EXPECT_EQ(probe.wm_class(indicator), "KovraZoltIndicator");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(main) && t.last(Which::Main); }));
  auto page = *t.last(Which::Main);
  EXPECT_EQ(probe.property_text(main, "_NET_WM_NAME"), "KOVRA ZOLT — Nimbrel");
  // Painting follows the map; the picture settles within a few frames.
  EXPECT_TRUE(wait_until([&] { return differing(probe, main, page, 440, 96) == 0; }, 5s));
  EXPECT_FALSE(probe.viewable(indicator));
  // Closing before the run installed its sink ends the loop at once.
  probe.send_delete(main);
  t.thread.join();
  EXPECT_FALSE(probe.viewable(main));
}

TEST(ShellOnX11, DpiChangeRebuildsTheCardAtTheNewScale) {
  Probe probe(shared_display());
  ASSERT_TRUE(probe);
  Display* d = probe.get();
  Window root = DefaultRootWindow(d);
  const std::string before = probe.property_text(root, "RESOURCE_MANAGER");
  auto set_resources = [&](const std::string& text) {
    XChangeProperty(d, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XFlush(d);
  };
  ShellThread t;
  t.bridge->set_command_sink([] {});
  t.bridge->show_finish("ended", 0, std::nullopt);
  t.start();
  auto [main, indicator] = t.ids.get_future().get();
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(wait_until([&] { return probe.viewable(main) && t.last(Which::Main); }));
  EXPECT_EQ(t.last(Which::Main)->height, 600);
  set_resources("Xft.dpi:\t144\n");
  bool rebuilt = wait_until([&] { return t.last(Which::Main)->height == 900; }, 5s);
  if (before.empty()) {
    XDeleteProperty(d, root, XA_RESOURCE_MANAGER);
    XFlush(d);
  } else {
    set_resources(before);
  }
  EXPECT_TRUE(rebuilt);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, main, &attrs);
  EXPECT_EQ(attrs.width, 660);
  EXPECT_EQ(attrs.height, 900);
  auto page = *t.last(Which::Main);
  EXPECT_EQ(page.buttons.at(0).rect.height(), 69) << "46 px at 144 DPI";
  // Closing on the finish card ends the loop.
  probe.send_delete(main);
  t.thread.join();
}

}  // namespace
}  // namespace kz::gui
