// Translated events as records of the Windows input API: keys as scan codes
// (virtual key 0), pointer positions absolute over the whole virtual desktop,
// every record tagged so that the agent's own input can be told apart. One
// SendInput per message, whatever its number of events.
#pragma once

#include <cstdint>
#include <span>

#include "kz/input/translate.hpp"
#include "kz/platform/send_input.hpp"

namespace kz::input {

// dwExtraInfo of every injected record.
inline constexpr std::uint64_t kInjectionTag = 0x4B5A4F4C;

// The streamed monitor in virtual-desktop pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// A width or height of 0 is stored as 1, so positions land on the first column or row.
MonitorRect make_monitor_rect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) noexcept;

// A move reads the virtual desktop from `system` each time it is converted.
[[nodiscard]] kz::platform::Input input_event_to_win32(const MonitorRect& monitor, const InputEvent& event,
                                                       kz::platform::InputApi& system);

// One send_input call with every event's record, in order; nothing at all for
// an empty list. The number of records the system inserted.
std::uint32_t inject_input_events(kz::platform::InputApi& system, const MonitorRect& monitor,
                                  std::span<const InputEvent> events);

}  // namespace kz::input
