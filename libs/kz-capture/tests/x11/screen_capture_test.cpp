// Capture against real X servers: what a client draws is what the backends
// deliver, damage is reported for exactly what changed, a screen resize is a
// lost duplication followed by a whole copy, and a server without MIT-SHM or
// DAMAGE sends the automatic capturer to the XGetImage backend.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xlib.h>

#include <cstdlib>

#include "kz/capture/auto_capturer.hpp"
#include "kz/capture/backends.hpp"
#include "kz/platform/x11_screen.hpp"
#include "x11_server.hpp"

namespace kz::capture {
namespace {

using test::XServer;

// A client that paints the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    const Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XSetSubwindowMode(d_, gc, IncludeInferiors);
    XFillRectangle(d_, root, gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

std::uint32_t rgb_at(const BgraFrame& f, std::uint64_t x, std::uint64_t y) {
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
  return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

struct Box {
  int x, y, w, h;
  std::uint32_t rgb;
};

// Pixels inside a box hold its colour (later boxes win), the rest `ground`.
void expect_picture(const BgraFrame& f, std::uint32_t ground, const std::vector<Box>& boxes) {
  for (std::uint64_t y = 0; y < f.height; y += 3) {
    for (std::uint64_t x = 0; x < f.width; x += 3) {
      std::uint32_t want = ground;
      for (const auto& b : boxes) {
        if (static_cast<int>(x) >= b.x && static_cast<int>(x) < b.x + b.w && static_cast<int>(y) >= b.y &&
            static_cast<int>(y) < b.y + b.h) {
          want = b.rgb;
        }
      }
      ASSERT_EQ(rgb_at(f, x, y), want) << x << "," << y;
    }
  }
}

class ScreenCapture : public ::testing::Test {
 protected:
  void use(const std::string& display) { setenv("DISPLAY", display.c_str(), 1); }
};

TEST_F(ScreenCapture, MonitorListOfTheServer) {
  for (const char* size : {"1920x1080x24", "1280x1024x24"}) {
    auto server = XServer::start({"Xvfb", "-nolisten", "tcp", "-screen", "0", size});
    ASSERT_TRUE(server);
    use(server->display());
    auto list = list_monitors();
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 1U);
    const auto& m = (*list)[0];
    EXPECT_EQ(m.index, 0U);
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.top, 0);
    EXPECT_EQ(std::to_string(m.width) + "x" + std::to_string(m.height) + "x24", size);
    EXPECT_EQ(m.rotation, 1);
    EXPECT_FALSE(m.adapter.empty());
    auto missing = open_dxgi_backend(1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CaptureError::windows("monitor 1 não encontrado"));
  }
}

TEST_F(ScreenCapture, PrimaryDeliversWhatWasDrawnThenOnlyWhatChanged) {
  auto server = XServer::start({"Xvfb", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
  ASSERT_TRUE(server);
  use(server->display());
  Painter paint(server->display());
  ASSERT_TRUE(paint.ok());
  paint.fill(0, 0, 1920, 1080, 0x204060);
  paint.fill(100, 200, 300, 150, 0xff8000);

  auto backend = open_dxgi_backend(0);
  ASSERT_TRUE(backend) << backend.error().display();
  EXPECT_EQ((*backend)->name(), "dxgi");
  auto first = (*backend)->next_frame(200);
  ASSERT_TRUE(first && *first) << "a fresh duplication hands out the screen at once";
  auto* dxgi = dynamic_cast<DxgiBackend*>(backend->get());
  ASSERT_NE(dxgi, nullptr);
  EXPECT_TRUE(dxgi->last_copy_was_full());
  auto f = (*backend)->frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->width, 1920U);
  ASSERT_EQ(f->height, 1080U);
  EXPECT_EQ(f->stride, 7680U);
  expect_picture(*f, 0x204060, {{100, 200, 300, 150, 0xff8000}});

  // Whatever came before the first picture may still be reported once.
  while (true) {
    auto r = (*backend)->next_frame(100);
    ASSERT_TRUE(r);
    if (!*r) break;
  }
  paint.fill(1500, 900, 64, 32, 0x00ff00);
  auto second = (*backend)->next_frame(2000);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(dxgi->last_copy_was_full()) << "a small change is copied alone";
  expect_picture(*(*backend)->frame(), 0x204060, {{100, 200, 300, 150, 0xff8000}, {1500, 900, 64, 32, 0x00ff00}});

  auto still = (*backend)->next_frame(100);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "an unchanged screen gives no picture";

  paint.fill(0, 0, 1920, 600, 0x111111);  // more than half
  auto big = (*backend)->next_frame(2000);
  ASSERT_TRUE(big && *big);
  EXPECT_TRUE(dxgi->last_copy_was_full());
  expect_picture(*(*backend)->frame(), 0x204060,
                 {{100, 200, 300, 150, 0xff8000}, {1500, 900, 64, 32, 0x00ff00}, {0, 0, 1920, 600, 0x111111}});
}

TEST_F(ScreenCapture, DamageIsReportedForExactlyWhatChanged) {
  auto server = XServer::start({"Xvfb", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
  ASSERT_TRUE(server);
  Painter paint(server->display());
  ASSERT_TRUE(paint.ok());
  kz::platform::ScreenMonitor monitor{"screen", 0, 0, 1920, 1080, true, 1};
  auto capture = kz::platform::X11DamageCapture::open(monitor, server->display());
  ASSERT_TRUE(capture) << capture.error().detail;
  std::vector<kz::platform::ScreenRect> damaged;
  // Whatever the server painted before (its root background) is taken first.
  bool quiet = false;
  for (int i = 0; i < 10 && !quiet; ++i) {
    auto r = (*capture)->wait(50, damaged);
    ASSERT_TRUE(r);
    quiet = *r == kz::platform::X11DamageCapture::Wait::Timeout;
  }
  ASSERT_TRUE(quiet);

  paint.fill(10, 20, 30, 40, 0xabcdef);
  auto got = (*capture)->wait(2000, damaged);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, kz::platform::X11DamageCapture::Wait::Damage);
  ASSERT_EQ(damaged.size(), 1U);
  EXPECT_EQ(damaged[0].left, 10);
  EXPECT_EQ(damaged[0].top, 20);
  EXPECT_EQ(damaged[0].right, 40);
  EXPECT_EQ(damaged[0].bottom, 60);

  auto taken = (*capture)->wait(50, damaged);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, kz::platform::X11DamageCapture::Wait::Timeout) << "the damage was taken";
}

TEST_F(ScreenCapture, AResizeLosesTheDuplicationThenCopiesTheNewSizeWhole) {
  auto host = XServer::start({"Xvfb", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
  ASSERT_TRUE(host);
  auto nested = XServer::start({"Xephyr", "-resizeable", "-nolisten", "tcp", "-screen", "1280x720"}, host->display());
  ASSERT_TRUE(nested) << "Xephyr (xserver-xephyr) is needed for this test";
  use(nested->display());
  Painter paint(nested->display());
  ASSERT_TRUE(paint.ok());
  paint.fill(0, 0, 1280, 720, 0x336699);

  auto backend = open_dxgi_backend(0);
  ASSERT_TRUE(backend) << backend.error().display();
  auto first = (*backend)->next_frame(200);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*backend)->frame()->width, 1280U);

  ASSERT_EQ(test::run_tool({"xrandr", "-s", "1024x768"}, nested->display()), 0);
  paint.fill(0, 0, 1024, 768, 0x993366);
  // The change arrives as an event: a lost duplication (false, once) ...
  bool lost = false;
  for (int i = 0; i < 20 && !lost; ++i) {
    auto r = (*backend)->next_frame(500);
    ASSERT_TRUE(r) << r.error().display();
    lost = !*r && (*backend)->frame()->width == 1280U;
    if (*r) {
      ASSERT_EQ((*backend)->frame()->width, 1280U) << "no picture of the new size before the loss";
    }
  }
  ASSERT_TRUE(lost);
  // ... then the new size, copied whole.
  auto after = (*backend)->next_frame(500);
  ASSERT_TRUE(after && *after);
  auto* dxgi = dynamic_cast<DxgiBackend*>(backend->get());
  EXPECT_TRUE(dxgi->last_copy_was_full());
  auto f = (*backend)->frame();
  EXPECT_EQ(f->width, 1024U);
  EXPECT_EQ(f->height, 768U);
  expect_picture(*f, 0x993366, {});
}

TEST_F(ScreenCapture, WithoutSharedMemoryOrDamageTheCapturerFallsBack) {
  struct Case {
    const char* extension;
    std::string reason;
  };
  const Case cases[] = {
      {"MIT-SHM", "captura (Unsupported): extensão MIT-SHM ausente (0x887A0004)"},
      {"DAMAGE", "captura (Unsupported): extensão DAMAGE ausente (0x887A0004)"},
  };
  for (const auto& c : cases) {
    auto server =
        XServer::start({"Xvfb", "-nolisten", "tcp", "-extension", c.extension, "-screen", "0", "800x600x24"});
    ASSERT_TRUE(server);
    use(server->display());
    Painter paint(server->display());
    ASSERT_TRUE(paint.ok());
    paint.fill(0, 0, 800, 600, 0x0a0b0c);
    paint.fill(5, 7, 11, 13, 0xfedcba);

    auto capturer = open_auto_capturer(0);
    ASSERT_TRUE(capturer) << capturer.error().display();
    EXPECT_EQ(capturer->active_backend_name(), "gdi") << c.extension;
    const std::vector want{CaptureSwitch{CaptureSwitch::ToFallback{CaptureErrorKind::Unsupported, c.reason}}};
    EXPECT_EQ(capturer->take_pending_switches(), want);
    auto first = capturer->capture_next_frame(10);
    ASSERT_TRUE(first && *first) << c.extension;
    expect_picture(**first, 0x0a0b0c, {{5, 7, 11, 13, 0xfedcba}});
    auto same = capturer->capture_next_frame(10);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same) << "the whole-picture compare finds nothing new";
    paint.fill(700, 500, 3, 3, 0x010203);
    auto changed = capturer->capture_next_frame(10);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(rgb_at(**changed, 701, 501), 0x010203U);
  }
}

}  // namespace
}  // namespace kz::capture
