#include "kz/platform/readable.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kz::platform {

bool wait_readable(int fd, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return !stop.stop_requested();  // no way to be woken: wait as a plain read would
  bool readable = false;
  {
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readable = true;  // let the read report the failure
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        readable = true;
        break;
      }
    }
  }
  ::close(wake);
  return readable && !stop.stop_requested();
}

}  // namespace kz::platform
