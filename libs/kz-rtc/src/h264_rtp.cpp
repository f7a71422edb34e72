#include "kz/rtc/h264_rtp.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace kz::rtc {

namespace {

constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalAud = 9;
constexpr std::uint8_t kNalFiller = 12;
// What SRTP may append, so protecting in place does not reallocate.
constexpr std::size_t kTailRoom = 160;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::uint8_t nal_type(std::uint8_t header) { return header & 0x1F; }

std::vector<std::uint8_t>& new_packet(std::vector<H264Packet>& out, std::size_t header_room, std::size_t payload) {
  auto& p = out.emplace_back();
  p.bytes.reserve(header_room + payload + kTailRoom);
  p.bytes.resize(header_room);
  return p.bytes;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> au) {
  std::vector<std::span<const std::uint8_t>> nals;
  auto keep = [&](std::size_t begin, std::size_t end) {
    // Zero bytes ahead of a start code belong to it (a 4-byte code, trailing_zero_8bits).
    while (end > begin && au[end - 1] == 0) --end;
    if (end == begin) return;
    const std::uint8_t t = nal_type(au[begin]);
    if (t == kNalAud || t == kNalFiller) return;
    nals.push_back(au.subspan(begin, end - begin));
  };
  std::size_t begin = 0;
  std::size_t i = 0;
  const std::size_t n = au.size();
  // A start code begins with a zero byte: let memchr find the candidates.
  while (i + 2 < n) {
    const void* z = std::memchr(au.data() + i, 0, n - 2 - i);
    if (z == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - au.data());
    if (au[i + 1] == 0 && au[i + 2] == 1) {
      keep(begin, i);
      i += 3;
      begin = i;
    } else {
      ++i;
    }
  }
  keep(begin, n);
  return nals;
}

void packetize_h264(std::span<const std::uint8_t> au, std::size_t budget, std::size_t header_room,
                    std::vector<H264Packet>& out) {
  budget = std::max<std::size_t>(budget, 3);
  const auto nals = split_annex_b(au);
  const std::size_t first = out.size();
  for (std::size_t i = 0; i < nals.size();) {
    const auto nal = nals[i];
    if (nal.size() > budget) {
      // FU-A: the NAL header is spread over the indicator and the FU header.
      const std::size_t body = nal.size() - 1;
      const std::size_t pieces = (body + budget - 3) / (budget - 2);
      const std::size_t piece = (body + pieces - 1) / pieces;
      const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kNalFuA);
      for (std::size_t at = 1; at < nal.size(); at += piece) {
        const std::size_t len = std::min(piece, nal.size() - at);
        auto& b = new_packet(out, header_room, 2 + len);
        const bool start = at == 1;
        const bool end = at + len == nal.size();
        b.push_back(indicator);
        b.push_back(static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | nal_type(nal[0])));
        b.insert(b.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                 nal.begin() + static_cast<std::ptrdiff_t>(at + len));
      }
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t size = 1;
    while (j < nals.size() && size + 2 + nals[j].size() <= budget) size += 2 + nals[j++].size();
    if (j - i >= 2) {
      auto& b = new_packet(out, header_room, size);
      // F is set if any unit has it, NRI is the highest of the units.
      std::uint8_t forbidden = 0;
      std::uint8_t nri = 0;
      for (std::size_t k = i; k < j; ++k) {
        forbidden |= nals[k][0] & 0x80;
        nri = std::max<std::uint8_t>(nri, nals[k][0] & 0x60);
      }
      b.push_back(static_cast<std::uint8_t>(forbidden | nri | kNalStapA));
      for (std::size_t k = i; k < j; ++k) {
        b.push_back(static_cast<std::uint8_t>(nals[k].size() >> 8));
        b.push_back(static_cast<std::uint8_t>(nals[k].size()));
        b.insert(b.end(), nals[k].begin(), nals[k].end());
      }
      i = j;
    } else {
      auto& b = new_packet(out, header_room, nal.size());
      b.insert(b.end(), nal.begin(), nal.end());
      ++i;
    }
  }
  if (out.size() > first) out.back().marker = true;
}

bool H264Assembler::push(Instant now, std::int64_t seq, std::uint32_t timestamp, bool marker,
                         std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  if (next_ && seq < *next_) return false;  // already handed out or skipped
  if (packets_.contains(seq)) return false;
  if (payload.size() > config_.max_access_unit) return false;
  packets_.emplace(seq, Packet{timestamp, marker, {payload.begin(), payload.end()}});
  bytes_ += payload.size();
  if (marker) ++markers_;
  if (!stalled_since_) stalled_since_ = now;
  return true;
}

// Walks the packets of the unit starting at `start`: Ready with its last
// sequence number in `end`, Waiting for a missing packet, or Broken.
H264Assembler::Frame H264Assembler::take_frame(std::int64_t start, std::int64_t& end) {
  auto it = packets_.find(start);
  if (it == packets_.end()) return Frame::Waiting;
  const std::uint32_t ts = it->second.timestamp;
  std::int64_t seq = start;
  for (;;) {
    if (it->second.marker) {
      end = seq;
      return Frame::Ready;
    }
    auto next = std::next(it);
    if (next == packets_.end() || next->first != seq + 1) return Frame::Waiting;
    if (next->second.timestamp != ts) {  // the marker was not set, but the next unit has begun
      end = seq;
      return Frame::Ready;
    }
    it = next;
    ++seq;
  }
}

bool H264Assembler::depacketize(std::int64_t start, std::int64_t end, AccessUnit& unit) const {
  auto& d = unit.data;
  std::size_t total = 0;
  for (auto it = packets_.find(start); it != packets_.end() && it->first <= end; ++it) total += it->second.payload.size() + 4;
  d.reserve(std::min(total, config_.max_access_unit + 4));
  bool in_fu = false;
  auto add_nal_start = [&](std::uint8_t header) {
    d.insert(d.end(), std::begin(kStartCode), std::end(kStartCode));
    d.push_back(header);
    if (nal_type(header) == kNalIdr) unit.key_frame = true;
  };
  for (auto it = packets_.find(start); it != packets_.end() && it->first <= end; ++it) {
    const auto& p = it->second.payload;
    const std::uint8_t t = nal_type(p[0]);
    if (t >= 1 && t <= 23) {
      if (in_fu) return false;
      add_nal_start(p[0]);
      d.insert(d.end(), p.begin() + 1, p.end());
    } else if (t == kNalStapA) {
      if (in_fu) return false;
      std::size_t at = 1;
      bool any = false;
      while (at < p.size()) {
        if (p.size() - at < 2) return false;
        const std::size_t len = load_be16(p.data() + at);
        at += 2;
        if (len == 0 || p.size() - at < len) return false;
        add_nal_start(p[at]);
        d.insert(d.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 p.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
        any = true;
      }
      if (!any) return false;
    } else if (t == kNalFuA) {
      if (p.size() < 2) return false;
      const bool s = (p[1] & 0x80) != 0;
      const bool e = (p[1] & 0x40) != 0;
      if (s == in_fu) return false;  // a start inside a fragment, or a middle without its start
      if (s) add_nal_start(static_cast<std::uint8_t>((p[0] & 0xE0) | nal_type(p[1])));
      d.insert(d.end(), p.begin() + 2, p.end());
      in_fu = !e;
    } else {
      return false;  // STAP-B, MTAP, FU-B: not in packetization-mode 1
    }
    if (d.size() > config_.max_access_unit) return false;
  }
  return !in_fu && !d.empty();
}

void H264Assembler::erase_through(std::int64_t end) {
  while (!packets_.empty() && packets_.begin()->first <= end) {
    bytes_ -= packets_.begin()->second.payload.size();
    if (packets_.begin()->second.marker) --markers_;
    packets_.erase(packets_.begin());
  }
  next_ = end + 1;
}

// Gives up on the head: everything before the next packet known to start a
// unit goes. A packet starts a unit when the one before it carries the marker
// or another timestamp, or when exactly one packet is missing after an
// unfinished unit of another timestamp (the missing one was that unit's end).
void H264Assembler::skip(Instant now) {
  skipped_ = true;
  ++dropped_;
  std::optional<std::int64_t> start;
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    if (it != packets_.begin()) {
      auto prev = std::prev(it);
      if (prev->first == it->first - 1) {
        if (prev->second.marker || prev->second.timestamp != it->second.timestamp) {
          start = it->first;
          break;
        }
      } else if (prev->first == it->first - 2 && !prev->second.marker &&
                 prev->second.timestamp != it->second.timestamp) {
        start = it->first;
        break;
      }
    }
  }
  if (!start) {
    // None known: what follows the last marker may still start one.
    for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
      if (it->second.marker) {
        start = it->first + 1;
        break;
      }
    }
  }
  if (!start) start = packets_.empty() ? 0 : packets_.rbegin()->first + 1;
  erase_through(*start - 1);
  stalled_since_ = packets_.empty() ? std::nullopt : std::optional(now);
}

std::optional<AccessUnit> H264Assembler::pop(Instant now) {
  while (!packets_.empty()) {
    const bool timed_out = stalled_since_ && now - *stalled_since_ >= config_.reorder_wait;
    const bool over = bytes_ > 2 * config_.max_access_unit + 65536;
    if (!next_) {
      // The first unit: its start is the lowest sequence number once stragglers had their time.
      if (!timed_out && !over) return std::nullopt;
      next_ = packets_.begin()->first;
    }
    // Without a marker, and with one timestamp throughout, no unit can be whole yet.
    if (markers_ == 0 && !timed_out && !over &&
        packets_.begin()->second.timestamp == packets_.rbegin()->second.timestamp) {
      return std::nullopt;
    }
    std::int64_t end = 0;
    const Frame f = take_frame(*next_, end);
    if (f == Frame::Waiting) {
      // A gap is given up on once it has waited and a unit's end lies beyond
      // it, so a large unit still arriving is not cut short.
      if (!(timed_out && markers_ > 0) && !over) return std::nullopt;
      skip(now);
      continue;
    }
    AccessUnit unit;
    unit.timestamp = packets_.find(*next_)->second.timestamp;
    const bool ok = depacketize(*next_, end, unit);
    erase_through(end);
    if (!ok) {
      skipped_ = true;
      ++dropped_;
      continue;
    }
    unit.contiguous = !skipped_;
    skipped_ = false;
    stalled_since_ = packets_.empty() ? std::nullopt : std::optional(now);
    return unit;
  }
  return std::nullopt;
}

std::optional<Instant> H264Assembler::deadline() const {
  if (packets_.empty() || !stalled_since_ || (next_ && markers_ == 0)) return std::nullopt;
  return *stalled_since_ + config_.reorder_wait;
}

}  // namespace kz::rtc
