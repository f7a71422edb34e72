// SendInput on X11: a batch of Windows input records played through XTest
// on a connection of its own. Absolute positions (0..65535 over the virtual
// screen, which here is the root window) become pixels, buttons X buttons 1-3,
// wheel steps of 120 clicks of buttons 4/5 (vertical) and 6/7 (horizontal),
// set-1 scan codes the keycodes of the evdev rules. One flush per batch.
//
// What this layer pressed and has not released is let go when the object
// goes away and, as a last resort, when the process exits with it alive, so
// that no key stays down for the user after the agent is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "kz/platform/send_input.hpp"
#include "kz/platform/ws_error.hpp"

namespace kz::platform {

class X11Input final : public InputApi {
 public:
  // Needs XTest; display: a display name, none for $DISPLAY.
  static std::expected<std::unique_ptr<X11Input>, WsError> open(std::optional<std::string_view> display = std::nullopt);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // Records of another size are refused whole (0), as SendInput does;
  // records this layer cannot play (virtual keys, unknown scan codes) are
  // skipped and not counted.
  std::uint32_t send_input(std::uint32_t count, const Input* inputs, int size) override;
  // The root window: origin 0, 0 and its current size.
  int get_system_metrics(int index) override;

  // Screen configuration changes (size or monitor layout) seen so far.
  std::uint64_t screen_changes();
  // Releases every key and button this layer holds pressed.
  void release_held();

  struct State;

 private:
  explicit X11Input(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The X keycode (evdev rules) for a set-1 scan code; 0 when it has none.
// A scan code written with its 0xE0 prefix counts as extended.
std::uint8_t x11_keycode_for_scan(std::uint16_t scan, bool extended) noexcept;

}  // namespace kz::platform
