// The one start-up of libsodium and the one constant-time compare every
// library uses.
#pragma once

#include <cstdint>
#include <span>

namespace kz::base {

// Starts libsodium once per process; safe to call from any thread, as often as
// wanted. A failed start aborts: no key, nonce or random value may be made
// without it, and there is no sound way to go on.
void ensure_sodium() noexcept;

// Same length and same bytes; the time depends only on the length.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace kz::base
