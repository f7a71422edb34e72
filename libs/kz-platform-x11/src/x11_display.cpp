#include "kz/platform/x11_display.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace kz::platform {

struct X11Connection::State {
  std::atomic<bool> lost{false};
  std::mutex mutex;
  std::optional<X11ErrorInfo> first_error;
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, std::shared_ptr<X11Connection::State>>& registry() {
  static auto* r = new std::map<Display*, std::shared_ptr<X11Connection::State>>();
  return *r;
}

std::shared_ptr<X11Connection::State> lookup(Display* d) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(d);
  return it == registry().end() ? nullptr : it->second;
}

// Records the error for its connection; never exits.
int on_error(Display* d, XErrorEvent* e) {
  if (auto state = lookup(d)) {
    std::lock_guard lock(state->mutex);
    if (!state->first_error) {
      state->first_error = X11ErrorInfo{e->error_code, e->request_code, e->minor_code, e->resourceid};
    }
  }
  return 0;
}

int on_io_error(Display* d) {
  if (auto state = lookup(d)) state->lost = true;
  return 0;
}

// Replaces the exit() that would follow the IO-error handler; the connection
// stays marked lost and its owner ends its work with an error value.
void on_io_error_exit(Display* d, void*) {
  if (auto state = lookup(d)) state->lost = true;
}

}  // namespace

void install_x11_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::expected<X11Connection, WsError> X11Connection::open(std::optional<std::string_view> name) {
  install_x11_error_handlers();
  std::string display_name;
  if (name) {
    display_name = std::string(*name);
  } else if (const char* env = std::getenv("DISPLAY"); env != nullptr) {
    display_name = env;
  }
  if (display_name.empty()) return std::unexpected(WsError{WsErrorKind::NoDisplay, "DISPLAY não definido"});
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) {
    return std::unexpected(WsError{WsErrorKind::NoDisplay, fmt::format("não foi possível abrir \"{}\"", display_name)});
  }
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(registry_mutex());
    registry()[d] = state;
  }
  XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
  X11Connection c;
  c.display_ = d;
  c.state_ = std::move(state);
  return c;
}

X11Connection::X11Connection(X11Connection&& o) noexcept
    : display_(std::exchange(o.display_, nullptr)), state_(std::move(o.state_)) {}

X11Connection& X11Connection::operator=(X11Connection&& o) noexcept {
  if (this != &o) {
    this->~X11Connection();
    display_ = std::exchange(o.display_, nullptr);
    state_ = std::move(o.state_);
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex());
  // Another connection may have been given the same address meanwhile.
  auto it = registry().find(display_);
  if (it != registry().end() && it->second == state_) registry().erase(it);
  display_ = nullptr;
}

Display* X11Connection::get() const noexcept { return display_; }
int X11Connection::fd() const noexcept { return display_ ? ConnectionNumber(display_) : -1; }
bool X11Connection::lost() const noexcept { return state_ && state_->lost.load(); }

std::optional<X11ErrorInfo> X11Connection::take_error() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->first_error, std::nullopt);
}

std::optional<X11ErrorInfo> X11Connection::sync_and_take_error() {
  if (display_ != nullptr && !lost()) XSync(display_, False);
  return take_error();
}

}  // namespace kz::platform
