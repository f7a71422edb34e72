// One X connection with Xlib's fatal defaults replaced: Xlib's own error
// handler and IO-error exit would end the process; here a protocol error is
// recorded for its connection and a lost server marks the connection lost.
// Every piece of the process that talks to X (windows, capture, input)
// should open its connections through this.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "kz/platform/ws_error.hpp"

typedef struct _XDisplay Display;

namespace kz::platform {

struct X11ErrorInfo {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
  unsigned long resource = 0;
};

// Installs the process-wide handlers once; later calls do nothing.
void install_x11_error_handlers();

class X11Connection {
 public:
  // name: the display name; none: $DISPLAY.
  static std::expected<X11Connection, WsError> open(std::optional<std::string_view> name = std::nullopt);

  X11Connection(X11Connection&&) noexcept;
  X11Connection& operator=(X11Connection&&) noexcept;
  ~X11Connection();

  Display* get() const noexcept;
  int fd() const noexcept;
  // The server went away (or the connection broke): nothing more can be done on it.
  bool lost() const noexcept;
  // The first protocol error since the last call, after a round trip so that
  // errors of requests already made have arrived.
  std::optional<X11ErrorInfo> sync_and_take_error();
  // The same without a round trip.
  std::optional<X11ErrorInfo> take_error();

  struct State;

 private:
  X11Connection() = default;
  Display* display_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace kz::platform
