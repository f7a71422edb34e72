#include "kz/input/inject.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kz::input {
namespace p = kz::platform;
namespace {

// Half away from zero, saturated to 32 bits; not a number gives 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// A pixel of the virtual desktop in the 0..65535 absolute scale.
double absolute(double pixel, int virtual_origin, int virtual_size) {
  const double span = std::max(static_cast<double>(virtual_size) - 1.0, 1.0);
  return (pixel - virtual_origin) * 65535.0 / span;
}

p::MouseInput move_record(const MonitorRect& m, const InputEvent::Move& e, p::InputApi& system) {
  const int vleft = system.get_system_metrics(p::SM_XVIRTUALSCREEN);
  const int vtop = system.get_system_metrics(p::SM_YVIRTUALSCREEN);
  const int vwidth = system.get_system_metrics(p::SM_CXVIRTUALSCREEN);
  const int vheight = system.get_system_metrics(p::SM_CYVIRTUALSCREEN);
  const double px = m.left + e.x * (static_cast<double>(m.width) - 1.0);
  const double py = m.top + e.y * (static_cast<double>(m.height) - 1.0);
  p::MouseInput r;
  r.dx = to_i32(absolute(px, vleft, vwidth));
  r.dy = to_i32(absolute(py, vtop, vheight));
  r.dwFlags = p::MOUSEEVENTF_MOVE | p::MOUSEEVENTF_VIRTUALDESK | p::MOUSEEVENTF_ABSOLUTE;
  return r;
}

std::uint32_t button_flags(const InputEvent::Button& e) {
  switch (e.button) {
    case 0: return e.down ? p::MOUSEEVENTF_LEFTDOWN : p::MOUSEEVENTF_LEFTUP;
    case 1: return e.down ? p::MOUSEEVENTF_MIDDLEDOWN : p::MOUSEEVENTF_MIDDLEUP;
    default: return e.down ? p::MOUSEEVENTF_RIGHTDOWN : p::MOUSEEVENTF_RIGHTUP;
  }
}

}  // namespace

MonitorRect make_monitor_rect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) noexcept {
  return {left, top, width == 0 ? 1 : width, height == 0 ? 1 : height};
}

p::Input input_event_to_win32(const MonitorRect& monitor, const InputEvent& event, p::InputApi& system) {
  if (const auto* move = event.get<InputEvent::Move>()) {
    auto r = move_record(monitor, *move, system);
    r.dwExtraInfo = kInjectionTag;
    return p::Input::mouse(r);
  }
  if (const auto* button = event.get<InputEvent::Button>()) {
    p::MouseInput r;
    r.dwFlags = button_flags(*button);
    r.dwExtraInfo = kInjectionTag;
    return p::Input::mouse(r);
  }
  if (const auto* wheel = event.get<InputEvent::Wheel>()) {
    // A horizontal step wins; the vertical one of the same event is not injected.
    p::MouseInput r;
    const bool horizontal = wheel->dx != 0;
    const std::int64_t steps = horizontal ? wheel->dx : wheel->dy;
    r.mouseData = static_cast<std::uint32_t>(steps * p::WHEEL_DELTA);
    r.dwFlags = horizontal ? p::MOUSEEVENTF_HWHEEL : p::MOUSEEVENTF_WHEEL;
    r.dwExtraInfo = kInjectionTag;
    return p::Input::mouse(r);
  }
  const auto& key = *event.get<InputEvent::Key>();
  p::KeybdInput r;
  r.wScan = key.scan;
  r.dwFlags = p::KEYEVENTF_SCANCODE | (key.extended ? p::KEYEVENTF_EXTENDEDKEY : 0) | (key.down ? 0 : p::KEYEVENTF_KEYUP);
  r.dwExtraInfo = kInjectionTag;
  return p::Input::keyboard(r);
}

std::uint32_t inject_input_events(p::InputApi& system, const MonitorRect& monitor, std::span<const InputEvent> events) {
  if (events.empty()) return 0;
  std::vector<p::Input> records;
  records.reserve(events.size());
  for (const auto& e : events) records.push_back(input_event_to_win32(monitor, e, system));
  return system.send_input(static_cast<std::uint32_t>(records.size()), records.data(), static_cast<int>(sizeof(p::Input)));
}

}  // namespace kz::input
