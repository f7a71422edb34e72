// Waiting on a descriptor that another thread can call off: the console
// reader's thread blocks here instead of in a read that nothing can end.
#pragma once

#include <stop_token>

namespace kz::platform {

// Waits until `fd` can be read without blocking (data, its end or an error)
// or `stop` is requested. True when it can be read and no stop was asked.
[[nodiscard]] bool wait_readable(int fd, std::stop_token stop);

}  // namespace kz::platform
