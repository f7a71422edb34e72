// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried on the channel's own SCTP stream with PPID 50,
// and the PPIDs of user messages (RFC 8831).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kz/rtc/error.hpp"

namespace kz::rtc {

enum class Ppid : std::uint32_t {
  Dcep = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
};

// How a channel delivers: ordering, and at most one of a retransmission or a
// lifetime limit (none = fully reliable).
struct ChannelReliability {
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_lifetime_ms;

  bool operator==(const ChannelReliability&) const = default;
};

struct DcepOpen {
  ChannelReliability reliability;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;

  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Refuses unknown message and channel types, lengths that do not add up and
// trailing bytes; never reads past the end.
std::expected<DcepMessage, RtcError> parse_dcep(std::span<const std::uint8_t> bytes);
// An open with a label or protocol over 65,535 bytes, or with both limits set, is refused.
std::expected<std::vector<std::uint8_t>, RtcError> write_dcep(const DcepMessage& message);

}  // namespace kz::rtc
