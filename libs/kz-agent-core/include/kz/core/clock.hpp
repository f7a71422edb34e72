// Time as the session and the run see it: a monotonic instant for deadlines
// and whole Unix seconds for signed times. One object is shared by the run and
// every session; tests hand in a manual clock and move it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kz::core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant instant_now() const = 0;
  // Whole seconds since 1970-01-01 UTC; 0 when the system clock reads earlier.
  virtual std::uint64_t unix_seconds() const = 0;
};

// The operating system's monotonic clock and system time.
class SystemClock final : public Clock {
 public:
  Instant instant_now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_seconds() const override;
};

// A clock that moves only when told to; both readings move together.
class ManualClock final : public Clock {
 public:
  // The instant starts well away from the steady clock's zero, so that
  // "instant minus lead" arithmetic in tests never needs clamping by accident.
  explicit ManualClock(std::uint64_t unix_start = 1'700'000'000,
                       Instant instant_start = Instant{} + std::chrono::hours(24 * 365));

  Instant instant_now() const override;
  std::uint64_t unix_seconds() const override;

  void advance(Duration by);
  void set_unix_seconds(std::uint64_t seconds);

 private:
  mutable std::mutex mutex_;
  Instant instant_;
  std::chrono::nanoseconds unix_;  // since 1970, kept with sub-second precision
};

}  // namespace kz::core
