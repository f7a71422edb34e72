// Failures of the window layer, as values.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kz::platform {

enum class WsErrorKind {
  NoDisplay,       // no X display could be opened
  ConnectionLost,  // the display went away while in use
  Unsupported,     // the display lacks something the layer needs
  CreateFailed,    // a window could not be created
};

struct WsError {
  WsErrorKind kind = WsErrorKind::NoDisplay;
  std::string detail;

  // Portuguese text for logs and the user.
  std::string display() const;
};

}  // namespace kz::platform

template <>
struct fmt::formatter<kz::platform::WsError> : fmt::formatter<std::string_view> {
  auto format(const kz::platform::WsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
