// RTCP packets (RFC 3550 section 6, RFC 4585, RFC 5104, REMB): sender and
// receiver reports, SDES, BYE, generic NACK, PLI, FIR and REMB, in compound
// or reduced-size (RFC 5506) datagrams. Other packet types are kept as bytes.
//
//   std::vector<RtcpPacket> out{ReceiverReport{.ssrc = 1, .reports = {block}}, PictureLossIndication{1, 2}};
//   auto bytes = build_rtcp(out);
//   auto back = parse_rtcp(bytes);   // the same list, or Parse for anything that does not add up
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kz/rtc/error.hpp"

namespace kz::rtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;            // the source reported on
  std::uint8_t fraction_lost = 0;    // lost / expected since the last report, in 1/256
  std::int32_t cumulative_lost = 0;  // 24-bit signed
  std::uint32_t highest_sequence = 0;  // extended
  std::uint32_t jitter = 0;            // in timestamp units
  std::uint32_t last_sr = 0;           // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // 32.32 fixed point
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;  // at most 31
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;  // at most 31
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesItem {
  std::uint8_t type = 1;  // 1 = CNAME
  std::string text;       // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31
  bool operator==(const SourceDescription&) const = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;  // at most 31
  std::string reason;                // at most 255 bytes
  bool operator==(const Bye&) const = default;
};

// RFC 4585 generic NACK; written as PID/BLP pairs, read back as the list.
struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // in the order written
  bool operator==(const GenericNack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

// RFC 5104 full intra request.
struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb).
struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate_bps = 0;  // written as 6-bit exponent and 18-bit mantissa, rounded down
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const Remb&) const = default;
};

struct UnknownRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the 5-bit field (FMT for feedback)
  std::vector<std::uint8_t> body;  // after the 4-byte header
  bool operator==(const UnknownRtcp&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Bye, GenericNack,
                                PictureLossIndication, FullIntraRequest, Remb, UnknownRtcp>;

// Every packet of the datagram, or Parse when any header, length, count or
// item does not fit, without reading past the end. Padding only on the last.
[[nodiscard]] std::expected<std::vector<RtcpPacket>, RtcError> parse_rtcp(std::span<const std::uint8_t> datagram);

// Lists longer than a field holds are cut to what it holds.
[[nodiscard]] std::vector<std::uint8_t> build_rtcp(std::span<const RtcpPacket> packets);
void append_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out);

// NTP time helpers for LSR/DLSR: middle 32 bits of a 32.32 time.
constexpr std::uint32_t ntp_middle(std::uint64_t ntp) noexcept { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace kz::rtc
