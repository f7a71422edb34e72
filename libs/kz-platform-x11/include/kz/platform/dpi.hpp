// The screen's DPI comes from the Xft.dpi resource (96 without one).
#pragma once

#include <optional>
#include <string_view>

namespace kz::platform {

// The Xft.dpi value in an X resource string (RESOURCE_MANAGER); none when the
// entry is missing or not a number between 24 and 960. Fractions are rounded.
std::optional<int> parse_xft_dpi(std::string_view resources) noexcept;

}  // namespace kz::platform
