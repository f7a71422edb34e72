#include "kz/rtc/dcep.hpp"

#include <fmt/format.h>

namespace kz::rtc {
namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::size_t kOpenHeader = 12;

// Channel types: the high bit means unordered, the low bits the reliability.
constexpr std::uint8_t kUnordered = 0x80;
constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kRexmit = 0x01;
constexpr std::uint8_t kTimed = 0x02;

RtcError parse_error(std::string text) { return RtcError(RtcErrorKind::Parse, std::move(text)); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

std::expected<DcepMessage, RtcError> parse_dcep(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::unexpected(parse_error("empty DCEP message"));
  if (b[0] == kAck) {
    // RFC 8832 gives the ACK no body; extra bytes mean we misread the stream.
    if (b.size() != 1) return std::unexpected(parse_error("DATA_CHANNEL_ACK with trailing bytes"));
    return DcepMessage{DcepAck{}};
  }
  if (b[0] != kOpen) return std::unexpected(parse_error(fmt::format("unknown DCEP message type {}", b[0])));
  if (b.size() < kOpenHeader) return std::unexpected(parse_error("DATA_CHANNEL_OPEN shorter than its header"));
  const std::uint8_t type = b[1];
  DcepOpen open;
  open.reliability.ordered = (type & kUnordered) == 0;
  open.priority = be16(&b[2]);
  const std::uint32_t param = be32(&b[4]);
  switch (type & ~kUnordered) {
    case kReliable: break;  // the parameter is ignored (RFC 8832 section 5.1)
    case kRexmit: open.reliability.max_retransmits = param; break;
    case kTimed: open.reliability.max_lifetime_ms = param; break;
    default: return std::unexpected(parse_error(fmt::format("unknown data channel type 0x{:02x}", type)));
  }
  const std::size_t label_len = be16(&b[8]);
  const std::size_t protocol_len = be16(&b[10]);
  if (b.size() - kOpenHeader != label_len + protocol_len)
    return std::unexpected(parse_error("DATA_CHANNEL_OPEN lengths do not match its size"));
  const auto* p = reinterpret_cast<const char*>(b.data() + kOpenHeader);
  open.label.assign(p, label_len);
  open.protocol.assign(p + label_len, protocol_len);
  return DcepMessage{std::move(open)};
}

std::expected<std::vector<std::uint8_t>, RtcError> write_dcep(const DcepMessage& message) {
  if (std::holds_alternative<DcepAck>(message)) return std::vector<std::uint8_t>{kAck};
  const auto& open = std::get<DcepOpen>(message);
  const auto& r = open.reliability;
  if (r.max_retransmits && r.max_lifetime_ms)
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "a channel takes a retransmission or a lifetime limit, not both"));
  if (open.label.size() > 0xffff || open.protocol.size() > 0xffff)
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "data channel label or protocol longer than 65535 bytes"));
  std::uint8_t type = r.max_retransmits ? kRexmit : r.max_lifetime_ms ? kTimed : kReliable;
  if (!r.ordered) type |= kUnordered;
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpen);
  out.push_back(type);
  put16(out, open.priority);
  put32(out, r.max_retransmits.value_or(r.max_lifetime_ms.value_or(0)));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

}  // namespace kz::rtc
