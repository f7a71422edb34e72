// A small window system on X11 in the shape of the Windows one: one
// WindowSystem per thread owns an X connection, its top-level windows, their
// timers and a message queue that other threads post to. Controls (labels and
// buttons) are drawn by their window; Tab moves the focus between buttons,
// Enter acts as the focused or default button and Esc as cancel.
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

#include "kz/platform/geometry.hpp"
#include "kz/platform/messages.hpp"
#include "kz/platform/paint.hpp"
#include "kz/platform/ws_error.hpp"

namespace kz::platform {

class PostQueue;
class Window;
class WindowSystem;

// What PostMessage needs: copyable, usable from any thread, outlives its window.
class WindowHandle {
 public:
  WindowHandle() = default;
  // false when the window (or its thread) is gone.
  bool post(std::uint32_t message, std::uint64_t wparam = 0, std::int64_t lparam = 0) const;
  WindowId id() const noexcept { return id_; }
  explicit operator bool() const noexcept { return id_ != 0 || queue_ != nullptr; }

 private:
  friend class Window;
  friend class WindowSystem;
  WindowHandle(std::shared_ptr<PostQueue> q, WindowId id) : queue_(std::move(q)), id_(id) {}
  std::shared_ptr<PostQueue> queue_;
  WindowId id_ = 0;
};

// The window procedure: a value means handled (the result); none asks for the
// default handling.
using WindowProc = std::function<std::optional<std::int64_t>(Window&, const Message&)>;

enum class WindowType : std::uint8_t { Normal, Dialog, Utility };

struct WindowSpec {
  std::string class_name;  // WM_CLASS
  std::string title;
  int x = 0;  // position of the window, size of its client area
  int y = 0;
  int width = 100;
  int height = 100;
  WindowType type = WindowType::Normal;
  bool decorated = true;
  bool resizable = false;
  bool topmost = false;           // _NET_WM_STATE_ABOVE
  bool modal = false;             // _NET_WM_STATE_MODAL
  bool skip_taskbar = false;
  bool activate_on_show = true;   // false: shown without taking the focus
  bool visible = false;           // shown at once
  bool dialog_keys = true;        // Tab, Enter and Esc handling
  // Keys and clicks that another client forged with XSendEvent are dropped
  // unless this is set; real input (the user, XTest) always passes.
  bool accept_sent_input = false;
  // A press of the left button outside the buttons moves the window (asked of
  // the window manager), as a caption would: for windows without decorations.
  bool drag_by_background = false;
  Colour background = 0xFFFFFF;
  WindowProc proc;
};

struct LabelSpec {
  std::string text;
  Rect rect;
  FontSpec font;
  Colour text_colour = 0x000000;
  Colour background = 0xFFFFFF;
  bool centred = false;
  bool vcentre = false;
  bool wrap = true;
};

struct ButtonSpec {
  std::string text;
  Rect rect;
  int id = 0;  // the command id
  FontSpec font;
  bool is_default = false;
  bool tab_stop = true;
};

// What an owner-drawn button is asked to paint.
struct DrawItem {
  int id = 0;
  Rect rect;
  std::string_view text;
  const FontSpec* font = nullptr;
  bool pressed = false;
  bool focused = false;
  bool is_default = false;
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  WindowId id() const noexcept;
  WindowHandle handle() const;
  WindowSystem& system() const noexcept;
  int dpi() const noexcept;
  Size client_size() const noexcept;

  void show();
  void hide();
  bool visible() const noexcept;
  // Sends wm::kDestroy to the procedure, then removes the window; posts to it
  // fail from then on.
  void destroy();
  bool destroyed() const noexcept;

  void set_title(std::string_view title);
  void move(int x, int y);
  void resize_client(int width, int height);
  void set_topmost(bool on);
  // Urgency and _NET_WM_STATE_DEMANDS_ATTENTION.
  void flash(bool on);

  // Marks the window for painting; the paint comes when the queue is empty.
  void invalidate();
  // Paints now if marked.
  void update();
  std::uint64_t paint_count() const noexcept;

  void set_timer(std::uint64_t id, std::chrono::milliseconds interval);
  void kill_timer(std::uint64_t id);

  // Drawn under the controls on every paint, after the background fill.
  void set_painter(std::function<void(Painter&)> painter);
  // Owner drawing of buttons; without one they get a plain push-button look.
  void set_button_drawer(std::function<void(Painter&, const DrawItem&)> drawer);

  // Returns the label's index for set_label_text.
  int add_label(LabelSpec label);
  void add_button(ButtonSpec button);
  void clear_controls();
  void set_label_text(int label, std::string text);
  std::optional<Rect> button_rect(int id) const;
  void set_focus_button(int id);
  std::optional<int> focused_button() const noexcept;

  // What the procedure gets when it asks for the default handling.
  std::int64_t default_proc(const Message& message);

  struct Impl;

 private:
  friend class WindowSystem;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WindowSystemOptions {
  std::optional<std::string> display;  // none: $DISPLAY
};

class WindowSystem {
 public:
  static std::expected<std::unique_ptr<WindowSystem>, WsError> open(const WindowSystemOptions& options = {});
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  std::expected<Window*, WsError> create_window(WindowSpec spec);
  Window* find(WindowId id) const noexcept;

  // Waits for the next message: posted ones, then input, then the quit
  // message, then paints, then timer ticks. An error when the display is lost.
  std::expected<Message, WsError> get_message();
  // Hands the message to its window's procedure (and the default handling).
  void dispatch(const Message& message);
  // get_message and dispatch until the quit message; returns its code.
  std::expected<int, WsError> run();
  void post_quit(int code);

  // Posts to the thread itself (window 0).
  WindowHandle thread_handle() const;

  int dpi() const noexcept;
  Size screen_size() const noexcept;
  // _NET_WORKAREA when a window manager publishes it, else the screen.
  Rect work_area() const;
  bool has_window_manager() const noexcept;
  bool lost() const noexcept;
  // Waits until the server has handled every request made so far.
  void sync();

  struct Impl;

 private:
  friend class Window;
  explicit WindowSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::platform
