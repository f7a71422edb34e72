// Delay between two signalling connection attempts: exponential in whole
// milliseconds, capped, with jitter over the upper half of the current step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kz::net {

struct BackoffConfig {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max = std::chrono::seconds(60);
  std::uint32_t factor = 2;  // 0 counts as 1
};

// One unsigned 64-bit draw per call.
using RandomSource = std::function<std::uint64_t()>;

// Eight bytes from the operating system's random generator; a failure of
// that generator is unrecoverable and aborts the process.
std::uint64_t os_random_u64();

// The wait before the next attempt, after `attempt` consecutive attempts since
// the counter was last reset. Lies in [d/2, d] ms with d = min(initial *
// factor^min(attempt, 64), max) in saturating 128-bit arithmetic; d = 0 gives 0
// without drawing.
std::chrono::milliseconds backoff_delay(const BackoffConfig& config, std::uint32_t attempt,
                                        const RandomSource& random);
std::chrono::milliseconds backoff_delay(const BackoffConfig& config, std::uint32_t attempt);

}  // namespace kz::net
