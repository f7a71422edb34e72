// The X resource string comes from the display server: any bytes must give
// either no DPI or one in the accepted range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kz/platform/dpi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dpi = kz::platform::parse_xft_dpi(std::string_view(reinterpret_cast<const char*>(data), size));
  if (dpi && (*dpi < 24 || *dpi > 960)) std::abort();
  return 0;
}
