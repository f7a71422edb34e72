// The message box: a text, an icon and a row of buttons in a window of its
// own, run on the calling thread until answered.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kz/platform/geometry.hpp"
#include "kz/platform/messages.hpp"
#include "kz/platform/window_system.hpp"
#include "kz/platform/ws_error.hpp"

namespace kz::platform {

enum class BoxButtons : std::uint8_t { Ok, YesNo };
enum class BoxIcon : std::uint8_t { None, Information, Warning };

struct MessageBoxSpec {
  std::string text;
  std::string caption;
  std::string class_name = "KovraWzCaixa";
  BoxButtons buttons = BoxButtons::Ok;
  int default_button = 0;  // index into the buttons, left to right
  BoxIcon icon = BoxIcon::None;
  bool topmost = false;
  bool set_foreground = false;
  bool system_modal = false;
};

// Where the box put things, for tests and screenshot tools.
struct MessageBoxShown {
  WindowId window = 0;
  Rect text_rect;
  struct Button {
    std::string label;
    Rect rect;
    int id;
  };
  std::vector<Button> buttons;
};

struct MessageBoxOptions {
  std::optional<std::string> display;
  // Called once the box is on screen and painted.
  std::function<void(const MessageBoxShown&)> on_shown;
  // Called on the box's thread once its window exists, before it is shown:
  // posting wm::kClose to it answers as closing the box does.
  std::function<void(const WindowHandle&)> on_created;
};

// Answers kIdOk, kIdYes or kIdNo. Esc and closing the window give "No" in a
// Yes/No box and "OK" in an OK box.
std::expected<int, WsError> message_box(const MessageBoxSpec& spec, const MessageBoxOptions& options = {});
// The same on a window system already open on this thread.
std::expected<int, WsError> message_box(WindowSystem& ws, const MessageBoxSpec& spec,
                                        const std::function<void(const MessageBoxShown&)>& on_shown = {},
                                        const std::function<void(const WindowHandle&)>& on_created = {});

}  // namespace kz::platform
