#include "kz/rtc/rtp.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace kz::rtc {

namespace {
RtcError malformed(const char* what) { return RtcError(RtcErrorKind::Parse, std::string("RTP: ") + what); }
}  // namespace

std::expected<RtpPacketView, RtcError> parse_rtp(std::span<const std::uint8_t> p) {
  if (p.size() < kRtpHeaderSize) return std::unexpected(malformed("shorter than its header"));
  if ((p[0] >> 6) != 2) return std::unexpected(malformed("version is not 2"));
  const bool has_padding = (p[0] & 0x20) != 0;
  const bool has_extension = (p[0] & 0x10) != 0;
  const std::size_t csrc_count = p[0] & 0x0F;
  RtpPacketView v;
  v.header.marker = (p[1] & 0x80) != 0;
  v.header.payload_type = p[1] & 0x7F;
  v.header.sequence = load_be16(p.data() + 2);
  v.header.timestamp = load_be32(p.data() + 4);
  v.header.ssrc = load_be32(p.data() + 8);
  std::size_t at = kRtpHeaderSize;
  if (p.size() < at + 4 * csrc_count) return std::unexpected(malformed("CSRC list past the end"));
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) v.header.csrcs.push_back(load_be32(p.data() + at));
  if (has_extension) {
    if (p.size() < at + 4) return std::unexpected(malformed("extension header past the end"));
    RtpExtension ext;
    ext.profile = load_be16(p.data() + at);
    const std::size_t words = load_be16(p.data() + at + 2);
    at += 4;
    if (p.size() - at < 4 * words) return std::unexpected(malformed("extension past the end"));
    const auto first = p.begin() + static_cast<std::ptrdiff_t>(at);
    ext.data.assign(first, first + static_cast<std::ptrdiff_t>(4 * words));
    at += 4 * words;
    v.header.extension = std::move(ext);
  }
  std::size_t end = p.size();
  if (has_padding) {
    const std::size_t pad = p.back();
    if (pad == 0 || pad > end - at) return std::unexpected(malformed("bad padding length"));
    end -= pad;
    v.padding = pad;
  }
  v.payload = p.subspan(at, end - at);
  return v;
}

std::size_t rtp_header_size(const RtpHeader& h) noexcept {
  std::size_t n = kRtpHeaderSize + 4 * std::min<std::size_t>(h.csrcs.size(), 15);
  if (h.extension) n += 4 + (h.extension->data.size() + 3) / 4 * 4;
  return n;
}

void write_rtp_header(const RtpHeader& h, std::span<std::uint8_t> out) noexcept {
  const std::size_t csrcs = std::min<std::size_t>(h.csrcs.size(), 15);
  out[0] = static_cast<std::uint8_t>(0x80 | (h.extension ? 0x10 : 0) | csrcs);
  out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  store_be16(out.data() + 2, h.sequence);
  store_be32(out.data() + 4, h.timestamp);
  store_be32(out.data() + 8, h.ssrc);
  std::size_t at = kRtpHeaderSize;
  for (std::size_t i = 0; i < csrcs; ++i, at += 4) store_be32(out.data() + at, h.csrcs[i]);
  if (h.extension) {
    const std::size_t words = (h.extension->data.size() + 3) / 4;
    store_be16(out.data() + at, h.extension->profile);
    store_be16(out.data() + at + 2, static_cast<std::uint16_t>(words));
    at += 4;
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(at);
    std::fill(first, first + static_cast<std::ptrdiff_t>(4 * words), std::uint8_t{0});
    std::copy(h.extension->data.begin(), h.extension->data.end(), first);
  }
}

std::vector<std::uint8_t> build_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload) {
  const std::size_t hs = rtp_header_size(h);
  std::vector<std::uint8_t> out(hs + payload.size());
  write_rtp_header(h, out);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(hs));
  return out;
}

std::int64_t SequenceUnwrapper::unwrap(std::uint16_t value) noexcept {
  if (!highest_) {
    highest_ = std::int64_t{1} << 16 | value;
    return *highest_;
  }
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(value - static_cast<std::uint16_t>(*highest_)));
  const std::int64_t v = *highest_ + delta;
  if (v > *highest_) highest_ = v;
  return v;
}

std::int64_t TimestampUnwrapper::unwrap(std::uint32_t value) noexcept {
  if (!highest_) {
    highest_ = value;
    return value;
  }
  const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(value - static_cast<std::uint32_t>(*highest_)));
  const std::int64_t v = *highest_ + delta;
  if (v > *highest_) highest_ = v;
  return v;
}

}  // namespace kz::rtc
