// libsodium must be initialised once before its primitives are used.
#pragma once

#include <sodium.h>

namespace kz::pake::detail {

inline void ensure_sodium() noexcept {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace kz::pake::detail
