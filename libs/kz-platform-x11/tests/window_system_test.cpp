#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kz/platform/message_box.hpp"
#include "kz/platform/window_system.hpp"
#include "kz/platform/x11_display.hpp"
#include "x11_test_support.hpp"

namespace kz::platform {
namespace {

using namespace std::chrono_literals;
using kz::test::Probe;
using kz::test::run_tool;
using kz::test::shared_display;
using kz::test::wait_until;
using kz::test::XvfbServer;

// A display name nobody serves (the socket does not exist).
constexpr const char* kNoServer = ":4071";

// Runs the loop until done() holds or the limit passes; a helper thread posts
// to the thread now and then so that the wait always wakes.
bool pump_until(WindowSystem& ws, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  std::atomic<bool> stop{false};
  WindowHandle thread = ws.thread_handle();
  std::thread ticker([&] {
    while (!stop) {
      thread.post(wm::kApp + 100);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      ok = true;
      break;
    }
    auto m = ws.get_message();
    if (!m) break;
    ws.dispatch(*m);
  }
  stop = true;
  ticker.join();
  return ok || done();
}

std::unique_ptr<WindowSystem> open_shared() {
  auto ws = WindowSystem::open(WindowSystemOptions{shared_display()});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().display());
  return ws ? std::move(*ws) : nullptr;
}

WindowSpec plain_spec(WindowProc proc = {}) {
  WindowSpec spec;
  spec.class_name = "KzTeste";
  spec.title = "teste";
  spec.x = 40;
  spec.y = 40;
  spec.width = 240;
  spec.height = 120;
  spec.visible = true;
  spec.proc = std::move(proc);
  return spec;
}

TEST(NoDisplay, EveryEntryReturnsAnErrorValue) {
  auto ws = WindowSystem::open(WindowSystemOptions{kNoServer});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsErrorKind::NoDisplay);
  EXPECT_EQ(ws.error().display(), "sem tela disponível (não foi possível abrir \":4071\")");

  auto empty = X11Connection::open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "sem tela disponível (DISPLAY não definido)");

  MessageBoxSpec spec;
  spec.text = "x";
  auto box = message_box(spec, MessageBoxOptions{kNoServer, {}});
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().kind, WsErrorKind::NoDisplay);
}

TEST(LostDisplay, IsAnErrorValueAndTheProcessGoesOn) {
  auto server = XvfbServer::start("640x480x24");
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto ws = WindowSystem::open(WindowSystemOptions{server->display()});
  ASSERT_TRUE(ws) << ws.error().display();
  auto w = (*ws)->create_window(plain_spec());
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until(**ws, [&] { return (*w)->paint_count() > 0; }));
  server->stop();
  std::optional<WsError> error;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    auto m = (*ws)->get_message();
    if (!m) error = m.error();
  }
  ASSERT_TRUE(error) << "the loop should notice the server is gone";
  EXPECT_EQ(error->kind, WsErrorKind::ConnectionLost);
  EXPECT_TRUE((*ws)->lost());
  auto again = (*ws)->create_window(plain_spec());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WsErrorKind::ConnectionLost);
  // Dropping the window system on a dead connection must not end the process either.
  ws->reset();
  SUCCEED();
}

TEST(MessageLoop, PostsFromFourThreadsEachCauseExactlyOneRepaint) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  std::vector<std::uint64_t> seen;
  auto w = ws->create_window(plain_spec([&](Window& win, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kApp + 1) {
      seen.push_back(m.wparam);
      win.invalidate();
      win.update();
      return 0;
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(w);
  Window* win = *w;
  ASSERT_TRUE(pump_until(*ws, [&] { return win->paint_count() > 0; }));
  pump_until(*ws, [] { return false; }, 100ms);  // let the first expose settle
  const auto before = win->paint_count();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  WindowHandle handle = win->handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([handle, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(handle.post(wm::kApp + 1, static_cast<std::uint64_t>(t * 1000 + i)));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pump_until(*ws, [&] { return seen.size() >= kThreads * kEach; }));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(win->paint_count() - before, static_cast<std::uint64_t>(kThreads * kEach));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a message came twice";
}

TEST(MessageLoop, InvalidationsWithoutUpdateCoalesceIntoOnePaint) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  int got = 0;
  auto w = ws->create_window(plain_spec([&](Window& win, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kApp + 1) {
      ++got;
      win.invalidate();
      return 0;
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until(*ws, [&] { return (*w)->paint_count() > 0; }));
  const auto before = (*w)->paint_count();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*w)->handle().post(wm::kApp + 1));
  ASSERT_TRUE(pump_until(*ws, [&] { return got == 10 && (*w)->paint_count() > before; }));
  EXPECT_EQ((*w)->paint_count() - before, 1u) << "paints wait until the posted messages are handled";
}

TEST(MessageLoop, The250msTimerTicksAndNeverEarly) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  std::vector<std::chrono::steady_clock::time_point> ticks;
  auto w = ws->create_window(plain_spec([&](Window&, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kTimer) {
      EXPECT_EQ(m.wparam, 1u);
      ticks.push_back(std::chrono::steady_clock::now());
      return 0;
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(w);
  const auto start = std::chrono::steady_clock::now();
  (*w)->set_timer(1, 250ms);
  ASSERT_TRUE(pump_until(*ws, [&] { return ticks.size() >= 4; }, 5s));
  EXPECT_GE(ticks[0] - start, 249ms);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 249ms) << "tick " << i;
  (*w)->kill_timer(1);
  const auto count = ticks.size();
  pump_until(*ws, [] { return false; }, 400ms);
  EXPECT_EQ(ticks.size(), count) << "no tick after kill_timer";
}

TEST(MessageLoop, PostsToADestroyedWindowFailAndQuitEndsRun) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  bool destroyed = false;
  auto w = ws->create_window(plain_spec([&](Window& win, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kDestroy) {
      destroyed = true;
      win.system().post_quit(7);
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(w);
  WindowHandle h = (*w)->handle();
  EXPECT_TRUE(h.post(wm::kApp + 1));
  (*w)->destroy();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(h.post(wm::kApp + 1));
  auto code = ws->run();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
}

TEST(WindowHints, ClassTitleAndWindowManagerStatesAreWhereToolsLook) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  Probe probe(shared_display());
  ASSERT_TRUE(probe);
  WindowSpec spec = plain_spec();
  spec.class_name = "KzIndicadorTeste";
  spec.title = "KOVRA ZOLT — sessão em andamento";
  spec.type = WindowType::Utility;
  spec.decorated = false;
  spec.topmost = true;
  spec.activate_on_show = false;
  auto w = ws->create_window(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until(*ws, [&] { return (*w)->paint_count() > 0; }));
  const auto id = (*w)->id();
  EXPECT_EQ(probe.wm_class(id), "KzIndicadorTeste");
  EXPECT_EQ(probe.property_text(id, "_NET_WM_NAME"), spec.title);
  EXPECT_TRUE(probe.has_state(id, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(probe.has_state(id, "_NET_WM_STATE_DEMANDS_ATTENTION"));
  EXPECT_EQ(probe.property_longs(id, "_NET_WM_WINDOW_TYPE"),
            (std::vector<unsigned long>{probe.atom("_NET_WM_WINDOW_TYPE_UTILITY")}));
  auto motif = probe.property_longs(id, "_MOTIF_WM_HINTS");
  ASSERT_EQ(motif.size(), 5u);
  EXPECT_EQ(motif[0] & 2, 2u);
  EXPECT_EQ(motif[2], 0u) << "no decorations";
  EXPECT_EQ(probe.property_longs(id, "_NET_WM_USER_TIME"), (std::vector<unsigned long>{0}));
  EXPECT_NE(probe.focus(), id) << "shown without taking the focus";

  (*w)->flash(true);
  (*w)->set_topmost(false);
  ws->sync();
  EXPECT_TRUE(probe.has_state(id, "_NET_WM_STATE_DEMANDS_ATTENTION"));
  EXPECT_FALSE(probe.has_state(id, "_NET_WM_STATE_ABOVE"));
  XWMHints* hints = XGetWMHints(probe.get(), id);
  ASSERT_NE(hints, nullptr);
  EXPECT_NE(hints->flags & XUrgencyHint, 0);
  XFree(hints);
}

TEST(WindowHints, ATopmostWindowIsRaisedAboveOthersWhenShown) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  auto below = ws->create_window(plain_spec());
  ASSERT_TRUE(below);
  ASSERT_TRUE(pump_until(*ws, [&] { return (*below)->paint_count() > 0; }));
  WindowSpec spec = plain_spec();
  spec.topmost = true;
  spec.visible = false;
  auto top = ws->create_window(spec);
  ASSERT_TRUE(top);
  (*top)->show();
  ASSERT_TRUE(pump_until(*ws, [&] { return (*top)->paint_count() > 0; }));
  Probe probe(shared_display());
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned n = 0;
  ASSERT_NE(XQueryTree(probe.get(), DefaultRootWindow(probe.get()), &root, &parent, &children, &n), 0);
  std::vector<::Window> order(children, children + n);
  XFree(children);
  auto pos_top = std::find(order.begin(), order.end(), (*top)->id());
  auto pos_below = std::find(order.begin(), order.end(), (*below)->id());
  ASSERT_NE(pos_top, order.end());
  ASSERT_NE(pos_below, order.end());
  EXPECT_GT(pos_top, pos_below) << "later in the stacking list is higher";
}

struct KeyCase {
  std::vector<std::string> keys;
  int command;
};

TEST(DialogKeys, TabMovesTheFocusEnterActsAndEscCancels) {
  // Two buttons: 10 on the left, 11 on the right and the default (focused first).
  const KeyCase cases[] = {
      {{"Return"}, 11},
      {{"Tab", "Return"}, 10},
      {{"Tab", "Tab", "Return"}, 11},
      {{"shift+Tab", "Return"}, 10},
      {{"Tab", "space"}, 10},
      {{"Escape"}, kIdCancel},
      {{"KP_Enter"}, 11},
  };
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.size() > 1 ? c.keys[0] + "," + c.keys[1] : c.keys[0]);
    std::optional<int> command;
    bool focused = false;
    auto w = ws->create_window(plain_spec([&](Window& win, const Message& m) -> std::optional<std::int64_t> {
      if (m.message == wm::kSetFocus) focused = true;
      if (m.message == wm::kCommand) {
        command = static_cast<int>(m.wparam);
        win.destroy();
        return 0;
      }
      return std::nullopt;
    }));
    ASSERT_TRUE(w);
    (*w)->add_button(ButtonSpec{"Sim", {20, 70, 110, 100}, 10, {}, false, true});
    (*w)->add_button(ButtonSpec{"Não", {120, 70, 210, 100}, 11, {}, true, true});
    (*w)->set_focus_button(11);
    ASSERT_TRUE(pump_until(*ws, [&] { return focused && (*w)->paint_count() > 0; }));
    std::vector<std::string> args = {"xdotool", "key", "--delay", "20"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    ASSERT_EQ(run_tool(args, shared_display()), 0);
    ASSERT_TRUE(pump_until(*ws, [&] { return command.has_value(); }));
    EXPECT_EQ(*command, c.command);
  }
}

TEST(Buttons, AClickIsAPressAndAReleaseOnTheSameButton) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  Probe probe(shared_display());
  struct ClickCase {
    const char* name;
    int release_x;  // client x of the release; the press is always on the button
    bool command;
  };
  const ClickCase cases[] = {{"press and release inside", 60, true}, {"released outside", 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int commands = 0;
    auto w = ws->create_window(plain_spec([&](Window&, const Message& m) -> std::optional<std::int64_t> {
      if (m.message == wm::kCommand && m.wparam == 42) ++commands;
      return std::nullopt;
    }));
    ASSERT_TRUE(w);
    (*w)->add_button(ButtonSpec{"Encerrar", {20, 20, 120, 60}, 42, {}, false, true});
    ASSERT_TRUE(pump_until(*ws, [&] { return (*w)->paint_count() > 0; }));
    auto [ox, oy] = probe.origin((*w)->id());
    ASSERT_EQ(run_tool({"xdotool", "mousemove", std::to_string(ox + 60), std::to_string(oy + 40), "mousedown", "1",
                        "mousemove", std::to_string(ox + c.release_x), std::to_string(oy + 40), "mouseup", "1"},
                       shared_display()),
              0);
    pump_until(*ws, [&] { return commands > 0; }, c.command ? 5s : 300ms);
    EXPECT_EQ(commands, c.command ? 1 : 0);
    EXPECT_EQ((*w)->focused_button(), std::optional<int>(42)) << "a pressed button takes the focus";
    (*w)->destroy();
  }
}

TEST(Closing, TheWindowManagersCloseRequestReachesTheProcedure) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  Probe probe(shared_display());
  bool closed = false;
  bool destroyed = false;
  auto w = ws->create_window(plain_spec([&](Window&, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kClose) closed = true;
    if (m.message == wm::kDestroy) destroyed = true;
    return std::nullopt;  // the default handling destroys the window
  }));
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until(*ws, [&] { return (*w)->paint_count() > 0; }));
  const auto id = (*w)->id();
  probe.send_delete(id);
  ASSERT_TRUE(pump_until(*ws, [&] { return destroyed; }));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(probe.viewable(id));
}

TEST(Painting, TheWindowShowsWhatItsPainterAndLabelsDraw) {
  auto ws = open_shared();
  ASSERT_TRUE(ws);
  Probe probe(shared_display());
  auto w = ws->create_window(plain_spec());
  ASSERT_TRUE(w);
  (*w)->set_painter([](Painter& p) { p.fill_rect({0, 0, 120, 40}, 0x2F5D8A); });
  const Rect label{10, 60, 230, 110};
  const FontSpec font{FontFace::Sans, 14, 400};
  (*w)->add_label(LabelSpec{"Acesso não permitido.", label, font, 0x1C2430, 0xEEF1F5, false, false, true});
  ASSERT_TRUE(pump_until(*ws, [&] { return (*w)->paint_count() > 0; }));
  ws->sync();
  auto px = probe.pixels((*w)->id(), 0, 0, 240, 120);
  ASSERT_EQ(px.size(), 240u * 120u);
  EXPECT_EQ(px[5 * 240 + 5], 0x2F5D8Au);
  EXPECT_EQ(px[5 * 240 + 200], 0xFFFFFFu);
  // The label's pixels are exactly what the painter draws off screen.
  Bitmap expected(240, 120);
  Painter p = expected.painter(ws->dpi());
  p.fill_rect(label, 0xEEF1F5);
  p.text("Acesso não permitido.", label, font, 0x1C2430);
  int same = 0;
  int inked = 0;
  for (int y = label.top; y < label.bottom; ++y) {
    for (int x = label.left; x < label.right; ++x) {
      if (px[static_cast<std::size_t>(y * 240 + x)] == expected.pixel(x, y)) ++same;
      if (expected.pixel(x, y) != 0xEEF1F5u) ++inked;
    }
  }
  EXPECT_EQ(same, label.width() * label.height());
  EXPECT_GT(inked, 100);
}

TEST(Dpi, ComesFromXftDpiAndAChangeReachesEveryWindow) {
  auto server = XvfbServer::start("800x600x24");
  ASSERT_TRUE(server);
  Probe probe(server->display());
  ASSERT_TRUE(probe);
  auto set_resources = [&](const std::string& text) {
    XChangeProperty(probe.get(), DefaultRootWindow(probe.get()), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(probe.get(), False);
  };
  {
    auto ws = WindowSystem::open(WindowSystemOptions{server->display()});
    ASSERT_TRUE(ws);
    EXPECT_EQ((*ws)->dpi(), 96) << "no resource: 96";
  }
  set_resources("Xft.antialias:\t1\nXft.dpi:\t144\n");
  auto ws = WindowSystem::open(WindowSystemOptions{server->display()});
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)->dpi(), 144);
  std::vector<std::uint64_t> changes;
  auto w = (*ws)->create_window(plain_spec([&](Window& win, const Message& m) -> std::optional<std::int64_t> {
    if (m.message == wm::kDpiChanged) {
      changes.push_back(m.wparam);
      EXPECT_EQ(win.dpi(), static_cast<int>(m.wparam));
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until(**ws, [&] { return (*w)->paint_count() > 0; }));
  set_resources("Xft.dpi:\t120\nXcursor.size: 24\n");
  ASSERT_TRUE(pump_until(**ws, [&] { return !changes.empty(); }));
  EXPECT_EQ(changes, (std::vector<std::uint64_t>{120}));
  set_resources("Xft.dpi:\t120\nXcursor.size: 32\n");
  pump_until(**ws, [] { return false; }, 200ms);
  EXPECT_EQ(changes.size(), 1u) << "other resources changing is no DPI change";
  w = {};
  ws->reset();
}

}  // namespace
}  // namespace kz::platform
