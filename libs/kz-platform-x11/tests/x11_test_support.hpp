// Test helpers for the window tests: a private Xvfb when one is needed, a
// bounded runner for xdotool and friends, and a second X connection that
// looks at windows the way a window manager or a user's tool would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace kz::test {

using namespace std::chrono_literals;

// Runs argv with DISPLAY set; the exit status, or -1 after the time limit
// (the process is then killed).
inline int run_tool(const std::vector<std::string>& argv, const std::string& display,
                    std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), envp.data()) != 0) return -2;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An Xvfb of our own on a free display number, local socket only. -noreset:
// a server that resets when its last client leaves refuses connections meanwhile.
class XvfbServer {
 public:
  static std::optional<XvfbServer> start(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    std::vector<char*> cargs;
    for (auto& s : args) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return std::nullopt;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 100) > 0) {
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
      }
    }
    close(fds[0]);
    XvfbServer s;
    s.pid_ = pid;
    if (number.empty()) return std::nullopt;
    s.display_ = ":" + number;
    return s;
  }

  XvfbServer(XvfbServer&& o) noexcept : pid_(std::exchange(o.pid_, 0)), display_(std::move(o.display_)) {}
  XvfbServer& operator=(XvfbServer&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, 0);
      display_ = std::move(o.display_);
    }
    return *this;
  }
  ~XvfbServer() { stop(); }
  const std::string& display() const { return display_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  XvfbServer() = default;
  pid_t pid_ = 0;
  std::string display_;
};

// Opens a connection, waiting out a server that is resetting (an X server
// without -noreset refuses clients for a moment after its last one left).
inline Display* open_display_patiently(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    if (Display* d = XOpenDisplay(name.c_str())) return d;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

// $DISPLAY when set, else one Xvfb for the whole test binary. A connection
// is held open throughout so that the server does not reset between tests.
inline const std::string& shared_display() {
  static std::optional<XvfbServer> own;
  static std::string name = [] {
    std::string n;
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
      n = d;
    } else {
      own = XvfbServer::start();
      if (own) n = own->display();
    }
    if (!n.empty()) {
      static Display* keeper = open_display_patiently(n);
      (void)keeper;
    }
    return n;
  }();
  return name;
}

// A plain Xlib connection for looking at windows from outside.
class Probe {
 public:
  explicit Probe(const std::string& display) : d_(open_display_patiently(display)) {}
  ~Probe() {
    if (d_) XCloseDisplay(d_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  Display* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  std::vector<unsigned long> property_longs(::Window w, const char* name) const {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(name), 0, 64, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  std::string property_text(::Window w, const char* name) const {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(name), 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && format == 8) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  bool has_state(::Window w, const char* state) const {
    Atom a = atom(state);
    for (auto v : property_longs(w, "_NET_WM_STATE")) {
      if (v == a) return true;
    }
    return false;
  }

  std::string wm_class(::Window w) const {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d_, w, &hint) != 0) {
      if (hint.res_class) out = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  }

  // Whether the window still exists and is mapped.
  bool viewable(::Window w) const {
    XSync(d_, False);
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attrs{};
    Status ok = XGetWindowAttributes(d_, w, &attrs);
    XSync(d_, False);
    XSetErrorHandler(old);
    return ok != 0 && attrs.map_state == IsViewable;
  }

  // Top-left corner of the window's client area on the screen.
  std::pair<int, int> origin(::Window w) const {
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The window's pixels as 0xRRGGBB, row by row.
  std::vector<std::uint32_t> pixels(::Window w, int x, int y, int width, int height) const {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(d_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
    if (img == nullptr) return out;
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, i, j) & 0xFFFFFF));
    }
    XDestroyImage(img);
    return out;
  }

  // What a window manager sends when the user closes a window.
  void send_delete(::Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // A click forged with XSendEvent, as any local client can send one.
  void send_click(::Window w, int x, int y) const {
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent ev{};
      ev.xbutton.type = type;
      ev.xbutton.window = w;
      ev.xbutton.root = DefaultRootWindow(d_);
      ev.xbutton.x = x;
      ev.xbutton.y = y;
      ev.xbutton.button = Button1;
      ev.xbutton.same_screen = True;
      XSendEvent(d_, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
    }
    XFlush(d_);
  }

  // A key press forged with XSendEvent.
  void send_key(::Window w, KeySym sym) const {
    for (int type : {KeyPress, KeyRelease}) {
      XEvent ev{};
      ev.xkey.type = type;
      ev.xkey.window = w;
      ev.xkey.root = DefaultRootWindow(d_);
      ev.xkey.keycode = XKeysymToKeycode(d_, sym);
      ev.xkey.same_screen = True;
      XSendEvent(d_, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
    }
    XFlush(d_);
  }

  ::Window focus() const {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }

 private:
  Display* d_;
};

}  // namespace kz::test
