// Time as the engine sees it: instants handed in by the caller. Nothing in
// kz-rtc reads a clock; tests drive it with made-up instants.
#pragma once

#include <chrono>

namespace kz::rtc {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

}  // namespace kz::rtc
