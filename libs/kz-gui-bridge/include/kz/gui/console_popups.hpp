// The desktop pop-ups of console mode: the consent Yes/No box, the notice box
// for the finish and the always-on-top session indicator with its end button.
// Every call that needs the screen returns an error value when there is none;
// nothing here exits the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kz/base/thread_owner.hpp"
#include "kz/platform/geometry.hpp"

namespace kz::gui {

inline constexpr std::string_view kProductTitle = "KOVRA ZOLT — Nimbrel";
inline constexpr std::string_view kYesNoTitle = "KOVRA ZOLT — Nimbrel — pedido de acesso";
inline constexpr std::string_view kIndicatorTitle = "KOVRA ZOLT — Nimbrel — sessão em andamento";
inline constexpr std::string_view kEndButtonText = "Encerrar";

// Window classes (WM_CLASS), so that tests and users' tools can find the windows.
inline constexpr std::string_view kIndicatorClass = "KovraWzIndicador";
inline constexpr std::string_view kYesNoClass = "KovraWzPergunta";
inline constexpr std::string_view kNoticeClass = "KovraWzAviso";

inline constexpr int kEndButtonId = 1001;
// Posted to the indicator window to close it without running the end action.
inline constexpr std::uint32_t kIndicatorCloseMessage = 0x8001;  // WM_APP + 1

struct PopupError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

// What a shown pop-up looks like, for tests and screenshot tools: its X window
// and where its buttons and text sit in its client area.
struct ShownButton {
  std::string label;
  kz::platform::Rect rect;
};
struct ShownPopup {
  std::uint64_t window = 0;
  std::vector<ShownButton> buttons;
  kz::platform::Rect text_rect;
};

// Closes a Yes/No box from any thread, as closing its window does (the
// answer is "Não"): one still on its way does not appear, one on screen goes
// away. Copies share the same box.
class BoxCloser {
 public:
  BoxCloser();
  void close() const;
  bool closed() const;

  struct State;
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct PopupOptions {
  // X display name; none: $DISPLAY.
  std::optional<std::string> display;
  // Called on the pop-up's thread once the window is on screen and painted.
  std::function<void(const ShownPopup&)> on_shown;
  // ask_yes_no only: lets another thread close the box.
  std::optional<BoxCloser> closer;
  // show_notice_box and show_session_indicator: the owner of the pop-up's
  // thread; its stop closes the window (the indicator without its end
  // action). None: a process-wide owner, which closes and joins them at exit.
  kz::base::ThreadOwner* threads = nullptr;
};

// System-modal, top-most warning box with "Sim" and "Não" ("Não" is the
// default and has the focus); blocks until answered. true for "Sim"; Esc and
// closing the box (also through the options' closer) answer "Não".
std::expected<bool, PopupError> ask_yes_no(std::string_view text, const PopupOptions& options = {});

// Shows the text in a top-most information box on a thread of its own and
// returns at once. The display is opened before returning, so a missing
// screen is reported here, as is an owner that starts no more threads.
std::expected<void, PopupError> show_notice_box(std::string text, const PopupOptions& options = {});

using CloseCallback = std::function<void()>;

// The shared cell between the caller and the indicator thread: empty until
// the indicator window exists.
class IndicatorHandle {
 public:
  IndicatorHandle();
  // The indicator's X window, 0 while it does not exist (yet).
  std::uint64_t window() const;
  // Posts a message to the indicator window; false when it has none (any more).
  bool post(std::uint32_t message) const;

  struct Cell;
  const std::shared_ptr<Cell>& cell() const noexcept { return cell_; }

 private:
  std::shared_ptr<Cell> cell_;
};

struct IndicatorSettings {
  // hide_session_indicator waits this often, this long, for the window to exist.
  int hide_poll_count = 50;
  std::chrono::milliseconds hide_poll_interval{20};
};

struct IndicatorOptions {
  PopupOptions popup;
  // Called on the indicator thread when the window cannot be run; by default
  // logs "indicador de sessão indisponível: {}".
  std::function<void(const PopupError&)> on_unavailable;
};

// Puts on_close in the process-wide close-callback slot (dropping, unrun, the
// one there before) and starts the indicator on a thread of its own with the
// label text (several lines) and an "Encerrar" button. The display is opened
// before returning; without one the slot is left alone and an error returned.
std::expected<IndicatorHandle, PopupError> show_session_indicator(std::string text, CloseCallback on_close,
                                                                  const IndicatorOptions& options = {});

// Closes the indicator without running its callback: waits (see the settings)
// for its window to exist, then asks it to close; when it never appears, the
// callback it installed is dropped unrun.
void hide_session_indicator(const IndicatorHandle& handle, const IndicatorSettings& settings = {});

// Creates the indicator window, publishes it in the handle and runs its
// message loop until it closes. The body of the indicator thread; also
// callable on a thread of the caller's.
std::expected<void, PopupError> run_indicator_window(std::string_view text, const IndicatorHandle& handle,
                                                     const PopupOptions& options = {});

// Takes the callback out of the slot and runs it, outside the lock; with an
// empty slot nothing happens, so the end action runs at most once.
void run_close_callback();

// Where the indicator's left edge goes on a screen of that width, at that DPI.
int indicator_left(int screen_width, int dpi);

}  // namespace kz::gui

template <>
struct fmt::formatter<kz::gui::PopupError> : fmt::formatter<std::string_view> {
  auto format(const kz::gui::PopupError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
