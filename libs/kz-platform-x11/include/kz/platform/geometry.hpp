// Pixel geometry and colours of the window layer.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kz::platform {

// 24-bit colour written 0xRRGGBB.
using Colour = std::uint32_t;

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Left and top inside, right and bottom outside, as on Windows.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  constexpr int width() const noexcept { return right - left; }
  constexpr int height() const noexcept { return bottom - top; }
  constexpr bool empty() const noexcept { return right <= left || bottom <= top; }
  constexpr bool contains(int x, int y) const noexcept { return x >= left && x < right && y >= top && y < bottom; }
  constexpr Rect inset(int d) const noexcept { return {left + d, top + d, right - d, bottom - d}; }
  constexpr Rect offset(int dx, int dy) const noexcept { return {left + dx, top + dy, right + dx, bottom + dy}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

constexpr Rect intersect(const Rect& a, const Rect& b) noexcept {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.empty()) return {};
  return r;
}

inline constexpr int kDefaultDpi = 96;

// A length of n pixels at 96 DPI, at this DPI (integer division; 0 means 96).
constexpr int scale_px(int n, int dpi) noexcept {
  if (dpi <= 0) dpi = kDefaultDpi;
  return static_cast<int>(static_cast<std::int64_t>(n) * dpi / kDefaultDpi);
}

}  // namespace kz::platform
