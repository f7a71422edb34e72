// The window shell of window mode: the main window (one card at a time) and
// the session indicator, run by one message loop on the window thread. It
// re-renders on every wake-up of the bridge, drives the consent countdown and
// turns clicks, keys and close requests into bridge calls.
//
// The decisions live in ShellState, which works on ShellWindows: the X11
// windows in the program, a recorder in the tests. A notification-area icon
// is offered through the same seam; this program creates its windows
// without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kz/base/thread_owner.hpp"
#include "kz/gui/bridge.hpp"
#include "kz/gui/cards.hpp"
#include "kz/gui/page.hpp"
#include "kz/gui/texts.hpp"

namespace kz::gui {

// Window messages and timers of the shell.
inline constexpr std::uint32_t kRenderMessage = 0x8001;   // WM_APP + 1: re-render
inline constexpr std::uint32_t kDestroyMessage = 0x8002;  // WM_APP + 2: destroy this window
inline constexpr std::uint32_t kTrayMessage = 0x8003;     // WM_APP + 3: tray icon events
inline constexpr std::uint64_t kCountdownTimer = 1;
inline constexpr std::chrono::milliseconds kCountdownTick{250};

inline constexpr std::string_view kMainClass = "KovraZoltMain";
inline constexpr std::string_view kIndicatorWindowClass = "KovraZoltIndicator";
inline constexpr std::string_view kShellTitle = "KOVRA ZOLT";

// The consent countdown, on the monotonic clock.
struct Countdown {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;
  std::uint64_t request_id = 0;
  bool fired = false;
  Clock::time_point fire_at;  // the deadline, or later when the session's own timer is to refuse first

  // `fire_after_secs`: when the refusal is sent, if later than the deadline shown.
  static Countdown start(Clock::time_point now, std::uint64_t timeout_secs, std::uint64_t request_id,
                         std::optional<std::uint64_t> fire_after_secs = std::nullopt);
  // Whole seconds left, a started second counting whole; 0 once past.
  std::uint64_t remaining_secs(Clock::time_point now) const;
  // True exactly once, at the first call with no time left (until fire_at).
  bool fire_once(Clock::time_point now);
};

enum class Which : std::uint8_t { Main, Indicator };

enum class TrayEvent : std::uint8_t { LeftButtonUp, RightButtonUp, ContextMenu };

// What the shell does to its windows.
class ShellWindows {
 public:
  virtual ~ShellWindows() = default;
  virtual int dpi(Which w) = 0;
  virtual bool visible(Which w) = 0;
  virtual kz::platform::Size size(Which w) = 0;  // outer size of the window
  virtual Rect work_area(Which w) = 0;           // of the window's monitor
  virtual std::optional<int> apply(Which w, const Page& page, int client_width) = 0;  // the countdown label
  virtual void set_label_text(Which w, int label, std::string text) = 0;
  virtual void move(Which w, int x, int y) = 0;
  // Shown normally; `activate`: brought to the foreground.
  virtual void show(Which w, bool activate) = 0;
  virtual void hide(Which w) = 0;
  virtual void set_topmost(Which w, bool on) = 0;
  virtual void flash(Which w, bool on) = 0;
  virtual std::optional<int> focused_button(Which w) = 0;
  virtual void destroy_main() = 0;
  virtual void post_quit(int code) = 0;
  virtual void start_timer(std::uint64_t id, std::chrono::milliseconds every) = 0;
  virtual void stop_timer(std::uint64_t id) = 0;
  // The notification-area icon; false when there is none to add.
  virtual bool add_tray_icon(std::string_view tip) = 0;
  virtual void delete_tray_icon() = 0;
  virtual void show_tray_menu(std::string_view open_text, std::int32_t command) = 0;
};

struct ShellOptions {
  bool with_tray = false;
  UiLanguage language = UiLanguage::Portuguese;
  // Called on the window thread after a page was applied to a window.
  std::function<void(Which, const Page&)> on_applied;
  // Called on the window thread once a window has painted itself and sent
  // the picture to the display.
  std::function<void(Which)> on_painted;
  // Called on the window thread with each text the countdown line is given.
  std::function<void(std::string_view)> on_countdown;
  std::function<Countdown::Clock::time_point()> now = [] { return Countdown::Clock::now(); };
};

// The per-thread window state and its message handling.
class ShellState {
 public:
  ShellState(std::shared_ptr<GuiBridge> bridge, ShellWindows& windows, ShellOptions options);
  ~ShellState();  // joins the end-request threads (they never wait for the agent)
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  // Creation's last steps: the tray icon (with a tray), then the bridge's wake-up.
  void attach(std::function<void()> post_render);

  void render_view();
  void consent_countdown_tick();
  void send_consent_decision(std::string_view decision);
  void show_main_window();

  void on_command(Which w, int id);
  void on_close(Which w);
  void on_main_destroyed();
  void on_dpi_changed(Which w);
  void on_focus(Which w);
  void on_tray_event(TrayEvent e);
  void on_taskbar_created();

  // For tests and tools.
  const std::optional<Page>& applied(Which w) const noexcept {
    return w == Which::Main ? applied_main_page_ : applied_indicator_page_;
  }
  const std::optional<Countdown>& countdown() const noexcept { return countdown_; }
  bool close_requested() const noexcept { return close_requested_; }
  bool tray_added() const noexcept { return tray_added_; }
  bool attention_raised() const noexcept { return attention_raised_; }
  const std::shared_ptr<GuiBridge>& bridge() const noexcept { return bridge_; }
  // Joins the end-request threads started so far (tests).
  void join_end_requests();

 private:
  void start_end_request();
  void undo_topmost();

  std::optional<int> countdown_label_;
  bool attention_raised_ = false;
  std::uint64_t attention_request_id_ = 0;
  std::optional<Page> applied_main_page_;
  std::optional<Page> applied_indicator_page_;
  std::optional<Countdown> countdown_;
  std::shared_ptr<GuiBridge> bridge_;
  ShellWindows& windows_;
  ShellOptions options_;
  bool main_positioned_ = false;
  bool indicator_positioned_ = false;
  bool tray_added_ = false;
  bool close_requested_ = false;
  std::unique_ptr<kz::base::ThreadOwner> end_requests_;
};

// The X11 shell: both windows on a connection of the calling thread.
class WindowShell {
 public:
  struct Options {
    std::optional<std::string> display;  // none: $DISPLAY
    ShellOptions shell;
  };
  // The windows, hidden, attached to the bridge; the error text when they
  // cannot be made ("janela principal: ..." / "indicador: ...").
  static std::expected<std::unique_ptr<WindowShell>, std::string> create_main_window(std::shared_ptr<GuiBridge> bridge,
                                                                                    Options options);
  ~WindowShell();
  // Until the main window is destroyed (or the display is lost).
  void run_message_loop();

  // From any thread: the main window destroys itself (WM_APP + 2), which ends the loop.
  void post_destroy() const;

  ShellState& state();
  // X window ids, for tests and screenshots.
  std::uint64_t main_window_id() const;
  std::uint64_t indicator_window_id() const;

  struct Impl;

 private:
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::gui
