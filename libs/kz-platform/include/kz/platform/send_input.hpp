// The input records of the Windows input API and the two calls that take
// them (SendInput and the virtual-screen metrics of GetSystemMetrics), as a
// seam: the logic above builds the records exactly as it would for Windows,
// and a layer below plays them on this machine (XTest on X11) or records
// them in tests. Field names are the Windows ones, so the records read like
// the API they stand for.
#pragma once

#include <cstdint>

namespace kz::platform {

inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

// One wheel notch in mouseData.
inline constexpr std::int32_t WHEEL_DELTA = 120;

inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouseData = 0;  // wheel steps are signed: read as std::int32_t
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

struct KeybdInput {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t time = 0;
  std::uint64_t dwExtraInfo = 0;
  friend bool operator==(const KeybdInput&, const KeybdInput&) = default;
};

// The 40-byte record of 64-bit Windows: a type, then one of the two bodies.
struct Input {
  std::uint32_t type = INPUT_MOUSE;
  union {
    MouseInput mi;
    KeybdInput ki;
  };

  Input() : mi() {}
  static Input mouse(const MouseInput& m) {
    Input i;
    i.type = INPUT_MOUSE;
    i.mi = m;
    return i;
  }
  static Input keyboard(const KeybdInput& k) {
    Input i;
    i.type = INPUT_KEYBOARD;
    i.ki = k;
    return i;
  }
  friend bool operator==(const Input& a, const Input& b) {
    if (a.type != b.type) return false;
    return a.type == INPUT_KEYBOARD ? a.ki == b.ki : a.mi == b.mi;
  }
};
static_assert(sizeof(Input) == 40);

// SendInput and GetSystemMetrics for one consumer at a time.
class InputApi {
 public:
  virtual ~InputApi() = default;
  // Inserts `count` records of `size` bytes each, in order; the number inserted.
  [[nodiscard]] virtual std::uint32_t send_input(std::uint32_t count, const Input* inputs, int size) = 0;
  // The SM_*VIRTUALSCREEN metrics; 0 for any other index.
  [[nodiscard]] virtual int get_system_metrics(int index) = 0;
};

}  // namespace kz::platform
