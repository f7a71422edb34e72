// The RTCP parser on arbitrary bytes: nothing may read past the input, and
// whatever parses must be written back to a compound that parses into as many
// packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/rtc/rtcp.hpp"

using namespace kz::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = parse_rtcp(std::span<const std::uint8_t>(data, size));
  if (!packets) return 0;
  const auto bytes = build_rtcp(*packets);
  if (bytes.size() % 4 != 0) std::abort();
  auto again = parse_rtcp(bytes);
  if (!again || again->size() != packets->size()) std::abort();
  for (std::size_t i = 0; i < packets->size(); ++i) {
    if ((*again)[i].index() != (*packets)[i].index()) std::abort();
  }
  return 0;
}
