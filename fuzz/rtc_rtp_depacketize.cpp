// The H.264 access-unit assembler on arbitrary packet sequences. The input is
// records of [length: 2 bytes][flags: marker bit 0x80, sequence step in the low
// bits][timestamp step: 1 byte][payload]. Every unit handed out must be
// Annex-B within the limit, and the assembler's buffer must stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/rtc/h264_rtp.hpp"

using namespace kz::rtc;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 16384;
  H264Assembler assembler({.max_access_unit = kLimit, .reorder_wait = 20ms});
  Instant now{};
  std::int64_t seq = 100;
  std::uint32_t ts = 0;
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::size_t len = (std::size_t{data[at]} << 8 | data[at + 1]) % 1500;
    const std::uint8_t flags = data[at + 2];
    ts += data[at + 3];
    at += 4;
    const std::size_t n = std::min(len, size - at);
    seq += static_cast<std::int8_t>(flags << 1) / 2;  // -64..63
    (void)assembler.push(now, seq, ts, (flags & 0x80) != 0, std::span<const std::uint8_t>(data + at, n));
    at += n;
    now += 7ms;
    while (auto u = assembler.pop(now)) {
      if (u->data.size() > kLimit || u->data.size() < 5) std::abort();
      if (u->data[0] != 0 || u->data[1] != 0 || u->data[2] != 0 || u->data[3] != 1) std::abort();
    }
    if (assembler.buffered_bytes() > 2 * kLimit + 65536 + 1500) std::abort();
  }
  return 0;
}
