// A small X client that records what injected input does: a window over the
// whole screen, on top and focused, keeps every pointer motion, button and key
// event with its keysym (shift level 0). Reading stops at a marker, a click of
// the "scroll left" button 6 injected after what is being looked at: the
// injecting client's requests are handled in order, so when the marker is in
// everything before it is too, and nothing needs a pause.
#pragma once

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kz::test {

struct SeenEvent {
  int type = 0;  // MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease
  int x = 0;     // root coordinates of the pointer
  int y = 0;
  unsigned button = 0;
  unsigned keycode = 0;
  KeySym keysym = 0;
  friend bool operator==(const SeenEvent&, const SeenEvent&) = default;
};

inline SeenEvent motion(int x, int y) { return {MotionNotify, x, y, 0, 0, 0}; }
inline SeenEvent press(unsigned button) { return {ButtonPress, 0, 0, button, 0, 0}; }
inline SeenEvent release(unsigned button) { return {ButtonRelease, 0, 0, button, 0, 0}; }
inline SeenEvent key_down(unsigned keycode, KeySym sym) { return {KeyPress, 0, 0, 0, keycode, sym}; }
inline SeenEvent key_up(unsigned keycode, KeySym sym) { return {KeyRelease, 0, 0, 0, keycode, sym}; }

inline void PrintTo(const SeenEvent& e, std::ostream* out) {
  switch (e.type) {
    case MotionNotify: *out << "motion(" << e.x << "," << e.y << ")"; break;
    case ButtonPress: *out << "press(" << e.button << ")"; break;
    case ButtonRelease: *out << "release(" << e.button << ")"; break;
    case KeyPress: *out << "key_down(" << e.keycode << "," << XKeysymToString(e.keysym) << ")"; break;
    case KeyRelease: *out << "key_up(" << e.keycode << "," << XKeysymToString(e.keysym) << ")"; break;
    default: *out << "event " << e.type;
  }
}

inline constexpr unsigned kMarkerButton = 6;

class InputRecorder {
 public:
  explicit InputRecorder(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                       StructureNotifyMask;
    window_ = XCreateWindow(d_, RootWindow(d_, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d_, screen)),
                            static_cast<unsigned>(DisplayHeight(d_, screen)), 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d_, window_);
    XEvent ev;
    if (!next_event(ev, std::chrono::seconds(5), [&](const XEvent& e) { return e.type == MapNotify; })) return;
    XSetInputFocus(d_, window_, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
    ready_ = true;
  }
  ~InputRecorder() {
    if (d_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  bool ready() const { return ready_; }
  Display* display() const { return d_; }

  // The window follows a new screen size (after a change of the root).
  void cover_screen() {
    const int screen = DefaultScreen(d_);
    XMoveResizeWindow(d_, window_, 0, 0, static_cast<unsigned>(DisplayWidth(d_, screen)),
                      static_cast<unsigned>(DisplayHeight(d_, screen)));
    XRaiseWindow(d_, window_);
    XSync(d_, False);
  }

  // Everything recorded before the marker's click; false when it did not come in time.
  bool take_until_marker(std::vector<SeenEvent>& out, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    out.clear();
    XEvent ev;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!next_event(ev, left, [](const XEvent&) { return true; })) return false;
      SeenEvent seen;
      seen.type = ev.type;
      switch (ev.type) {
        case MotionNotify:
          seen.x = ev.xmotion.x_root;
          seen.y = ev.xmotion.y_root;
          break;
        case ButtonPress:
        case ButtonRelease:
          seen.button = ev.xbutton.button;
          if (seen.button == kMarkerButton) {
            if (ev.type == ButtonRelease) return true;
            continue;
          }
          break;
        case KeyPress:
        case KeyRelease:
          seen.keycode = ev.xkey.keycode;
          seen.keysym = XLookupKeysym(&ev.xkey, 0);
          break;
        default:
          continue;
      }
      out.push_back(seen);
    }
  }

  // Keycodes the server has down.
  std::vector<unsigned> keys_down() const {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    std::vector<unsigned> out;
    for (unsigned k = 0; k < 256; ++k) {
      if ((static_cast<unsigned char>(keys[k / 8]) >> (k % 8)) & 1U) out.push_back(k);
    }
    return out;
  }

  // The pointer's button mask (Button1Mask..Button5Mask) and its position.
  unsigned button_mask() const { return query_pointer().mask; }
  std::pair<int, int> pointer() const {
    auto p = query_pointer();
    return {p.x, p.y};
  }

 private:
  struct PointerState {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  PointerState query_pointer() const {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
  }

  // The next event that `want` accepts, waiting on the connection at most `limit`.
  template <typename Want>
  bool next_event(XEvent& ev, std::chrono::milliseconds limit, Want want) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &ev);
        if (want(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  Display* d_ = nullptr;
  ::Window window_ = 0;
  bool ready_ = false;
};

}  // namespace kz::test
