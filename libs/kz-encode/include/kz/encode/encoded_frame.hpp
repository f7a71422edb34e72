// One encoded H.264 access unit on its way from the encoder to the transport.
#pragma once

#include <cstdint>
#include <vector>

namespace kz::encode {

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // every NAL unit in order, each with its Annex-B start code
  std::uint64_t rtp_time = 0;      // 90 kHz ticks since the capture thread started
  bool key = false;                // holds an IDR picture
};

}  // namespace kz::encode
