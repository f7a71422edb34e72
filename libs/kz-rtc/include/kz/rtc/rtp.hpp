// RTP packets (RFC 3550 section 5.1): the fixed header, CSRCs, one header
// extension block kept as bytes, padding; and unwrapping of the 16-bit
// sequence number and the 32-bit timestamp into monotonic 64-bit counters.
//
//   RtpHeader h{.payload_type = 102, .sequence = 7, .timestamp = 90000, .ssrc = 0x1234};
//   auto packet = build_rtp(h, payload);
//   auto view = parse_rtp(packet);   // view->header, view->payload (padding removed)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kz/rtc/error.hpp"

namespace kz::rtc {

inline constexpr std::size_t kRtpHeaderSize = 12;

struct RtpExtension {
  std::uint16_t profile = 0;       // 0xBEDE for one-byte elements (RFC 8285)
  std::vector<std::uint8_t> data;  // padded to a multiple of 4 bytes when written
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15 are written
  std::optional<RtpExtension> extension;
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacketView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;  // without padding
  std::size_t padding = 0;
};

// Refuses versions other than 2, lengths that do not add up and padding
// longer than the payload.
[[nodiscard]] std::expected<RtpPacketView, RtcError> parse_rtp(std::span<const std::uint8_t> packet);

[[nodiscard]] std::vector<std::uint8_t> build_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload);
std::size_t rtp_header_size(const RtpHeader& header) noexcept;
// Writes rtp_header_size(header) bytes at the front of `out`.
void write_rtp_header(const RtpHeader& header, std::span<std::uint8_t> out) noexcept;

// Whether a's sequence number comes after b's, modulo 2^16.
constexpr bool sequence_newer(std::uint16_t a, std::uint16_t b) noexcept {
  return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

// Turns a wrapping counter into a 64-bit one: each value is placed nearest the
// highest one seen, so reordering across a wrap lands on the right side. The
// first sequence number is placed at 2^16 + value so early stragglers stay
// positive.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t value) noexcept;
  std::optional<std::int64_t> highest() const noexcept { return highest_; }

 private:
  std::optional<std::int64_t> highest_;
};

class TimestampUnwrapper {
 public:
  std::int64_t unwrap(std::uint32_t value) noexcept;

 private:
  std::optional<std::int64_t> highest_;
};

}  // namespace kz::rtc
