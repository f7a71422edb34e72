// DCEP messages from the peer on arbitrary bytes: nothing may read past the
// input, and whatever parses must write back to the same bytes (the parser
// accepts only the canonical form, apart from a reliable channel's ignored
// parameter) and parse again to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/rtc/dcep.hpp"

using namespace kz::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto m = parse_dcep(in);
  if (!m) return 0;
  auto wire = write_dcep(*m);
  if (!wire) std::abort();
  auto again = parse_dcep(*wire);
  if (!again || *again != *m) std::abort();
  if (wire->size() != size) std::abort();
  const bool reliable = size > 1 && (data[1] & 0x7f) == 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (reliable && i >= 4 && i < 8) continue;
    if ((*wire)[i] != data[i]) std::abort();
  }
  return 0;
}
