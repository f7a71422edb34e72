#include "kz/platform/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "kz/platform/x11_display.hpp"

namespace kz::platform {

struct X11Input::State {
  std::mutex mutex;  // the session's task, and the exit hook
  X11Connection connection;
  int screen = 0;
  ::Window root = 0;
  int randr_event_base = -1;  // -1: no RandR, the screen never changes
  std::uint64_t changes = 0;
  std::int32_t wheel_rest = 0;  // partial vertical notches, below 120
  std::int32_t hwheel_rest = 0;
  std::set<unsigned> keys_down;
  std::set<unsigned> buttons_down;

  explicit State(X11Connection c) : connection(std::move(c)) {}
  Display* d() const { return connection.get(); }
  bool usable() const { return d() != nullptr && !connection.lost(); }
};

namespace {

// Live layers, for the exit hook; never destroyed, so it outlives every static.
std::mutex& live_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<X11Input::State*>& live() {
  static auto* s = new std::set<X11Input::State*>;
  return *s;
}

void release_locked(X11Input::State& s) {
  if (!s.usable()) return;
  bool any = false;
  for (unsigned k : s.keys_down) any |= XTestFakeKeyEvent(s.d(), k, False, CurrentTime) != 0;
  for (unsigned b : s.buttons_down) any |= XTestFakeButtonEvent(s.d(), b, False, CurrentTime) != 0;
  s.keys_down.clear();
  s.buttons_down.clear();
  // A round trip, so the releases are in before the connection can close.
  if (any) XSync(s.d(), False);
}

// The process is ending while a layer is still alive (a session that was
// never torn down): its keys and buttons go up before the connection does.
void release_at_exit() {
  std::lock_guard lock(live_mutex());
  for (auto* s : live()) {
    std::lock_guard inner(s->mutex);
    release_locked(*s);
  }
}

// Takes the events of this connection without waiting; a change of the
// root's size or of the monitor layout counts as a screen change. `read`:
// also read what the server has sent (a system call), else only what Xlib
// has already read.
void drain_events(X11Input::State& s, bool read = true) {
  if (!s.usable()) return;
  while (XEventsQueued(s.d(), read ? QueuedAfterReading : QueuedAlready) > 0) {
    XEvent ev;
    XNextEvent(s.d(), &ev);
    const bool rr = s.randr_event_base >= 0 && ev.type == s.randr_event_base + RRScreenChangeNotify;
    const bool root_configured = ev.type == ConfigureNotify && ev.xconfigure.window == s.root;
    if (rr || root_configured) {
      XRRUpdateConfiguration(&ev);  // keeps DisplayWidth and DisplayHeight current
      ++s.changes;
    }
  }
}

int root_width(X11Input::State& s) { return DisplayWidth(s.d(), s.screen); }
int root_height(X11Input::State& s) { return DisplayHeight(s.d(), s.screen); }

// 0..65535 over `size` pixels, to a pixel.
int to_pixel(std::int32_t absolute, int size) {
  const double v = std::round(static_cast<double>(absolute) * (std::max(size, 1) - 1) / 65535.0);
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::max(size, 1) - 1)));
}

void button(X11Input::State& s, unsigned b, bool down) {
  XTestFakeButtonEvent(s.d(), b, down ? True : False, CurrentTime);
  if (down) {
    s.buttons_down.insert(b);
  } else {
    s.buttons_down.erase(b);
  }
}

// Whole notches of 120 click `positive` or `negative`; the rest waits for more.
void wheel(X11Input::State& s, std::int32_t& rest, std::int32_t data, unsigned positive, unsigned negative) {
  std::int64_t total = static_cast<std::int64_t>(rest) + data;
  const std::int64_t notches = total / WHEEL_DELTA;
  rest = static_cast<std::int32_t>(total % WHEEL_DELTA);
  const unsigned b = notches > 0 ? positive : negative;
  for (std::int64_t n = std::llabs(notches); n > 0; --n) {
    XTestFakeButtonEvent(s.d(), b, True, CurrentTime);
    XTestFakeButtonEvent(s.d(), b, False, CurrentTime);
  }
}

bool play_mouse(X11Input::State& s, const MouseInput& m) {
  const auto f = m.dwFlags;
  if (f & MOUSEEVENTF_MOVE) {
    if (f & MOUSEEVENTF_ABSOLUTE) {
      // The virtual screen is the root window: one screen, origin 0, 0.
      XTestFakeMotionEvent(s.d(), s.screen, to_pixel(m.dx, root_width(s)), to_pixel(m.dy, root_height(s)),
                           CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(s.d(), m.dx, m.dy, CurrentTime);
    }
  }
  // In the order Windows applies them within one record.
  if (f & MOUSEEVENTF_LEFTDOWN) button(s, 1, true);
  if (f & MOUSEEVENTF_LEFTUP) button(s, 1, false);
  if (f & MOUSEEVENTF_RIGHTDOWN) button(s, 3, true);
  if (f & MOUSEEVENTF_RIGHTUP) button(s, 3, false);
  if (f & MOUSEEVENTF_MIDDLEDOWN) button(s, 2, true);
  if (f & MOUSEEVENTF_MIDDLEUP) button(s, 2, false);
  // Positive is away from the user (up) and to the right.
  if (f & MOUSEEVENTF_WHEEL) wheel(s, s.wheel_rest, static_cast<std::int32_t>(m.mouseData), 4, 5);
  if (f & MOUSEEVENTF_HWHEEL) wheel(s, s.hwheel_rest, static_cast<std::int32_t>(m.mouseData), 7, 6);
  return true;
}

bool play_key(X11Input::State& s, const KeybdInput& k) {
  // Virtual keys and Unicode characters have no place in this layer.
  if ((k.dwFlags & KEYEVENTF_SCANCODE) == 0) return false;
  const unsigned code = x11_keycode_for_scan(k.wScan, (k.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
  if (code == 0) return false;
  const bool down = (k.dwFlags & KEYEVENTF_KEYUP) == 0;
  // The server drops a press of a key that is already down; X shows key
  // repeat as a release and a press, so the operator's repeat goes that way.
  if (down && s.keys_down.contains(code)) XTestFakeKeyEvent(s.d(), code, False, CurrentTime);
  XTestFakeKeyEvent(s.d(), code, down ? True : False, CurrentTime);
  if (down) {
    s.keys_down.insert(code);
  } else {
    s.keys_down.erase(code);
  }
  return true;
}

}  // namespace

std::uint8_t x11_keycode_for_scan(std::uint16_t scan, bool extended) noexcept {
  if ((scan & 0xFF00) == 0xE000) {
    extended = true;
    scan &= 0x00FF;
  }
  // Linux input codes; X keycodes under the evdev rules are 8 more.
  int code = 0;
  if (extended) {
    switch (scan) {
      case 0x1C: code = 96; break;   // keypad Enter
      case 0x1D: code = 97; break;   // right Control
      case 0x35: code = 98; break;   // keypad divide
      case 0x37: code = 99; break;   // Print Screen
      case 0x38: code = 100; break;  // right Alt (AltGr)
      case 0x45: code = 69; break;   // Num Lock, which Windows writes as extended
      case 0x47: code = 102; break;  // Home
      case 0x48: code = 103; break;  // Up
      case 0x49: code = 104; break;  // Page Up
      case 0x4B: code = 105; break;  // Left
      case 0x4D: code = 106; break;  // Right
      case 0x4F: code = 107; break;  // End
      case 0x50: code = 108; break;  // Down
      case 0x51: code = 109; break;  // Page Down
      case 0x52: code = 110; break;  // Insert
      case 0x53: code = 111; break;  // Delete
      case 0x5B: code = 125; break;  // left Super
      case 0x5C: code = 126; break;  // right Super
      case 0x5D: code = 127; break;  // Menu
      default: return 0;
    }
  } else if (scan >= 0x01 && scan <= 0x58) {
    code = scan;  // the first 88 Linux codes are the set-1 codes themselves
  } else if (scan == 0x73) {
    code = 89;  // the Brazilian and Japanese "/?" key
  } else if (scan == 0x7E) {
    code = 121;  // the Brazilian keypad "."
  } else {
    return 0;
  }
  return static_cast<std::uint8_t>(code + 8);
}

std::expected<std::unique_ptr<X11Input>, WsError> X11Input::open(std::optional<std::string_view> display) {
  auto connection = X11Connection::open(display);
  if (!connection) return std::unexpected(connection.error());
  Display* d = connection->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return std::unexpected(WsError{WsErrorKind::Unsupported, "extensão XTEST ausente"});
  }
  auto state = std::make_shared<State>(std::move(*connection));
  state->screen = DefaultScreen(d);
  state->root = RootWindow(d, state->screen);
  // Server grabs by other clients must not hold the operator's input back.
  XTestGrabControl(d, True);
  int rr_error = 0;
  if (XRRQueryExtension(d, &state->randr_event_base, &rr_error)) {
    XRRSelectInput(d, state->root, RRScreenChangeNotifyMask);
  } else {
    state->randr_event_base = -1;
  }
  // A new monitor layout reaches clients as a ConfigureNotify of the root.
  XSelectInput(d, state->root, StructureNotifyMask);
  XSync(d, False);
  (void)state->connection.take_error();

  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(release_at_exit); });
  {
    std::lock_guard lock(live_mutex());
    live().insert(state.get());
  }
  return std::unique_ptr<X11Input>(new X11Input(std::move(state)));
}

X11Input::X11Input(std::shared_ptr<State> state) : state_(std::move(state)) {}

X11Input::~X11Input() {
  {
    std::lock_guard lock(live_mutex());
    live().erase(state_.get());
  }
  std::lock_guard lock(state_->mutex);
  release_locked(*state_);
}

std::uint32_t X11Input::send_input(std::uint32_t count, const Input* inputs, int size) {
  if (size != static_cast<int>(sizeof(Input)) || inputs == nullptr) return 0;
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (!s.usable()) return 0;
  drain_events(s);
  std::uint32_t played = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& r = inputs[i];
    bool ok = false;
    if (r.type == INPUT_MOUSE) {
      ok = play_mouse(s, r.mi);
    } else if (r.type == INPUT_KEYBOARD) {
      ok = play_key(s, r.ki);
    }
    if (ok) ++played;
  }
  XFlush(s.d());
  return s.connection.lost() ? 0 : played;
}

int X11Input::get_system_metrics(int index) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (!s.usable()) return 0;
  // Read four times per move: the socket is read at each batch and each
  // screen_changes instead.
  drain_events(s, false);
  switch (index) {
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN: return 0;
    case SM_CXVIRTUALSCREEN: return root_width(s);
    case SM_CYVIRTUALSCREEN: return root_height(s);
    default: return 0;
  }
}

std::uint64_t X11Input::screen_changes() {
  std::lock_guard lock(state_->mutex);
  drain_events(*state_);
  return state_->changes;
}

void X11Input::release_held() {
  std::lock_guard lock(state_->mutex);
  release_locked(*state_);
}

}  // namespace kz::platform
