// Where the module's random bytes come from: the system source in
// production, a scripted one in known-answer tests.
#pragma once

#include <cstdint>
#include <span>

namespace kz::pake {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out completely; false when the source failed (out is then unspecified).
  virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// libsodium's randombytes_buf (the kernel's getrandom).
RandomSource& system_random() noexcept;

}  // namespace kz::pake
