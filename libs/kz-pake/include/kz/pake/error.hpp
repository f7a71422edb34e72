// The key-exchange module's error, one byte, with the texts users see.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kz::pake {

enum class PakeError : std::uint8_t {
  Failed = 0,       // the exchange failed
  CodeInvalid = 1,  // code invalid, used up or locked
  CodeFormat = 2,   // an entered code is not ten digits
  Binding = 3,      // invalid binding parameters
  Rng = 4,          // the system random source failed
};

std::string_view display(PakeError e) noexcept;

}  // namespace kz::pake

template <>
struct fmt::formatter<kz::pake::PakeError> : fmt::formatter<std::string_view> {
  auto format(kz::pake::PakeError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::pake::display(e), ctx);
  }
};
