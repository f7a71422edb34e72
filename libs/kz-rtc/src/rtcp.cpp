#include "kz/rtc/rtcp.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace kz::rtc {

namespace {

constexpr std::uint8_t kSr = 200;
constexpr std::uint8_t kRr = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;
constexpr std::uint8_t kFmtNack = 1;
constexpr std::uint8_t kFmtPli = 1;
constexpr std::uint8_t kFmtFir = 4;
constexpr std::uint8_t kFmtAfb = 15;
constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kMaxCount = 31;

RtcError malformed(const char* what) { return RtcError(RtcErrorKind::Parse, std::string("RTCP: ") + what); }

ReportBlock read_block(const std::uint8_t* p) {
  ReportBlock b;
  b.ssrc = load_be32(p);
  b.fraction_lost = p[4];
  const std::uint32_t lost = load_be24(p + 5);
  b.cumulative_lost = (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
  b.highest_sequence = load_be32(p + 8);
  b.jitter = load_be32(p + 12);
  b.last_sr = load_be32(p + 16);
  b.delay_since_last_sr = load_be32(p + 20);
  return b;
}

std::expected<std::vector<ReportBlock>, RtcError> read_blocks(std::span<const std::uint8_t> body, std::size_t count) {
  // Profile-specific extensions may follow the blocks; they are ignored.
  if (body.size() < count * kReportBlockSize) return std::unexpected(malformed("report blocks past the end"));
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(read_block(body.data() + i * kReportBlockSize));
  return out;
}

std::expected<RtcpPacket, RtcError> parse_one(std::uint8_t pt, std::uint8_t count, std::span<const std::uint8_t> b) {
  switch (pt) {
    case kSr: {
      if (b.size() < 24) return std::unexpected(malformed("sender report too short"));
      SenderReport sr;
      sr.ssrc = load_be32(b.data());
      sr.ntp_time = std::uint64_t{load_be32(b.data() + 4)} << 32 | load_be32(b.data() + 8);
      sr.rtp_time = load_be32(b.data() + 12);
      sr.packet_count = load_be32(b.data() + 16);
      sr.octet_count = load_be32(b.data() + 20);
      auto blocks = read_blocks(b.subspan(24), count);
      if (!blocks) return std::unexpected(blocks.error());
      sr.reports = std::move(*blocks);
      return sr;
    }
    case kRr: {
      if (b.size() < 4) return std::unexpected(malformed("receiver report too short"));
      ReceiverReport rr;
      rr.ssrc = load_be32(b.data());
      auto blocks = read_blocks(b.subspan(4), count);
      if (!blocks) return std::unexpected(blocks.error());
      rr.reports = std::move(*blocks);
      return rr;
    }
    case kSdes: {
      SourceDescription sdes;
      std::size_t at = 0;
      for (std::size_t c = 0; c < count; ++c) {
        if (b.size() - at < 4) return std::unexpected(malformed("SDES chunk past the end"));
        SdesChunk chunk;
        chunk.ssrc = load_be32(b.data() + at);
        at += 4;
        for (;;) {
          if (at >= b.size()) return std::unexpected(malformed("SDES items without their end"));
          const std::uint8_t type = b[at];
          if (type == 0) {
            at = (at + 4) & ~std::size_t{3};  // the terminating null, then up to the next word
            if (at > b.size()) return std::unexpected(malformed("SDES chunk past the end"));
            break;
          }
          if (b.size() - at < 2) return std::unexpected(malformed("SDES item past the end"));
          const std::size_t len = b[at + 1];
          if (b.size() - at - 2 < len) return std::unexpected(malformed("SDES item past the end"));
          chunk.items.push_back({type, std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                                   b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len))});
          at += 2 + len;
        }
        sdes.chunks.push_back(std::move(chunk));
      }
      return sdes;
    }
    case kBye: {
      if (b.size() < 4 * std::size_t{count}) return std::unexpected(malformed("BYE sources past the end"));
      Bye bye;
      for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(load_be32(b.data() + 4 * i));
      const std::size_t at = 4 * std::size_t{count};
      if (at < b.size()) {
        const std::size_t len = b[at];
        if (b.size() - at - 1 < len) return std::unexpected(malformed("BYE reason past the end"));
        bye.reason.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 1),
                          b.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
      }
      return bye;
    }
    case kRtpfb:
    case kPsfb: {
      if (b.size() < 8) return std::unexpected(malformed("feedback too short"));
      const std::uint32_t sender = load_be32(b.data());
      const std::uint32_t media = load_be32(b.data() + 4);
      const auto fci = b.subspan(8);
      if (pt == kRtpfb && count == kFmtNack) {
        if (fci.empty() || fci.size() % 4 != 0) return std::unexpected(malformed("NACK without whole entries"));
        GenericNack nack{sender, media, {}};
        for (std::size_t at = 0; at < fci.size(); at += 4) {
          const std::uint16_t pid = load_be16(fci.data() + at);
          const std::uint16_t blp = load_be16(fci.data() + at + 2);
          nack.lost.push_back(pid);
          for (int bit = 0; bit < 16; ++bit) {
            if ((blp >> bit) & 1) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
          }
        }
        return nack;
      }
      if (pt == kPsfb && count == kFmtPli) return PictureLossIndication{sender, media};
      if (pt == kPsfb && count == kFmtFir) {
        if (fci.empty() || fci.size() % 8 != 0) return std::unexpected(malformed("FIR without whole entries"));
        FullIntraRequest fir{sender, {}};
        for (std::size_t at = 0; at < fci.size(); at += 8) fir.entries.push_back({load_be32(fci.data() + at), fci[at + 4]});
        return fir;
      }
      if (pt == kPsfb && count == kFmtAfb && fci.size() >= 4 && std::equal(fci.begin(), fci.begin() + 4, "REMB")) {
        if (fci.size() < 8) return std::unexpected(malformed("REMB too short"));
        const std::size_t n = fci[4];
        if (fci.size() < 8 + 4 * n) return std::unexpected(malformed("REMB sources past the end"));
        Remb remb;
        remb.sender_ssrc = sender;
        const unsigned exp = fci[5] >> 2;
        const std::uint64_t mantissa = load_be24(fci.data() + 5) & 0x3FFFF;
        remb.bitrate_bps = exp > 46 ? UINT64_MAX : mantissa << exp;
        for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(load_be32(fci.data() + 8 + 4 * i));
        return remb;
      }
      break;
    }
    default:
      break;
  }
  return UnknownRtcp{pt, count, {b.begin(), b.end()}};
}

void header(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t pt) {
  out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(pt);
  out.push_back(0);
  out.push_back(0);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_be32(out.data() + at, v);
}

void put_blocks(std::vector<std::uint8_t>& out, const std::vector<ReportBlock>& blocks) {
  for (std::size_t i = 0; i < std::min(blocks.size(), kMaxCount); ++i) {
    const auto& b = blocks[i];
    put32(out, b.ssrc);
    const std::size_t at = out.size();
    out.resize(at + 4);
    out[at] = b.fraction_lost;
    const std::int32_t lost = std::clamp<std::int32_t>(b.cumulative_lost, -0x800000, 0x7FFFFF);
    store_be24(out.data() + at + 1, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
  }
}

void pad_to_word(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

std::uint8_t count_of(std::size_t n) { return static_cast<std::uint8_t>(std::min(n, kMaxCount)); }

}  // namespace

std::expected<std::vector<RtcpPacket>, RtcError> parse_rtcp(std::span<const std::uint8_t> d) {
  if (d.empty()) return std::unexpected(malformed("empty datagram"));
  std::vector<RtcpPacket> out;
  std::size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::unexpected(malformed("header past the end"));
    if ((d[at] >> 6) != 2) return std::unexpected(malformed("version is not 2"));
    const bool padding = (d[at] & 0x20) != 0;
    const std::uint8_t count = d[at] & 0x1F;
    const std::uint8_t pt = d[at + 1];
    const std::size_t len = (std::size_t{load_be16(d.data() + at + 2)} + 1) * 4;
    if (d.size() - at < len) return std::unexpected(malformed("length past the end"));
    std::size_t body_len = len - 4;
    if (padding) {
      if (at + len != d.size()) return std::unexpected(malformed("padding before the last packet"));
      const std::size_t pad = d[at + len - 1];
      if (pad == 0 || pad > body_len) return std::unexpected(malformed("bad padding length"));
      body_len -= pad;
    }
    auto p = parse_one(pt, count, d.subspan(at + 4, body_len));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    at += len;
  }
  return out;
}

void append_rtcp(const RtcpPacket& packet, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          header(out, count_of(p.reports.size()), kSr);
          put32(out, p.ssrc);
          put32(out, static_cast<std::uint32_t>(p.ntp_time >> 32));
          put32(out, static_cast<std::uint32_t>(p.ntp_time));
          put32(out, p.rtp_time);
          put32(out, p.packet_count);
          put32(out, p.octet_count);
          put_blocks(out, p.reports);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          header(out, count_of(p.reports.size()), kRr);
          put32(out, p.ssrc);
          put_blocks(out, p.reports);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          header(out, count_of(p.chunks.size()), kSdes);
          for (std::size_t c = 0; c < std::min(p.chunks.size(), kMaxCount); ++c) {
            put32(out, p.chunks[c].ssrc);
            for (const auto& item : p.chunks[c].items) {
              if (item.type == 0) continue;
              const std::size_t len = std::min<std::size_t>(item.text.size(), 255);
              out.push_back(item.type);
              out.push_back(static_cast<std::uint8_t>(len));
              out.insert(out.end(), item.text.begin(), item.text.begin() + static_cast<std::ptrdiff_t>(len));
            }
            out.push_back(0);
            pad_to_word(out);
          }
        } else if constexpr (std::is_same_v<T, Bye>) {
          header(out, count_of(p.ssrcs.size()), kBye);
          for (std::size_t i = 0; i < std::min(p.ssrcs.size(), kMaxCount); ++i) put32(out, p.ssrcs[i]);
          if (!p.reason.empty()) {
            const std::size_t len = std::min<std::size_t>(p.reason.size(), 255);
            out.push_back(static_cast<std::uint8_t>(len));
            out.insert(out.end(), p.reason.begin(), p.reason.begin() + static_cast<std::ptrdiff_t>(len));
            pad_to_word(out);
          }
        } else if constexpr (std::is_same_v<T, GenericNack>) {
          header(out, kFmtNack, kRtpfb);
          put32(out, p.sender_ssrc);
          put32(out, p.media_ssrc);
          // Each entry takes a PID and the 16 numbers after it that are also in the list.
          std::vector<bool> used(p.lost.size(), false);
          for (std::size_t i = 0; i < p.lost.size(); ++i) {
            if (used[i]) continue;
            const std::uint16_t pid = p.lost[i];
            std::uint16_t blp = 0;
            for (std::size_t j = i + 1; j < p.lost.size(); ++j) {
              const std::uint16_t d = static_cast<std::uint16_t>(p.lost[j] - pid);
              if (!used[j] && d >= 1 && d <= 16) {
                blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
                used[j] = true;
              }
            }
            put32(out, std::uint32_t{pid} << 16 | blp);
          }
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          header(out, kFmtPli, kPsfb);
          put32(out, p.sender_ssrc);
          put32(out, p.media_ssrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          header(out, kFmtFir, kPsfb);
          put32(out, p.sender_ssrc);
          put32(out, 0);
          for (const auto& e : p.entries) {
            put32(out, e.ssrc);
            put32(out, std::uint32_t{e.sequence} << 24);
          }
        } else if constexpr (std::is_same_v<T, Remb>) {
          header(out, kFmtAfb, kPsfb);
          put32(out, p.sender_ssrc);
          put32(out, 0);
          out.insert(out.end(), {'R', 'E', 'M', 'B'});
          std::uint64_t mantissa = p.bitrate_bps;
          unsigned exp = 0;
          while (mantissa > 0x3FFFF) {
            mantissa >>= 1;
            ++exp;
          }
          const std::size_t n = std::min<std::size_t>(p.ssrcs.size(), 255);
          out.push_back(static_cast<std::uint8_t>(n));
          out.push_back(static_cast<std::uint8_t>(exp << 2 | mantissa >> 16));
          out.push_back(static_cast<std::uint8_t>(mantissa >> 8));
          out.push_back(static_cast<std::uint8_t>(mantissa));
          for (std::size_t i = 0; i < n; ++i) put32(out, p.ssrcs[i]);
        } else {
          header(out, p.count, p.packet_type);
          out.insert(out.end(), p.body.begin(), p.body.end());
          pad_to_word(out);
        }
      },
      packet);
  const std::size_t words = (out.size() - start) / 4 - 1;
  store_be16(out.data() + start + 2, static_cast<std::uint16_t>(words));
}

std::vector<std::uint8_t> build_rtcp(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) append_rtcp(p, out);
  return out;
}

}  // namespace kz::rtc
