#include "kz/platform/dpi.hpp"

#include <charconv>
#include <cmath>

namespace kz::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int> parse_xft_dpi(std::string_view resources) noexcept {
  std::optional<int> found;
  while (!resources.empty()) {
    auto end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // "Xft.dpi" or "Xft*dpi"; a later entry wins, as with xrdb -merge.
    std::string_view key = trim(line.substr(0, colon));
    if (key != "Xft.dpi" && key != "Xft*dpi" && key != "*dpi" && key != "*.dpi") continue;
    std::string_view value = trim(line.substr(colon + 1));
    double dpi = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    if (ec != std::errc{} || ptr != value.data() + value.size() || !std::isfinite(dpi)) continue;
    long rounded = std::lround(dpi);
    if (rounded < 24 || rounded > 960) continue;
    found = static_cast<int>(rounded);
  }
  return found;
}

}  // namespace kz::platform
