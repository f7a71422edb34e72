// Which protocol a received datagram belongs to, by its first byte
// (RFC 7983): 0-3 STUN, 20-63 DTLS, 128-191 RTP or RTCP (RTCP when the
// second byte is a packet type 192-223). Everything else, and datagrams too
// short to be what their first byte says, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kz::rtc {

enum class DatagramKind : std::uint8_t { Stun, Dtls, Rtp, Rtcp };

std::optional<DatagramKind> classify_datagram(std::span<const std::uint8_t> datagram) noexcept;

}  // namespace kz::rtc
