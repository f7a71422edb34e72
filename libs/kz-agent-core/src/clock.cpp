#include "kz/core/clock.hpp"

namespace kz::core {

std::uint64_t SystemClock::unix_seconds() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ManualClock::ManualClock(std::uint64_t unix_start, Instant instant_start)
    : instant_(instant_start), unix_(std::chrono::seconds(unix_start)) {}

Instant ManualClock::instant_now() const {
  std::lock_guard lock(mutex_);
  return instant_;
}

std::uint64_t ManualClock::unix_seconds() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(unix_).count());
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  instant_ += by;
  unix_ += by;
}

void ManualClock::set_unix_seconds(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  unix_ = std::chrono::seconds(seconds);
}

}  // namespace kz::core
