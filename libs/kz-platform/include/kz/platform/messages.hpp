// Window messages of the layer. Numbers are those of the Windows API so that
// code written against it (WM_APP + n, timer ids, command ids) keeps them.
#pragma once

#include <cstdint>

namespace kz::platform {

using WindowId = std::uint64_t;  // the X window; 0 addresses the thread

namespace wm {
inline constexpr std::uint32_t kDestroy = 0x0002;
inline constexpr std::uint32_t kSize = 0x0005;        // lparam: client width, height
inline constexpr std::uint32_t kSetFocus = 0x0007;
inline constexpr std::uint32_t kKillFocus = 0x0008;
inline constexpr std::uint32_t kPaint = 0x000F;
inline constexpr std::uint32_t kClose = 0x0010;
inline constexpr std::uint32_t kQuit = 0x0012;        // wparam: exit code
inline constexpr std::uint32_t kKeyDown = 0x0100;     // wparam: virtual key, lparam: modifiers
inline constexpr std::uint32_t kKeyUp = 0x0101;
inline constexpr std::uint32_t kCommand = 0x0111;     // wparam: control id (notification 0)
inline constexpr std::uint32_t kTimer = 0x0113;       // wparam: timer id
inline constexpr std::uint32_t kMouseMove = 0x0200;   // lparam: x, y in the client area
inline constexpr std::uint32_t kLButtonDown = 0x0201;
inline constexpr std::uint32_t kLButtonUp = 0x0202;
inline constexpr std::uint32_t kRButtonDown = 0x0204;
inline constexpr std::uint32_t kRButtonUp = 0x0205;
inline constexpr std::uint32_t kDpiChanged = 0x02E0;  // wparam: new DPI
inline constexpr std::uint32_t kApp = 0x8000;
}  // namespace wm

namespace vk {
inline constexpr std::uint32_t kBack = 0x08;
inline constexpr std::uint32_t kTab = 0x09;
inline constexpr std::uint32_t kReturn = 0x0D;
inline constexpr std::uint32_t kShift = 0x10;
inline constexpr std::uint32_t kControl = 0x11;
inline constexpr std::uint32_t kMenu = 0x12;
inline constexpr std::uint32_t kEscape = 0x1B;
inline constexpr std::uint32_t kSpace = 0x20;
inline constexpr std::uint32_t kLeft = 0x25;
inline constexpr std::uint32_t kUp = 0x26;
inline constexpr std::uint32_t kRight = 0x27;
inline constexpr std::uint32_t kDown = 0x28;
inline constexpr std::uint32_t kF4 = 0x73;
}  // namespace vk

// Modifier bits in the lparam of key messages.
inline constexpr std::int64_t kModShift = 1;
inline constexpr std::int64_t kModControl = 2;
inline constexpr std::int64_t kModAlt = 4;

// Dialog command ids.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

struct Message {
  WindowId window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

constexpr std::int64_t make_lparam(int low, int high) noexcept {
  return static_cast<std::int64_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(low))) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}
constexpr int lparam_x(std::int64_t l) noexcept { return static_cast<std::int16_t>(l & 0xFFFF); }
constexpr int lparam_y(std::int64_t l) noexcept { return static_cast<std::int16_t>((l >> 16) & 0xFFFF); }

}  // namespace kz::platform
