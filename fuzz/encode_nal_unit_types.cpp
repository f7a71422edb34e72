// The NAL unit scan on arbitrary bytes: one type per start code that is
// followed by a header byte, each below 32, and never a read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/encode/h264_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto types = kz::encode::nal_unit_types(std::span<const std::uint8_t>(data, size));
  std::size_t three_byte_codes = 0;
  for (std::size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) ++three_byte_codes;
  }
  if (types.size() > three_byte_codes) std::abort();
  for (auto t : types) {
    if (t >= 32) std::abort();
  }
  return 0;
}
