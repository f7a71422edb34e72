// The shell's decisions on its window state, against recorded windows and a
// manual clock: countdown, attention, indicator, commands, close requests and
// the tray paths this program does not show but the shell offers.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "kz/gui/shell.hpp"
#include "kz/platform/messages.hpp"

namespace kz::gui {
namespace {

using namespace std::chrono_literals;
using Clock = Countdown::Clock;

struct WindowRecord {
  bool visible = false;
  bool topmost = false;
  bool flashing = false;
  int shows = 0;
  int activations = 0;
  int applies = 0;
  int x = -1, y = -1;
  kz::platform::Size size{440, 600};
  std::optional<Page> page;
  std::map<int, std::string> label_texts;
  std::optional<int> focused;
};

class RecordedWindows final : public ShellWindows {
 public:
  std::map<Which, WindowRecord> w{{Which::Main, {}}, {Which::Indicator, {false, false, false, 0, 0, 0, -1, -1, {400, 68}}}};
  int dpi_value = 96;
  bool destroyed = false;
  std::optional<int> quit;
  bool timer = false;
  int timer_starts = 0;
  bool tray_available = true;
  int tray_adds = 0;
  int tray_deletes = 0;
  std::vector<std::string> menus;

  int dpi(Which) override { return dpi_value; }
  bool visible(Which which) override { return w[which].visible; }
  kz::platform::Size size(Which which) override { return w[which].size; }
  Rect work_area(Which) override { return work; }
  Rect work{0, 0, 1366, 728};
  std::optional<int> apply(Which which, const Page& page, int client_width) override {
    auto& r = w[which];
    ++r.applies;
    r.page = page;
    r.size = {client_width, page.height};
    r.label_texts.clear();
    r.focused = page.focus;
    for (std::size_t i = 0; i < page.labels.size(); ++i) {
      if (page.labels[i].countdown) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  void set_label_text(Which which, int label, std::string text) override { w[which].label_texts[label] = text; }
  void move(Which which, int x, int y) override {
    w[which].x = x;
    w[which].y = y;
  }
  void show(Which which, bool activate) override {
    w[which].visible = true;
    ++w[which].shows;
    if (activate) ++w[which].activations;
  }
  void hide(Which which) override { w[which].visible = false; }
  void set_topmost(Which which, bool on) override { w[which].topmost = on; }
  void flash(Which which, bool on) override { w[which].flashing = on; }
  std::optional<int> focused_button(Which which) override { return w[which].focused; }
  void destroy_main() override {
    if (destroyed) return;
    destroyed = true;
    w[Which::Main].visible = false;
    if (on_destroy) on_destroy();
  }
  void post_quit(int code) override { quit = code; }
  void start_timer(std::uint64_t id, std::chrono::milliseconds every) override {
    EXPECT_EQ(id, kCountdownTimer);
    EXPECT_EQ(every, 250ms);
    timer = true;
    ++timer_starts;
  }
  void stop_timer(std::uint64_t) override { timer = false; }
  bool add_tray_icon(std::string_view tip) override {
    EXPECT_EQ(tip, "KOVRA ZOLT");
    ++tray_adds;
    return tray_available;
  }
  void delete_tray_icon() override { ++tray_deletes; }
  void show_tray_menu(std::string_view text, std::int32_t command) override {
    EXPECT_EQ(command, kCmdOpen);
    menus.emplace_back(text);
  }
  std::function<void()> on_destroy;
};

// A shell on recorded windows, with its wake-ups counted and a clock the test moves.
struct Rig {
  std::shared_ptr<GuiBridge> bridge = create_bridge(false);
  RecordedWindows windows;
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::atomic<int> posts{0};
  std::unique_ptr<ShellState> state;

  explicit Rig(bool with_tray = false, UiLanguage lang = UiLanguage::Portuguese) {
    ShellOptions o;
    o.with_tray = with_tray;
    o.language = lang;
    o.now = [this] { return now; };
    state = std::make_unique<ShellState>(bridge, windows, o);
    windows.on_destroy = [this] { state->on_main_destroyed(); };
    state->attach([this] { ++posts; });
  }
  WindowRecord& main() { return windows.w[Which::Main]; }
  WindowRecord& indicator() { return windows.w[Which::Indicator]; }
  std::string countdown_text() {
    auto& m = main();
    for (std::size_t i = 0; m.page && i < m.page->labels.size(); ++i) {
      if (m.page->labels[i].countdown) {
        auto it = m.label_texts.find(static_cast<int>(i));
        return it == m.label_texts.end() ? m.page->labels[i].text : it->second;
      }
    }
    return "";
  }
};

// A consent request waiting on its own thread, as the run's worker does.
struct Asked {
  std::future<std::optional<std::vector<std::string>>> result;
  std::uint64_t id = 0;
  static Asked start(Rig& rig, std::uint64_t shown_secs = 60, std::uint64_t after = 0) {
    Asked a;
    auto b = rig.bridge;
    a.result = std::async(std::launch::async, [b, shown_secs] {
      return b->request_consent(ConsentRequest{"Ana", "ana@x", "ACME", {"view"}, false}, 120s,
                                std::chrono::seconds(shown_secs));
    });
    for (int i = 0; i < 5000 && a.id == 0; ++i) {
      if (auto c = b->snapshot().consent; c && c->request_id > after) a.id = c->request_id;
      std::this_thread::sleep_for(1ms);
    }
    return a;
  }
};

TEST(CountdownRule, WholeSecondsAndOneFiring) {
  auto t0 = Clock::time_point{} + 5000s;
  auto c = Countdown::start(t0, 60, 7);
  EXPECT_EQ(c.remaining_secs(t0), 60u);
  EXPECT_EQ(c.remaining_secs(t0 + 800ms), 60u) << "59.2 s left shows 60";
  EXPECT_EQ(c.remaining_secs(t0 + 1s), 59u);
  EXPECT_EQ(c.remaining_secs(t0 + 59s + 1ms), 1u);
  EXPECT_FALSE(c.fire_once(t0 + 59s + 999ms));
  EXPECT_EQ(c.remaining_secs(t0 + 60s), 0u);
  EXPECT_EQ(c.remaining_secs(t0 + 90s), 0u);
  EXPECT_TRUE(c.fire_once(t0 + 60s));
  EXPECT_FALSE(c.fire_once(t0 + 61s));
  EXPECT_EQ(c.request_id, 7u);
  // Shown 60 s, refused after 65 s.
  auto later = Countdown::start(t0, 60, 8, 65);
  EXPECT_EQ(later.remaining_secs(t0 + 60s), 0u);
  EXPECT_FALSE(later.fire_once(t0 + 64s));
  EXPECT_TRUE(later.fire_once(t0 + 65s));
  EXPECT_FALSE(later.fire_once(t0 + 66s));
  EXPECT_EQ(Countdown::start(t0, 60, 9, 30).fire_at, t0 + 60s) << "never before the deadline shown";
  auto huge = Countdown::start(t0, UINT64_MAX, 1);
  EXPECT_GT(huge.remaining_secs(t0), 1'000'000u);
}

TEST(Shell, FirstRenderShowsTheOfferCentredOnce) {
  Rig rig;
  EXPECT_EQ(rig.posts.load(), 1) << "attaching wakes the window once";
  rig.state->render_view();
  EXPECT_TRUE(rig.main().visible);
  EXPECT_EQ(rig.main().x, (1366 - 440) / 2);
  EXPECT_EQ(rig.main().y, (728 - 600) / 2);
  ASSERT_TRUE(rig.main().page);
  EXPECT_EQ(rig.main().page->title, "KOVRA ZOLT — Nimbrel");
  EXPECT_FALSE(rig.indicator().visible);
  // A re-render of the same view applies nothing and shows nothing again.
  rig.main().x = 5;
  rig.state->render_view();
  EXPECT_EQ(rig.main().applies, 1);
  EXPECT_EQ(rig.main().shows, 1);
  EXPECT_EQ(rig.main().x, 5);
  // A change re-applies, posting once per change.
  rig.bridge->show_offer("123456789", "1234567890", 10);
  EXPECT_EQ(rig.posts.load(), 2);
  rig.state->render_view();
  EXPECT_EQ(rig.main().applies, 2);
}

TEST(Shell, WindowTallerThanTheWorkAreaGoesToItsTop) {
  Rig rig;
  rig.windows.work = Rect{0, 30, 1024, 530};
  rig.state->render_view();
  EXPECT_EQ(rig.main().y, 30);
  EXPECT_EQ(rig.main().x, (1024 - 440) / 2);
}

TEST(Shell, ConsentCountdownRaisesAttentionOncePerRequestAndRefusesAtZero) {
  Rig rig;
  rig.state->render_view();
  auto first = Asked::start(rig, 60);
  ASSERT_NE(first.id, 0u);
  rig.state->render_view();
  EXPECT_TRUE(rig.main().topmost);
  EXPECT_TRUE(rig.main().flashing);
  EXPECT_TRUE(rig.windows.timer);
  EXPECT_EQ(rig.countdown_text(), "Sem resposta em 60 s, o acesso é recusado.");
  int activations = rig.main().activations;

  rig.now += 800ms;
  rig.state->consent_countdown_tick();
  EXPECT_EQ(rig.countdown_text(), "Sem resposta em 60 s, o acesso é recusado.");
  rig.now += 30s;
  rig.state->render_view();  // same request: no new countdown, no new attention
  EXPECT_EQ(rig.windows.timer_starts, 1);
  EXPECT_EQ(rig.main().activations, activations);
  EXPECT_EQ(rig.countdown_text(), "Sem resposta em 30 s, o acesso é recusado.");
  rig.state->on_focus(Which::Main);
  EXPECT_FALSE(rig.main().flashing) << "flashing stops when the window comes to the front";

  // A second request restarts the countdown and raises attention again.
  auto second = Asked::start(rig, 45, first.id);
  ASSERT_GT(second.id, first.id);
  rig.state->render_view();
  EXPECT_EQ(rig.windows.timer_starts, 2);
  EXPECT_GT(rig.main().activations, activations);
  EXPECT_EQ(rig.countdown_text(), "Sem resposta em 45 s, o acesso é recusado.");
  EXPECT_EQ(rig.state->countdown()->request_id, second.id);

  rig.now += 45s;
  rig.state->consent_countdown_tick();
  EXPECT_EQ(rig.countdown_text(), "Sem resposta em 0 s, o acesso é recusado.");
  // The request waits 120 s: the session's own timer refuses first, so the
  // window sends its refusal only once that wait is over.
  EXPECT_EQ(second.result.wait_for(50ms), std::future_status::timeout);
  rig.now += 75s;
  rig.state->consent_countdown_tick();
  ASSERT_EQ(second.result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.result.get());
  EXPECT_EQ(rig.bridge->snapshot().notice, (Notice{"consent_rejected", std::nullopt}));
  rig.state->consent_countdown_tick();  // ticks go on; nothing more is sent
  rig.bridge->end_pending_consents();
  EXPECT_FALSE(first.result.get());
  rig.state->render_view();
  EXPECT_FALSE(rig.windows.timer);
  EXPECT_FALSE(rig.state->countdown());
  EXPECT_FALSE(rig.main().topmost) << "the decision undoes topmost";
}

TEST(Shell, ButtonsAndKeysOnTheConsentCard) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> act;
    bool granted;
  };
  const Case cases[] = {
      {"allow button", [](Rig& r) { r.state->on_command(Which::Main, kCmdAllow); }, true},
      {"refuse button", [](Rig& r) { r.state->on_command(Which::Main, kCmdRefuse); }, false},
      {"Esc", [](Rig& r) { r.state->on_command(Which::Main, kz::platform::kIdCancel); }, false},
      {"Enter on the focused refuse button", [](Rig& r) { r.state->on_command(Which::Main, kz::platform::kIdOk); },
       false},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto asked = Asked::start(rig);
    rig.state->render_view();
    ASSERT_EQ(rig.main().focused, kCmdRefuse) << c.name;
    c.act(rig);
    ASSERT_EQ(asked.result.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(asked.result.get().has_value(), c.granted) << c.name;
  }
}

TEST(Shell, EscOnTheOfferCardDoesNothingAndOnTheFinishCloses) {
  Rig rig;
  rig.bridge->show_offer("123456789", "1234567890", 10);
  rig.state->render_view();
  rig.state->on_command(Which::Main, kz::platform::kIdCancel);
  EXPECT_FALSE(rig.windows.destroyed);
  rig.bridge->show_finish("ended", 0, std::nullopt);
  rig.state->render_view();
  rig.state->on_command(Which::Main, kz::platform::kIdCancel);
  EXPECT_TRUE(rig.windows.destroyed);
  EXPECT_EQ(rig.windows.quit, 0);
}

TEST(Shell, SessionHidesTheMainWindowAndShowsTheIndicatorAtTheTop) {
  Rig rig;
  std::atomic<int> ends{0};
  rig.bridge->set_command_sink([&] { ++ends; });
  rig.state->render_view();
  rig.bridge->show_session_active({"view"});
  rig.state->render_view();
  EXPECT_FALSE(rig.main().visible);
  EXPECT_EQ(rig.main().page->title, "KOVRA ZOLT — Sessão em andamento");
  EXPECT_TRUE(rig.indicator().visible);
  EXPECT_TRUE(rig.indicator().topmost);
  EXPECT_EQ(rig.indicator().activations, 0) << "shown without activation";
  EXPECT_EQ(rig.indicator().x, (1366 - 400) / 2);
  EXPECT_EQ(rig.indicator().y, 12);

  // The indicator's end button and its close request both ask the run to end.
  rig.state->on_command(Which::Indicator, kCmdEndSession);
  rig.state->on_close(Which::Indicator);
  rig.state->join_end_requests();
  EXPECT_EQ(ends.load(), 2);
  EXPECT_TRUE(rig.indicator().visible) << "closing the indicator leaves it until the session ends";

  rig.bridge->show_session_ended();
  rig.state->render_view();
  EXPECT_FALSE(rig.indicator().visible);
  EXPECT_TRUE(rig.main().visible);
  EXPECT_EQ(rig.main().page->title, "KOVRA ZOLT — Nimbrel");
}

TEST(Shell, ClosingTheMainWindowWithoutATray) {
  {
    Rig rig;  // before the run installed its sink: the window goes at once
    rig.state->render_view();
    rig.state->on_close(Which::Main);
    EXPECT_TRUE(rig.windows.destroyed);
    EXPECT_EQ(rig.windows.quit, 0);
  }
  {
    Rig rig;  // during a session: the end is asked for, the window waits for the finish
    std::atomic<int> ends{0};
    rig.bridge->set_command_sink([&] { ++ends; });
    rig.bridge->show_session_active({"view"});
    rig.state->render_view();
    rig.state->on_close(Which::Main);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(rig.state->close_requested());
    EXPECT_FALSE(rig.windows.destroyed);
    rig.bridge->show_finish("ended", 0, std::nullopt);
    rig.state->render_view();
    EXPECT_TRUE(rig.windows.destroyed);
  }
  {
    Rig rig;  // on the finish card
    rig.bridge->set_command_sink([] {});
    rig.bridge->show_finish("refused", 10, std::nullopt);
    rig.state->render_view();
    rig.state->on_close(Which::Main);
    EXPECT_TRUE(rig.windows.destroyed);
  }
}

TEST(ShellTray, IconMenuAndCloseWithATray) {
  Rig rig(true, UiLanguage::English);
  EXPECT_EQ(rig.windows.tray_adds, 1);
  EXPECT_TRUE(rig.state->tray_added());
  rig.state->render_view();
  auto asked = Asked::start(rig);
  rig.state->render_view();
  // The consent card of a window with a tray may be shorter.
  EXPECT_GE(rig.main().page->height, 520);
  // Closing hides the window and refuses what is pending; the agent goes on.
  rig.state->on_close(Which::Main);
  EXPECT_FALSE(rig.main().visible);
  EXPECT_FALSE(rig.windows.destroyed);
  EXPECT_FALSE(asked.result.get());
  // The icon brings it back; its menu offers "Open KOVRA ZOLT".
  rig.state->on_tray_event(TrayEvent::LeftButtonUp);
  EXPECT_TRUE(rig.main().visible);
  rig.state->on_tray_event(TrayEvent::RightButtonUp);
  ASSERT_EQ(rig.windows.menus.size(), 1u);
  EXPECT_EQ(rig.windows.menus[0], "Open KOVRA ZOLT");
  rig.main().visible = false;
  rig.state->on_command(Which::Main, kCmdOpen);
  EXPECT_TRUE(rig.main().visible);
  // Esc on the finish card does not close a window with a tray.
  rig.bridge->show_finish("ended", 0, std::nullopt);
  rig.state->render_view();
  rig.state->on_command(Which::Main, kz::platform::kIdCancel);
  EXPECT_FALSE(rig.windows.destroyed);
  // A restarted notification area gets the icon again; destroying removes it.
  rig.windows.tray_available = false;
  rig.state->on_taskbar_created();
  EXPECT_EQ(rig.windows.tray_adds, 2);
  EXPECT_FALSE(rig.state->tray_added());
  rig.windows.tray_available = true;
  rig.state->on_taskbar_created();
  rig.state->on_command(Which::Main, kCmdClose);
  EXPECT_TRUE(rig.windows.destroyed);
  EXPECT_EQ(rig.windows.tray_deletes, 1);
}

TEST(ShellTray, NoTrayNoIcon) {
  Rig rig(false);
  rig.state->on_taskbar_created();
  EXPECT_EQ(rig.windows.tray_adds, 0);
  rig.state->on_command(Which::Main, kCmdClose);
  EXPECT_EQ(rig.windows.tray_deletes, 0);
}

TEST(Shell, DpiChangeRebuildsTheCardAtTheNewScale) {
  Rig rig;
  rig.bridge->show_offer("123456789", "1234567890", 10);
  rig.state->render_view();
  EXPECT_EQ(rig.main().size.width, 440);
  rig.windows.dpi_value = 144;
  rig.state->on_dpi_changed(Which::Main);
  EXPECT_EQ(rig.main().applies, 2);
  EXPECT_EQ(rig.main().size.width, 660);
  EXPECT_EQ(rig.main().page->height, 900);
}

}  // namespace
}  // namespace kz::gui
