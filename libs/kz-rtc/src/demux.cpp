#include "kz/rtc/demux.hpp"

#include "kz/rtc/stun.hpp"

namespace kz::rtc {

namespace {
constexpr std::size_t kDtlsRecordHeader = 13;
constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kRtcpHeader = 8;
}  // namespace

std::optional<DatagramKind> classify_datagram(std::span<const std::uint8_t> d) noexcept {
  if (d.empty()) return std::nullopt;
  const std::uint8_t b = d[0];
  if (b <= 3) {
    if (!stun::looks_like_stun(d)) return std::nullopt;
    return DatagramKind::Stun;
  }
  if (b >= 20 && b <= 63) {
    if (d.size() < kDtlsRecordHeader) return std::nullopt;
    return DatagramKind::Dtls;
  }
  if (b >= 128 && b <= 191) {
    if (d.size() >= 2 && d[1] >= 192 && d[1] <= 223) {
      if (d.size() < kRtcpHeader) return std::nullopt;
      return DatagramKind::Rtcp;
    }
    if (d.size() < kRtpHeader) return std::nullopt;
    return DatagramKind::Rtp;
  }
  return std::nullopt;
}

}  // namespace kz::rtc
