#include "kz/gui/shell.hpp"

#include <fmt/format.h>

#include "kz/platform/messages.hpp"
#include "kz/platform/window_system.hpp"

namespace kz::gui {

namespace pf = kz::platform;

// ---- Countdown ----

Countdown Countdown::start(Clock::time_point now, std::uint64_t timeout_secs, std::uint64_t request_id,
                           std::optional<std::uint64_t> fire_after_secs) {
  static constexpr std::uint64_t kFar = 100ULL * 365 * 24 * 3600;  // far enough, no overflow
  auto at = [now](std::uint64_t secs) {
    return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kFar)));
  };
  auto deadline = at(timeout_secs);
  auto fire = fire_after_secs ? std::max(deadline, at(*fire_after_secs)) : deadline;
  return Countdown{deadline, request_id, false, fire};
}

std::uint64_t Countdown::remaining_secs(Clock::time_point now) const {
  if (now >= deadline) return 0;
  auto left = deadline - now;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

bool Countdown::fire_once(Clock::time_point now) {
  if (fired || now < fire_at) return false;
  fired = true;
  return true;
}

// ---- ShellState ----

ShellState::ShellState(std::shared_ptr<GuiBridge> bridge, ShellWindows& windows, ShellOptions options)
    : bridge_(std::move(bridge)),
      windows_(windows),
      options_(std::move(options)),
      end_requests_(std::make_unique<kz::base::ThreadOwner>()) {
  if (!options_.now) options_.now = [] { return Countdown::Clock::now(); };
}

ShellState::~ShellState() { join_end_requests(); }

void ShellState::join_end_requests() {
  // request_end_session only answers pending requests and queues a command.
  (void)end_requests_->stop_and_join_for(std::chrono::seconds(5));
  end_requests_ = std::make_unique<kz::base::ThreadOwner>();
}

void ShellState::attach(std::function<void()> post_render) {
  if (options_.with_tray) tray_added_ = windows_.add_tray_icon(kShellTitle);
  // The callback may run on any thread: it only posts.
  bridge_->attach_window([post_render = std::move(post_render)](const BridgeSnapshot&) { post_render(); });
}

void ShellState::show_main_window() {
  if (!main_positioned_) {
    main_positioned_ = true;
    Rect work = windows_.work_area(Which::Main);
    auto size = windows_.size(Which::Main);
    int x = work.left + (work.width() - size.width) / 2;
    int half = (work.height() - size.height) / 2;
    int y = half > 0 ? work.top + half : work.top;
    windows_.move(Which::Main, x, y);
  }
  windows_.show(Which::Main, true);
}

void ShellState::undo_topmost() {
  if (!attention_raised_) return;
  attention_raised_ = false;
  windows_.flash(Which::Main, false);
  windows_.set_topmost(Which::Main, false);
}

void ShellState::render_view() {
  const BridgeSnapshot snap = bridge_->snapshot();
  const UiLanguage lang = options_.language;

  Card card = select_card(snap);
  const int main_dpi = windows_.dpi(Which::Main);
  Page page = card_page(card, snap, lang, main_dpi, !options_.with_tray);
  if (!applied_main_page_ || !pages_equal(page, *applied_main_page_)) {
    countdown_label_ = windows_.apply(Which::Main, page, pf::scale_px(kMainWidth, main_dpi));
    applied_main_page_ = std::move(page);
    if (options_.on_applied) options_.on_applied(Which::Main, *applied_main_page_);
  }

  if (!snap.consent) {
    if (countdown_) windows_.stop_timer(kCountdownTimer);
    countdown_.reset();
  } else {
    if (!countdown_ || countdown_->request_id != snap.consent->request_id) {
      // The refusal waits for the request's own wait: the session's timer, which
      // the countdown shows, is the one to report a time-out.
      countdown_ = Countdown::start(options_.now(), snap.consent->timeout_secs, snap.consent->request_id,
                                    snap.consent->wait_secs);
      windows_.start_timer(kCountdownTimer, kCountdownTick);
    }
    consent_countdown_tick();
  }

  if (snap.session && !snap.finish) {
    const int dpi = windows_.dpi(Which::Indicator);
    Page ind = indicator_page(snap, lang, dpi);
    if (!applied_indicator_page_ || !pages_equal(ind, *applied_indicator_page_)) {
      windows_.apply(Which::Indicator, ind, pf::scale_px(kIndicatorWidth, dpi));
      applied_indicator_page_ = std::move(ind);
      if (options_.on_applied) options_.on_applied(Which::Indicator, *applied_indicator_page_);
    }
    if (!indicator_positioned_) {
      indicator_positioned_ = true;
      Rect work = windows_.work_area(Which::Indicator);
      auto size = windows_.size(Which::Indicator);
      windows_.move(Which::Indicator, work.left + (work.width() - size.width) / 2, work.top + pf::scale_px(12, dpi));
      windows_.set_topmost(Which::Indicator, true);
    }
    if (!windows_.visible(Which::Indicator)) windows_.show(Which::Indicator, false);
  } else if (windows_.visible(Which::Indicator)) {
    windows_.hide(Which::Indicator);
  }

  if (snap.finish && close_requested_) {
    windows_.destroy_main();
    return;
  }

  if (snap.consent && (!snap.finish || snap.stavel_mode)) {
    if (!attention_raised_ || attention_request_id_ != snap.consent->request_id) {
      show_main_window();
      windows_.set_topmost(Which::Main, true);
      windows_.flash(Which::Main, true);
      attention_raised_ = true;
      attention_request_id_ = snap.consent->request_id;
    }
  } else if (snap.stavel_mode) {
    undo_topmost();
  } else if (snap.session && !snap.finish) {
    undo_topmost();
    windows_.hide(Which::Main);
  } else {
    undo_topmost();
    if (!windows_.visible(Which::Main)) show_main_window();
  }
}

void ShellState::consent_countdown_tick() {
  if (!countdown_) return;
  auto now = options_.now();
  if (countdown_label_) {
    auto text = format_text(options_.language, "consent.countdown",
                            {{"seconds", std::to_string(countdown_->remaining_secs(now))}});
    if (options_.on_countdown) options_.on_countdown(text);
    windows_.set_label_text(Which::Main, *countdown_label_, std::move(text));
  }
  if (countdown_->fire_once(now)) (void)bridge_->apply_consent_decision(countdown_->request_id, "deny");
}

void ShellState::send_consent_decision(std::string_view decision) {
  if (!countdown_) return;
  (void)bridge_->apply_consent_decision(countdown_->request_id, decision);
}

void ShellState::start_end_request() {
  // Off the window thread: the window never waits on the run, even for a queue.
  auto started = end_requests_->start([bridge = bridge_](std::stop_token) { (void)bridge->request_end_session(); });
  if (!started) (void)bridge_->request_end_session();
}

void ShellState::on_command(Which w, int id) {
  switch (id) {
    case pf::kIdOk: {
      auto focused = windows_.focused_button(w);
      if (focused && *focused >= kCmdRefuse && *focused <= kCmdClose) on_command(w, *focused);
      return;
    }
    case pf::kIdCancel: {
      auto snap = bridge_->snapshot();
      if (snap.consent) {
        send_consent_decision("deny");
      } else if (!options_.with_tray && snap.finish) {
        windows_.destroy_main();
      }
      return;
    }
    case kCmdRefuse: send_consent_decision("deny"); return;
    case kCmdAllow: send_consent_decision("allow"); return;
    case kCmdEndSession: start_end_request(); return;
    case kCmdClose: windows_.destroy_main(); return;
    case kCmdOpen: show_main_window(); return;
    default: return;
  }
}

void ShellState::on_close(Which w) {
  if (w == Which::Indicator) {
    start_end_request();
    return;
  }
  if (options_.with_tray) {
    bridge_->end_pending_consents();
    windows_.hide(Which::Main);
    return;
  }
  if (bridge_->snapshot().finish) {
    windows_.destroy_main();
    return;
  }
  auto ended = bridge_->request_end_session();
  if (ended) {
    close_requested_ = true;
  } else {
    windows_.destroy_main();
  }
}

void ShellState::on_main_destroyed() {
  if (tray_added_) {
    windows_.delete_tray_icon();
    tray_added_ = false;
  }
  windows_.post_quit(0);
}

void ShellState::on_dpi_changed(Which w) {
  (w == Which::Main ? applied_main_page_ : applied_indicator_page_).reset();
  render_view();
}

void ShellState::on_focus(Which w) {
  if (w == Which::Main) windows_.flash(Which::Main, false);  // flashing lasts until the window comes to the front
}

void ShellState::on_tray_event(TrayEvent e) {
  if (e == TrayEvent::LeftButtonUp) {
    show_main_window();
    return;
  }
  windows_.show(Which::Main, true);
  windows_.show_tray_menu(lookup_text(options_.language, "tray.open"), kCmdOpen);
}

void ShellState::on_taskbar_created() {
  if (options_.with_tray) tray_added_ = windows_.add_tray_icon(kShellTitle);
}

// ---- X11 ----

namespace {

class X11Windows final : public ShellWindows {
 public:
  pf::WindowSystem* ws = nullptr;
  pf::Window* main = nullptr;
  pf::Window* indicator = nullptr;

  pf::Window* of(Which w) const {
    pf::Window* win = w == Which::Main ? main : indicator;
    return win != nullptr && !win->destroyed() ? win : nullptr;
  }
  int dpi(Which w) override {
    auto* win = of(w);
    return win ? win->dpi() : ws->dpi();
  }
  bool visible(Which w) override {
    auto* win = of(w);
    return win != nullptr && win->visible();
  }
  pf::Size size(Which w) override {
    auto* win = of(w);
    return win ? win->client_size() : pf::Size{};
  }
  Rect work_area(Which) override { return ws->work_area(); }
  std::optional<int> apply(Which w, const Page& page, int client_width) override {
    auto* win = of(w);
    if (!win) return std::nullopt;
    return apply_page(*win, page, client_width);
  }
  void set_label_text(Which w, int label, std::string text) override {
    if (auto* win = of(w)) win->set_label_text(label, std::move(text));
  }
  void move(Which w, int x, int y) override {
    if (auto* win = of(w)) win->move(x, y);
  }
  void show(Which w, bool) override {
    // The main window activates on show, the indicator never does (set at creation).
    if (auto* win = of(w)) win->show();
  }
  void hide(Which w) override {
    if (auto* win = of(w)) win->hide();
  }
  void set_topmost(Which w, bool on) override {
    if (auto* win = of(w)) win->set_topmost(on);
  }
  void flash(Which w, bool on) override {
    if (auto* win = of(w)) win->flash(on);
  }
  std::optional<int> focused_button(Which w) override {
    auto* win = of(w);
    return win ? win->focused_button() : std::nullopt;
  }
  void destroy_main() override {
    if (auto* win = of(Which::Main)) win->destroy();
  }
  void post_quit(int code) override { ws->post_quit(code); }
  void start_timer(std::uint64_t id, std::chrono::milliseconds every) override {
    if (auto* win = of(Which::Main)) win->set_timer(id, every);
  }
  void stop_timer(std::uint64_t id) override {
    if (auto* win = of(Which::Main)) win->kill_timer(id);
  }
  // No notification area in this program's windows on X11.
  bool add_tray_icon(std::string_view) override { return false; }
  void delete_tray_icon() override {}
  void show_tray_menu(std::string_view, std::int32_t) override {}
};

}  // namespace

struct WindowShell::Impl {
  std::unique_ptr<pf::WindowSystem> ws;
  X11Windows windows;
  std::unique_ptr<ShellState> state;
  std::function<void(Which)> on_painted;
  pf::WindowHandle main_handle;  // posts from any thread

  std::optional<std::int64_t> proc(Which which, pf::Window& w, const pf::Message& m) {
    if (!state) return std::nullopt;
    switch (m.message) {
      case kRenderMessage: state->render_view(); return 0;
      case pf::wm::kPaint:
        if (!on_painted) return std::nullopt;
        w.default_proc(m);
        on_painted(which);
        return 0;
      case kDestroyMessage: w.destroy(); return 0;
      case pf::wm::kTimer:
        if (m.wparam != kCountdownTimer) return std::nullopt;
        state->consent_countdown_tick();
        return 0;
      case pf::wm::kCommand: state->on_command(which, static_cast<int>(m.wparam)); return 0;
      case pf::wm::kClose: state->on_close(which); return 0;
      case pf::wm::kDestroy:
        // The window goes once this returns: the shell forgets it now.
        if (which == Which::Main) {
          state->on_main_destroyed();
          windows.main = nullptr;
        } else {
          windows.indicator = nullptr;
        }
        return 0;
      case pf::wm::kDpiChanged: state->on_dpi_changed(which); return 0;
      case pf::wm::kSetFocus:
        state->on_focus(which);
        return std::nullopt;
      default: return std::nullopt;
    }
  }
};

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowShell::~WindowShell() {
  // The state first: its end-request threads hold only the bridge.
  impl_->state.reset();
}

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create_main_window(
    std::shared_ptr<GuiBridge> bridge, Options options) {
  auto impl = std::make_unique<Impl>();
  pf::WindowSystemOptions wso;
  wso.display = options.display;
  auto ws = pf::WindowSystem::open(wso);
  if (!ws) return std::unexpected(fmt::format("janela principal: {}", ws.error().display()));
  impl->ws = std::move(*ws);
  impl->windows.ws = impl->ws.get();
  const int dpi = impl->ws->dpi();
  Impl* raw = impl.get();

  pf::WindowSpec main;
  main.class_name = std::string(kMainClass);
  main.title = std::string(kShellTitle);
  main.width = pf::scale_px(kMainWidth, dpi);
  main.height = pf::scale_px(600, dpi);
  main.type = pf::WindowType::Normal;
  main.proc = [raw](pf::Window& w, const pf::Message& m) { return raw->proc(Which::Main, w, m); };
  auto mw = impl->ws->create_window(std::move(main));
  if (!mw) return std::unexpected(fmt::format("janela principal: {}", mw.error().display()));
  impl->windows.main = *mw;

  pf::WindowSpec ind;
  ind.class_name = std::string(kIndicatorWindowClass);
  ind.title = std::string(kShellTitle);
  ind.width = pf::scale_px(kIndicatorWidth, dpi);
  ind.height = pf::scale_px(kIndicatorHeight, dpi);
  ind.type = pf::WindowType::Utility;
  ind.decorated = false;
  ind.topmost = true;
  ind.skip_taskbar = true;
  ind.activate_on_show = false;
  ind.drag_by_background = true;
  ind.proc = [raw](pf::Window& w, const pf::Message& m) { return raw->proc(Which::Indicator, w, m); };
  auto iw = impl->ws->create_window(std::move(ind));
  if (!iw) return std::unexpected(fmt::format("indicador: {}", iw.error().display()));
  impl->windows.indicator = *iw;

  impl->on_painted = options.shell.on_painted;
  impl->state = std::make_unique<ShellState>(std::move(bridge), impl->windows, std::move(options.shell));
  auto handle = impl->windows.main->handle();
  impl->main_handle = handle;
  impl->state->attach([handle] { (void)handle.post(kRenderMessage); });
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

void WindowShell::run_message_loop() { (void)impl_->ws->run(); }

void WindowShell::post_destroy() const { (void)impl_->main_handle.post(kDestroyMessage); }

ShellState& WindowShell::state() { return *impl_->state; }
std::uint64_t WindowShell::main_window_id() const { return impl_->windows.main ? impl_->windows.main->id() : 0; }
std::uint64_t WindowShell::indicator_window_id() const {
  return impl_->windows.indicator ? impl_->windows.indicator->id() : 0;
}

}  // namespace kz::gui
