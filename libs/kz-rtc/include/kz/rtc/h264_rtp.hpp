// H.264 over RTP (RFC 6184, packetization-mode 1).
//
// Sending: an Annex-B access unit is split on its start codes (AUD and filler
// NAL units dropped), runs of small NAL units (SPS + PPS ahead of an IDR) go
// in one STAP-A, a NAL unit above the payload budget is cut into FU-A
// fragments of equal size, and the last packet carries the marker.
//
//   std::vector<H264Packet> packets;
//   packetize_h264(access_unit, kH264PayloadBudget, /*header_room=*/12, packets);
//   // each packets[i].bytes starts with header_room bytes left for the RTP header
//
// Receiving: H264Assembler takes RTP packets in any order (duplicates, losses)
// and hands out whole access units in Annex-B form with 4-byte start codes. A
// unit is handed out only when every packet from its first to its last is
// present; a gap that does not fill within `reorder_wait` is skipped, and the
// next unit after it says so with `contiguous = false`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kz/rtc/time.hpp"

namespace kz::rtc {

// A 1200-byte datagram less the RTP header, the SRTP tag (16) and the
// worst case a TURN relay adds (36).
inline constexpr std::size_t kH264PayloadBudget = 1200 - 12 - 16 - 36;

inline constexpr std::uint8_t kNalStapA = 24;
inline constexpr std::uint8_t kNalFuA = 28;

// The NAL units of an Annex-B buffer, start codes removed (3- or 4-byte; bytes
// before the first start code count as a NAL unit). AUD (9) and filler (12)
// units and empty ones are left out.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> access_unit);

struct H264Packet {
  std::vector<std::uint8_t> bytes;  // header_room zero bytes, then the RTP payload
  bool marker = false;
};

// Appends the packets of one access unit to `out` (nothing for a unit with no
// NAL units). `budget` is the largest RTP payload; at least 3.
void packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t budget, std::size_t header_room,
                    std::vector<H264Packet>& out);

struct AccessUnit {
  std::vector<std::uint8_t> data;  // Annex-B, 4-byte start codes
  std::uint32_t timestamp = 0;     // RTP timestamp of its packets
  bool key_frame = false;          // holds an IDR slice
  bool contiguous = true;          // nothing was skipped since the previous unit
};

struct H264AssemblerConfig {
  std::size_t max_access_unit = 4 * 1024 * 1024;  // larger units are dropped
  Duration reorder_wait = std::chrono::milliseconds(100);
};

class H264Assembler {
 public:
  explicit H264Assembler(H264AssemblerConfig config = {}) : config_(config) {}

  // `sequence` is the unwrapped sequence number. Returns false for a packet
  // that is a duplicate, too old, or does not fit the bounds.
  bool push(Instant now, std::int64_t sequence, std::uint32_t timestamp, bool marker,
            std::span<const std::uint8_t> payload);
  // The next whole unit, if one is ready at `now`.
  std::optional<AccessUnit> pop(Instant now);
  // When pop() may have something new without a push (a gap timing out).
  std::optional<Instant> deadline() const;

  std::uint64_t units_dropped() const noexcept { return dropped_; }
  std::size_t buffered_bytes() const noexcept { return bytes_; }

 private:
  struct Packet {
    std::uint32_t timestamp;
    bool marker;
    std::vector<std::uint8_t> payload;
  };
  enum class Frame { Ready, Waiting, Broken };
  Frame take_frame(std::int64_t start, std::int64_t& end);
  bool depacketize(std::int64_t start, std::int64_t end, AccessUnit& unit) const;
  void skip(Instant now);
  void erase_through(std::int64_t end);

  H264AssemblerConfig config_;
  std::map<std::int64_t, Packet> packets_;
  std::size_t bytes_ = 0;
  std::size_t markers_ = 0;  // buffered packets with the marker set
  std::optional<std::int64_t> next_;  // where the next unit starts
  std::optional<Instant> stalled_since_;
  bool skipped_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace kz::rtc
