#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kz/gui/console_popups.hpp"
#include "kz/platform/paint.hpp"
#include "kz/platform/window_system.hpp"
#include "../../kz-platform-x11/tests/x11_test_support.hpp"

namespace kz::gui {
namespace {

using namespace std::chrono_literals;
using kz::test::Probe;
using kz::test::run_tool;
using kz::test::shared_display;
using kz::test::wait_until;
using kz::test::XvfbServer;
namespace pf = kz::platform;

constexpr const char* kNoServer = ":4072";

const std::string kConsentText =
    "Pedido de acesso remoto a este computador (Nimbrel).\n\nOperador: Ana Souza\nE-mail: ana@exemplo.com.br\n"
    "Empresa: Suporte Ágil Ltda.\n\nPermissões solicitadas: view, control\n\nATENÇÃO: a KOVRA nunca liga pedindo "
    "acesso ao seu computador. Só informe o ID e o código a quem VOCÊ chamou para atendê-lo.\n\nPermitir o acesso?";
const std::string kIndicatorText =
    "SESSÃO EM ANDAMENTO\nOperador: Ana Souza <ana@exemplo.com.br> — Suporte Ágil Ltda.\nPermissões: view, control";

// A pop-up's on_shown report, handed to the test thread.
struct ShownReport {
  std::promise<ShownPopup> promise;
  std::future<ShownPopup> future = promise.get_future();
  PopupOptions options() {
    PopupOptions o;
    o.display = shared_display();
    o.on_shown = [this](const ShownPopup& p) { promise.set_value(p); };
    return o;
  }
  IndicatorOptions indicator_options() {
    IndicatorOptions o;
    o.popup = options();
    return o;
  }
  std::optional<ShownPopup> wait() {
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

// The consent question, asked on a thread of its own; `box` is what came on
// screen, none when nothing did.
struct AskedBox {
  ShownReport shown;
  std::future<std::expected<bool, PopupError>> answer;
  std::optional<ShownPopup> box;
  AskedBox() : answer(std::async(std::launch::async, [this] { return ask_yes_no(kConsentText, shown.options()); })) {
    box = shown.wait();
  }
};

std::pair<int, int> centre_on_screen(const Probe& probe, const ShownPopup& p, std::string_view label) {
  auto [ox, oy] = probe.origin(p.window);
  for (const auto& b : p.buttons) {
    if (b.label == label) return {ox + (b.rect.left + b.rect.right) / 2, oy + (b.rect.top + b.rect.bottom) / 2};
  }
  ADD_FAILURE() << "no button " << label;
  return {0, 0};
}

void click(const Probe& probe, const ShownPopup& p, std::string_view label) {
  auto [x, y] = centre_on_screen(probe, p, label);
  ASSERT_EQ(run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, shared_display()),
            0);
}

void keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"xdotool", "key", "--delay", "30"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(run_tool(args, shared_display()), 0);
}

// How many pixels of the window's text area differ from the text drawn off screen.
int text_mismatch(const Probe& probe, const ShownPopup& p, const std::string& text, int dpi, pf::Colour background) {
  const pf::Rect r = p.text_rect;
  auto shown = probe.pixels(p.window, r.left, r.top, r.width(), r.height());
  pf::Bitmap expected(r.width(), r.height());
  pf::Painter painter = expected.painter(dpi);
  painter.fill_rect({0, 0, r.width(), r.height()}, background);
  painter.text(text, {0, 0, r.width(), r.height()}, pf::FontSpec{pf::FontFace::Sans, pf::font_em_px(90, dpi), 400},
               0x000000);
  if (shown.size() != static_cast<std::size_t>(r.width() * r.height())) return -1;
  int diff = 0;
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      if (shown[static_cast<std::size_t>(y * r.width() + x)] != expected.pixel(x, y)) ++diff;
    }
  }
  return diff;
}

int screen_dpi() {
  auto ws = pf::WindowSystem::open(pf::WindowSystemOptions{shared_display()});
  return ws ? (*ws)->dpi() : 96;
}

struct Click {
  std::string label;
};
struct Keys {
  std::vector<std::string> names;
};
struct CloseIt {};
using Action = std::variant<Click, Keys, CloseIt>;

TEST(YesNoBox, AnswersAsTheUserDid) {
  struct Case {
    const char* name;
    Action action;
    bool yes;
  };
  const Case cases[] = {
      {"click on Sim", Click{"Sim"}, true},
      {"Tab to Sim, then Enter", Keys{{"Tab", "Return"}}, true},
      {"Enter on the default button", Keys{{"Return"}}, false},
      {"Esc", Keys{{"Escape"}}, false},
      {"closing the box", CloseIt{}, false},
      {"click on Não", Click{"Não"}, false},
      {"Tab twice comes back to Não", Keys{{"Tab", "Tab", "Return"}}, false},
      {"space on the focused button", Keys{{"Tab", "space"}}, true},
  };
  Probe probe(shared_display());
  ASSERT_TRUE(probe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskedBox asked;
    ASSERT_TRUE(asked.box) << "the box did not appear";
    const ShownPopup& box = *asked.box;
    if (const auto* k = std::get_if<Click>(&c.action)) click(probe, box, k->label);
    if (const auto* k = std::get_if<Keys>(&c.action)) keys(k->names);
    if (std::holds_alternative<CloseIt>(c.action)) probe.send_delete(box.window);
    ASSERT_EQ(asked.answer.wait_for(10s), std::future_status::ready);
    auto result = asked.answer.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.yes);
    EXPECT_TRUE(wait_until([&] { return !probe.viewable(box.window); }));
  }
}

TEST(YesNoBox, IsAModalTopmostWarningWithSimAndNaoThatTakesTheFocus) {
  Probe probe(shared_display());
  AskedBox asked;
  ASSERT_TRUE(asked.box);
  const ShownPopup& box = *asked.box;
  EXPECT_EQ(probe.wm_class(box.window), kYesNoClass);
  EXPECT_EQ(probe.property_text(box.window, "_NET_WM_NAME"), kYesNoTitle);
  EXPECT_TRUE(probe.has_state(box.window, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(probe.has_state(box.window, "_NET_WM_STATE_MODAL"));
  EXPECT_EQ(probe.focus(), box.window);
  ASSERT_EQ(box.buttons.size(), 2u);
  EXPECT_EQ(box.buttons[0].label, "Sim");
  EXPECT_EQ(box.buttons[1].label, "Não");
  EXPECT_LT(box.buttons[0].rect.right, box.buttons[1].rect.left);
  EXPECT_EQ(text_mismatch(probe, box, kConsentText, screen_dpi(), 0xFFFFFF), 0) << "the whole question is shown";
  keys({"Escape"});
  ASSERT_EQ(asked.answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(asked.answer.get(), false);
}

// Another thread closes the box through its closer: "Não", and the window
// goes; a box closed before it was asked never appears.
TEST(YesNoBox, ItsCloserAnswersNaoAndTakesItOffTheScreen) {
  Probe probe(shared_display());
  ASSERT_TRUE(probe);
  {
    SCOPED_TRACE("closed while it is up");
    BoxCloser closer;
    ShownReport shown;
    PopupOptions options = shown.options();
    options.closer = closer;
    auto answer = std::async(std::launch::async, [&] { return ask_yes_no(kConsentText, options); });
    auto box = shown.wait();
    ASSERT_TRUE(box) << "the box did not appear";
    EXPECT_TRUE(probe.viewable(box->window));
    closer.close();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(*result);
    EXPECT_TRUE(wait_until([&] { return !probe.viewable(box->window); }));
    closer.close();  // again, with the box gone: nothing happens
  }
  {
    SCOPED_TRACE("closed before it was asked");
    BoxCloser closer;
    closer.close();
    std::atomic<bool> appeared{false};
    PopupOptions options;
    options.display = shared_display();
    options.on_shown = [&](const ShownPopup&) { appeared = true; };
    options.closer = closer;
    auto result = ask_yes_no(kConsentText, options);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(appeared.load());
  }
}

TEST(YesNoBox, IgnoresInputForgedByAnotherClient) {
  Probe probe(shared_display());
  AskedBox asked;
  ASSERT_TRUE(asked.box);
  const ShownPopup& box = *asked.box;
  const auto& sim = box.buttons[0].rect;
  probe.send_click(box.window, (sim.left + sim.right) / 2, (sim.top + sim.bottom) / 2);
  probe.send_key(box.window, XK_Tab);
  probe.send_key(box.window, XK_Return);
  EXPECT_EQ(asked.answer.wait_for(300ms), std::future_status::timeout) << "a forged click or key answered the box";
  keys({"Escape"});
  ASSERT_EQ(asked.answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(asked.answer.get(), false);
}

TEST(NoticeBox, ReturnsAtOnceAndShowsItsText) {
  const std::string text = "Acesso não permitido. Nada foi transmitido.";
  Probe probe(shared_display());
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  ShownReport shown;
  PopupOptions options = shown.options();
  // The box's thread waits here until the call has returned: a call that
  // waited for the box would never come back.
  options.on_shown = [&shown, gate_future](const ShownPopup& p) {
    gate_future.wait_for(10s);
    shown.promise.set_value(p);
  };
  auto call = std::async(std::launch::async, [&] { return show_notice_box(text, options); });
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "show_notice_box waited for the box";
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().display();
  gate.set_value();
  auto box = shown.wait();
  ASSERT_TRUE(box);
  EXPECT_EQ(probe.wm_class(box->window), kNoticeClass);
  EXPECT_EQ(probe.property_text(box->window, "_NET_WM_NAME"), kProductTitle);
  EXPECT_TRUE(probe.has_state(box->window, "_NET_WM_STATE_ABOVE"));
  ASSERT_EQ(box->buttons.size(), 1u);
  EXPECT_EQ(box->buttons[0].label, "OK");
  const int dpi = screen_dpi();
  EXPECT_EQ(text_mismatch(probe, *box, text, dpi, 0xFFFFFF), 0);
  EXPECT_GT(text_mismatch(probe, *box, "Acesso nao permitido. Nada foi transmitido.", dpi, 0xFFFFFF), 0)
      << "the comparison tells an accent apart";
  keys({"Return"});
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(box->window); }));
}

struct Counter {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<int> token = std::make_shared<int>(0);  // alive while the callback is kept
  std::weak_ptr<int> watch = token;
  CloseCallback callback() {
    return [runs = runs, token = std::exchange(token, nullptr)] { ++*runs; };
  }
  bool dropped() const { return watch.expired(); }
};

// A session indicator whose end action `end` counts; `popup` is what came
// on screen, none when nothing did.
struct ShownIndicator {
  Counter end;
  ShownReport shown;
  std::expected<IndicatorHandle, PopupError> handle;
  std::optional<ShownPopup> popup;
  ShownIndicator() : handle(show_session_indicator(kIndicatorText, end.callback(), shown.indicator_options())) {
    if (handle) popup = shown.wait();
  }
  ::testing::AssertionResult on_screen() const {
    if (!handle) return ::testing::AssertionFailure() << handle.error().display();
    if (!popup) return ::testing::AssertionFailure() << "the indicator did not appear";
    return ::testing::AssertionSuccess();
  }
};

TEST(SessionIndicator, AppearsTopmostAtTheTopRightAndItsEndButtonRunsTheActionOnce) {
  Probe probe(shared_display());
  ShownIndicator shown;
  ASSERT_TRUE(shown.on_screen());
  const ShownPopup& ind = *shown.popup;
  const Counter& end = shown.end;
  EXPECT_EQ(shown.handle->window(), ind.window);
  EXPECT_EQ(probe.wm_class(ind.window), kIndicatorClass);
  EXPECT_EQ(probe.property_text(ind.window, "_NET_WM_NAME"), kIndicatorTitle);
  EXPECT_TRUE(probe.has_state(ind.window, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(probe.property_longs(ind.window, "_NET_WM_WINDOW_TYPE"),
            (std::vector<unsigned long>{probe.atom("_NET_WM_WINDOW_TYPE_UTILITY")}));
  const int dpi = screen_dpi();
  auto [x, y] = probe.origin(ind.window);
  EXPECT_EQ(x, indicator_left(DisplayWidth(probe.get(), DefaultScreen(probe.get())), dpi));
  EXPECT_EQ(y, pf::scale_px(24, dpi));
  EXPECT_EQ(text_mismatch(probe, ind, kIndicatorText, dpi, 0xF0F0F0), 0);
  ASSERT_EQ(ind.buttons.size(), 1u);
  EXPECT_EQ(ind.buttons[0].label, "Encerrar");
  EXPECT_NE(probe.focus(), ind.window) << "the indicator does not take the keyboard";

  click(probe, ind, "Encerrar");
  ASSERT_TRUE(wait_until([&] { return *end.runs == 1; }));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(ind.window); }));
  run_close_callback();
  hide_session_indicator(*shown.handle, IndicatorSettings{3, 1ms});
  EXPECT_EQ(*end.runs, 1) << "runs at most once however the indicator goes";
  EXPECT_TRUE(end.dropped());
}

TEST(SessionIndicator, ClosingItsWindowRunsTheEndActionToo) {
  Probe probe(shared_display());
  ShownIndicator shown;
  ASSERT_TRUE(shown.on_screen());
  probe.send_delete(shown.popup->window);
  ASSERT_TRUE(wait_until([&] { return *shown.end.runs == 1; }));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(shown.popup->window); }));
}

TEST(SessionIndicator, HidingClosesItWithoutRunningTheAction) {
  Probe probe(shared_display());
  ShownIndicator shown;
  ASSERT_TRUE(shown.on_screen());
  hide_session_indicator(*shown.handle);
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(shown.popup->window); }));
  EXPECT_TRUE(wait_until([&] { return shown.end.dropped(); }));
  run_close_callback();
  EXPECT_EQ(*shown.end.runs, 0);
}

TEST(SessionIndicator, HidingRightAfterShowingWaitsForTheWindowThenClosesIt) {
  Probe probe(shared_display());
  Counter end;
  IndicatorOptions options;
  options.popup.display = shared_display();
  auto handle = show_session_indicator(kIndicatorText, end.callback(), options);
  ASSERT_TRUE(handle);
  hide_session_indicator(*handle);
  const auto window = handle->window();
  ASSERT_NE(window, 0u) << "hide returned before the window existed";
  EXPECT_TRUE(wait_until([&] { return end.dropped(); }));
  EXPECT_TRUE(wait_until([&] {
    XSync(probe.get(), False);
    return !probe.viewable(window);
  }));
  run_close_callback();
  EXPECT_EQ(*end.runs, 0);
}

TEST(SessionIndicator, AnIndicatorThatCannotRunDropsItsActionUnrunAndSaysWhy) {
  auto server = XvfbServer::start("800x600x24");
  ASSERT_TRUE(server);
  Counter end;
  std::promise<std::string> why;
  auto why_future = why.get_future();
  IndicatorOptions options;
  options.popup.display = server->display();
  options.on_unavailable = [&why](const PopupError& e) { why.set_value(e.display()); };
  auto handle = show_session_indicator(kIndicatorText, end.callback(), options);
  ASSERT_TRUE(handle);
  server->stop();
  ASSERT_EQ(why_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(why_future.get().rfind("conexão com a tela perdida", 0), 0u);
  hide_session_indicator(*handle, IndicatorSettings{5, 2ms});
  EXPECT_TRUE(end.dropped());
  run_close_callback();
  EXPECT_EQ(*end.runs, 0);
}

TEST(SessionIndicator, ASecondIndicatorTakesOverTheSlotAndEitherButtonRunsItOnce) {
  Probe probe(shared_display());
  ShownIndicator first;
  ASSERT_TRUE(first.on_screen());
  ShownIndicator second;
  ASSERT_TRUE(second.on_screen());
  const ShownPopup& wa = *first.popup;
  const ShownPopup& wb = *second.popup;
  EXPECT_TRUE(first.end.dropped()) << "the first callback is dropped when the second comes";
  // Both sit at the same place; the user drags the newer one aside first.
  ASSERT_EQ(run_tool({"xdotool", "windowmove", std::to_string(wb.window), "100", "400"}, shared_display()), 0);
  ASSERT_TRUE(wait_until([&] { return probe.origin(wb.window) == std::pair<int, int>(100, 400); }));
  click(probe, wa, "Encerrar");
  ASSERT_TRUE(wait_until([&] { return *second.end.runs == 1; }));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(wa.window); }));
  click(probe, wb, "Encerrar");
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(wb.window); }));
  EXPECT_EQ(*second.end.runs, 1);
  EXPECT_EQ(*first.end.runs, 0);
}

TEST(SessionIndicator, HidingAnOlderIndicatorLeavesTheNewerOnesActionArmed) {
  Probe probe(shared_display());
  ShownIndicator first;
  ASSERT_TRUE(first.on_screen());
  ShownIndicator second;
  ASSERT_TRUE(second.on_screen());
  hide_session_indicator(*first.handle);
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(first.popup->window); }));
  EXPECT_FALSE(second.end.dropped());
  click(probe, *second.popup, "Encerrar");
  EXPECT_TRUE(wait_until([&] { return *second.end.runs == 1; }));
}

// The run's end: its thread owner's stop takes a notice box and an indicator
// off the screen (the indicator without its end action) and joins their
// threads; an owner that is stopping shows nothing more.
TEST(PopupThreads, TheOwnersStopClosesThemAndJoinsTheirThreads) {
  Probe probe(shared_display());
  kz::base::ThreadOwner threads;
  ShownReport notice_shown;
  PopupOptions notice_options = notice_shown.options();
  notice_options.threads = &threads;
  ASSERT_TRUE(show_notice_box("Nimbrel encerrado.", notice_options));
  auto notice = notice_shown.wait();
  ASSERT_TRUE(notice);

  Counter end;
  ShownReport indicator_shown;
  IndicatorOptions indicator_options = indicator_shown.indicator_options();
  indicator_options.popup.threads = &threads;
  auto handle = show_session_indicator(kIndicatorText, end.callback(), indicator_options);
  ASSERT_TRUE(handle) << handle.error().display();
  auto indicator = indicator_shown.wait();
  ASSERT_TRUE(indicator);
  EXPECT_EQ(threads.running(), 2u);

  EXPECT_TRUE(threads.stop_and_join_for(5000ms));
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(notice->window); }));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(indicator->window); }));
  EXPECT_TRUE(end.dropped());
  run_close_callback();
  EXPECT_EQ(*end.runs, 0);

  Counter late;
  EXPECT_FALSE(show_notice_box("x", notice_options));
  auto refused = show_session_indicator("x", late.callback(), indicator_options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(late.dropped()) << "a refused indicator keeps no end action";
}

TEST(NoDisplay, EveryPopupReturnsAnErrorAndLeavesTheSlotAlone) {
  run_close_callback();  // start from an empty slot
  PopupOptions none;
  none.display = kNoServer;
  auto yes = ask_yes_no("Permitir o acesso?", none);
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().display(), "sem tela disponível (não foi possível abrir \":4072\")");
  auto notice = show_notice_box("fim", none);
  ASSERT_FALSE(notice);
  EXPECT_EQ(notice.error().display(), yes.error().display());
  Counter end;
  IndicatorOptions options;
  options.popup = none;
  auto handle = show_session_indicator("x", end.callback(), options);
  ASSERT_FALSE(handle);
  EXPECT_TRUE(end.dropped());
  run_close_callback();
  EXPECT_EQ(*end.runs, 0);
  IndicatorHandle own;
  auto ran = run_indicator_window("x", own, none);
  ASSERT_FALSE(ran);
  EXPECT_EQ(own.window(), 0u);
}

TEST(IndicatorPlace, LeftEdgeIsTheScreenWidthLess464ScaledAndNeverNegative) {
  struct Case {
    int screen;
    int dpi;
    int left;
  };
  const Case cases[] = {{1366, 96, 902}, {1920, 96, 1456}, {465, 96, 1},
                        {464, 96, 0},    {300, 96, 0},     {1920, 144, 1224}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << " px at " << c.dpi);
    EXPECT_EQ(indicator_left(c.screen, c.dpi), c.left);
  }
}

}  // namespace
}  // namespace kz::gui
