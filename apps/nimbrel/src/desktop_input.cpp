#include "desktop_input.hpp"

#include <optional>

#include "kz/capture/backends.hpp"
#include "kz/input/input_sink_state.hpp"
#include "kz/platform/x11_input.hpp"

namespace kovra_wz {
namespace {

using kz::encode::MediaError;

// The monitor at `index` of the list the capture streams from.
std::expected<kz::input::MonitorRect, MediaError> rect_at(std::uint64_t index) {
  auto listed = kz::capture::list_monitors();
  if (!listed) return std::unexpected(MediaError::monitors(listed.error().display()));
  if (index >= listed->size()) return std::unexpected(MediaError::monitor_not_found());
  const auto& m = (*listed)[index];
  return kz::input::make_monitor_rect(m.left, m.top, m.width, m.height);
}

}  // namespace

std::expected<std::unique_ptr<kz::input::InputSink>, MediaError> open_desktop_input_sink(std::uint64_t monitor) {
  auto rect = rect_at(monitor);
  if (!rect) return std::unexpected(rect.error());
  auto opened = kz::platform::X11Input::open();
  if (!opened) return std::unexpected(MediaError::monitors(opened.error().display()));
  std::shared_ptr<kz::platform::X11Input> system = std::move(*opened);

  // The list is read again only when the layer has seen the screen change; a
  // monitor that is gone after the change leaves the last rectangle in place.
  auto refresh = [system, monitor, seen = system->screen_changes()]() mutable -> std::optional<kz::input::MonitorRect> {
    const auto now = system->screen_changes();
    if (now == seen) return std::nullopt;
    seen = now;
    auto fresh = rect_at(monitor);
    if (!fresh) return std::nullopt;
    return *fresh;
  };
  return std::make_unique<kz::input::InputSinkState>(system, *rect, std::move(refresh));
}

}  // namespace kovra_wz
