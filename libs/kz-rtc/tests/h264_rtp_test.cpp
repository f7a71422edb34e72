#include "kz/rtc/h264_rtp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "test_bytes.hpp"

namespace kz::rtc {
namespace {

using test::Bytes;
using test::from_hex;
using namespace std::chrono_literals;

constexpr std::size_t B = kH264PayloadBudget;

// A NAL unit of `size` bytes with header `header`; no zero bytes, so no start
// code can appear inside it.
Bytes nal(std::uint8_t header, std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(1 + rng() % 255);
  return n;
}

Bytes annex_b(const std::vector<Bytes>& nals, bool four_byte = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> spans_to_bytes(const std::vector<std::span<const std::uint8_t>>& v) {
  std::vector<Bytes> out;
  for (auto s : v) out.emplace_back(s.begin(), s.end());
  return out;
}

TEST(H264Split, StartCodesAudFillerAndStrayBytes) {
  const Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 30);
  const Bytes aud{0x09, 0xF0}, filler{0x0C, 0xFF, 0xFF};
  const struct {
    const char* name;
    Bytes input;
    std::vector<Bytes> want;
  } cases[] = {
      {"4-byte start codes", annex_b({sps, pps, idr}), {sps, pps, idr}},
      {"3-byte start codes", annex_b({sps, pps, idr}, false), {sps, pps, idr}},
      {"AUD first", annex_b({aud, sps}), {sps}},
      {"filler between", annex_b({sps, filler, pps}, false), {sps, pps}},
      {"no start code at all", idr, {idr}},
      {"empty", {}, {}},
      {"only start codes", from_hex("00 00 00 01 00 00 01"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_to_bytes(split_annex_b(c.input)), c.want) << c.name;

  Bytes mixed = annex_b({aud, sps}, true);
  auto tail = annex_b({filler, pps}, false);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  mixed.insert(mixed.end(), {0, 0});  // trailing zero bytes before the next code
  auto last = annex_b({idr}, false);
  mixed.insert(mixed.end(), last.begin(), last.end());
  EXPECT_EQ(spans_to_bytes(split_annex_b(mixed)), (std::vector<Bytes>{sps, pps, idr}));
}

struct Shape {
  std::uint8_t type;
  std::size_t size;
  bool start = false, end = false;  // FU-A bits
  bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Shape& s) {
  return o << "{type " << int(s.type) << ", size " << s.size << (s.start ? ", S" : "") << (s.end ? ", E" : "") << "}";
}

TEST(H264Packetize, SplitsAtTheBudget) {
  const Bytes sps = nal(0x67, 12), pps = nal(0x68, 4);
  // Two NAL units whose STAP-A is exactly the budget: 1 + (2 + a) + (2 + b) = B.
  const std::size_t a = 600, b = B - 5 - a;
  const std::size_t fu_body = 2 * (B - 2);  // exactly two full FU-A payloads' worth
  const struct {
    const char* name;
    std::vector<Bytes> nals;
    std::vector<Shape> want;
  } cases[] = {
      {"SPS PPS and a small IDR in one STAP-A", {sps, pps, nal(0x65, 100)}, {{24, 1 + 14 + 6 + 102}}},
      {"NAL of exactly the budget goes alone", {nal(0x65, B)}, {{5, B}}},
      {"one byte over the budget: two FU-A halves", {nal(0x65, B + 1)}, {{28, 2 + B / 2, true}, {28, 2 + B / 2, false, true}}},
      {"FU-A pieces are at most the budget", {nal(0x41, 1 + fu_body)}, {{28, B, true}, {28, B, false, true}}},
      {"STAP-A of exactly the budget", {nal(0x41, a), nal(0x41, b)}, {{24, B}}},
      {"one byte more: two single NAL packets", {nal(0x41, a), nal(0x41, b + 1)}, {{1, a}, {1, b + 1}}},
      {"SPS PPS then a large IDR", {sps, pps, nal(0x65, 2 * B)},
       // 2B - 1 bytes after the NAL header in three equal FU-A pieces.
       {{24, 1 + 14 + 6}, {28, 2 + (2 * B + 1) / 3, true}, {28, 2 + (2 * B + 1) / 3}, {28, 2 + (2 * B + 1) / 3, false, true}}},
  };
  for (const auto& c : cases) {
    std::vector<H264Packet> out;
    packetize_h264(annex_b(c.nals), B, 12, out);
    std::vector<Shape> got;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& p = out[i].bytes;
      ASSERT_GE(p.size(), 13u) << c.name;
      const std::uint8_t t = p[12] & 0x1F;
      Shape s{t, p.size() - 12};
      if (t == 28) {
        s.start = (p[13] & 0x80) != 0;
        s.end = (p[13] & 0x40) != 0;
      }
      got.push_back(s);
      EXPECT_LE(p.size() - 12, B) << c.name;
      EXPECT_EQ(out[i].marker, i + 1 == out.size()) << c.name << " packet " << i;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(H264Packetize, HeaderBitsOfAggregatesAndFragments) {
  std::vector<H264Packet> out;
  // STAP-A: NRI is the highest of its units (SPS 3, SEI 0).
  packetize_h264(annex_b({nal(0x67, 8), nal(0x06, 5)}), B, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes[0], 0x60 | 24);
  EXPECT_EQ(Bytes(out[0].bytes.begin() + 1, out[0].bytes.begin() + 3), (Bytes{0, 8}));
  // FU-A: indicator keeps F and NRI, the FU header the type.
  out.clear();
  packetize_h264(annex_b({nal(0x45, 3000)}), B, 0, out);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& p : out) EXPECT_EQ(p.bytes[0], 0x40 | 28);
  EXPECT_EQ(out[0].bytes[1], 0x85);
  EXPECT_EQ(out[1].bytes[1], 0x05);
  EXPECT_EQ(out[2].bytes[1], 0x45);
  // An access unit of only an AUD gives nothing.
  out.clear();
  packetize_h264(from_hex("00 00 00 01 09 f0"), B, 12, out);
  EXPECT_TRUE(out.empty());
}

// Packetizes units into RTP-like packets with sequence numbers and times.
struct Sent {
  std::int64_t seq;
  std::uint32_t ts;
  bool marker;
  Bytes payload;
};

std::vector<Sent> send_units(const std::vector<Bytes>& units, std::int64_t first_seq = 1000) {
  std::vector<Sent> out;
  std::int64_t seq = first_seq;
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::vector<H264Packet> packets;
    packetize_h264(units[u], B, 0, packets);
    for (auto& p : packets) out.push_back({seq++, static_cast<std::uint32_t>(3000 * (u + 1)), p.marker, p.bytes});
  }
  return out;
}

// Annex-B with 4-byte codes, AUD and filler gone: what the assembler hands out.
Bytes normalised(const Bytes& unit) {
  Bytes out;
  for (auto n : split_annex_b(unit)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

TEST(H264Assembler, RoundTripsUnitsFromOneByteToFourMiB) {
  const std::size_t sizes[] = {1, 2, B - 1, B, B + 1, 10'000, 150'000, 4 * 1024 * 1024 - 64};
  for (std::size_t size : sizes) {
    Bytes unit;
    if (size == 1) {
      unit = {0x41};  // a bare NAL header, no start code
    } else {
      // SPS, PPS, then an IDR taking the rest of the size.
      const std::size_t idr = size > 40 ? size - 4 - 12 - 4 - 8 - 4 : size;
      unit = size > 40 ? annex_b({nal(0x67, 12), nal(0x68, 8), nal(0x65, idr, static_cast<std::uint32_t>(size))})
                       : nal(0x65, size);
    }
    H264Assembler assembler({.max_access_unit = 4 * 1024 * 1024});
    const Instant t0{};
    for (const auto& p : send_units({unit})) EXPECT_TRUE(assembler.push(t0, p.seq, p.ts, p.marker, p.payload));
    auto got = assembler.pop(t0 + 100ms);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->data, normalised(unit)) << size;
    EXPECT_EQ(got->key_frame, size != 1) << size;
    EXPECT_TRUE(got->contiguous);
    EXPECT_EQ(got->timestamp, 3000u);
    EXPECT_FALSE(assembler.pop(t0 + 1s));
    EXPECT_EQ(assembler.buffered_bytes(), 0u);
  }
}

TEST(H264Assembler, ReorderDuplicatesAndLossNeverGiveACorruptedUnit) {
  // Six units of several packets: a key frame, then delta frames.
  std::vector<Bytes> units{annex_b({nal(0x67, 12), nal(0x68, 6), nal(0x65, 4000, 9)})};
  for (std::uint32_t i = 0; i < 5; ++i) units.push_back(annex_b({nal(0x41, 2500 + 100 * i, i + 20)}));
  const auto sent = send_units(units);
  auto first_of = [&](std::size_t unit) {
    std::size_t i = 0;
    while (sent[i].ts != 3000 * (unit + 1)) ++i;
    return i;
  };

  struct Want {
    std::size_t unit;
    bool contiguous;
  };
  const struct {
    const char* name;
    std::function<std::vector<Sent>(std::vector<Sent>)> scenario;
    std::vector<Want> want;
  } cases[] = {
      {"in order", [](auto v) { return v; }, {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}},
      {"reversed", [](auto v) { std::reverse(v.begin(), v.end()); return v; },
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}},
      {"every packet twice", [](auto v) { auto w = v; w.insert(w.end(), v.begin(), v.end()); return w; },
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}},
      {"a middle fragment of unit 2 lost", [&](auto v) { v.erase(v.begin() + first_of(2) + 1); return v; },
       {{0, true}, {1, true}, {3, false}, {4, true}, {5, true}}},
      {"the marker packet of unit 1 lost", [&](auto v) { v.erase(v.begin() + first_of(2) - 1); return v; },
       {{0, true}, {2, false}, {3, true}, {4, true}, {5, true}}},
      {"the first packet of unit 3 lost", [&](auto v) { v.erase(v.begin() + first_of(3)); return v; },
       {{0, true}, {1, true}, {2, true}, {4, false}, {5, true}}},
      // Unit 4's start cannot be told apart from the lost packets before it.
      {"two whole units lost", [&](auto v) { v.erase(v.begin() + first_of(2), v.begin() + first_of(4)); return v; },
       {{0, true}, {1, true}, {5, false}}},
      {"the last packet of the last unit lost", [](auto v) { v.pop_back(); return v; },
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}}},
  };
  for (const auto& c : cases) {
    H264Assembler assembler;
    Instant now{};
    std::vector<AccessUnit> got;
    for (const auto& p : c.scenario(sent)) {
      (void)assembler.push(now, p.seq, p.ts, p.marker, p.payload);
      now += 1ms;
      while (auto u = assembler.pop(now)) got.push_back(std::move(*u));
    }
    // Let every gap time out.
    for (int i = 0; i < 10; ++i) {
      auto d = assembler.deadline();
      if (!d) break;
      now = std::max(now, *d);
      while (auto u = assembler.pop(now)) got.push_back(std::move(*u));
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, normalised(units[c.want[i].unit])) << c.name << " #" << i;
      EXPECT_EQ(got[i].timestamp, 3000 * (c.want[i].unit + 1)) << c.name << " #" << i;
      EXPECT_EQ(got[i].contiguous, c.want[i].contiguous) << c.name << " #" << i;
      EXPECT_EQ(got[i].key_frame, c.want[i].unit == 0) << c.name << " #" << i;
    }
  }
}

TEST(H264Assembler, AGapFilledInTimeKeepsTheStreamContiguous) {
  std::vector<Bytes> units;
  for (std::uint32_t i = 0; i < 4; ++i) units.push_back(annex_b({nal(i == 0 ? 0x65 : 0x41, 3000, i + 1)}));
  const auto sent = send_units(units);  // three packets each
  H264Assembler assembler({.reorder_wait = 50ms});
  const Instant t0{};
  auto push = [&](Instant at, std::size_t i) {
    return assembler.push(at, sent[i].seq, sent[i].ts, sent[i].marker, sent[i].payload);
  };
  std::vector<AccessUnit> got;
  auto drain = [&](Instant at) {
    while (auto u = assembler.pop(at)) got.push_back(std::move(*u));
  };
  // The first unit waits for stragglers from before it.
  for (std::size_t i : {1, 2, 0, 3, 4, 5}) ASSERT_TRUE(push(t0, i));
  drain(t0 + 49ms);
  EXPECT_TRUE(got.empty());
  drain(t0 + 50ms);
  ASSERT_EQ(got.size(), 2u);
  // A middle packet of unit 2 comes back 45 ms late, as a retransmission would.
  for (std::size_t i : {6, 8, 9, 10, 11}) ASSERT_TRUE(push(t0 + 60ms, i));
  drain(t0 + 100ms);
  EXPECT_EQ(got.size(), 2u) << "unit 2 is not whole yet";
  EXPECT_EQ(assembler.deadline(), t0 + 110ms);
  ASSERT_TRUE(push(t0 + 105ms, 7));
  EXPECT_FALSE(push(t0 + 105ms, 7)) << "duplicate";
  drain(t0 + 105ms);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].data, normalised(units[i]));
    EXPECT_TRUE(got[i].contiguous);
  }
  EXPECT_FALSE(push(t0 + 106ms, 0)) << "already handed out";
  EXPECT_FALSE(assembler.deadline());
}

TEST(H264Assembler, UnitsAboveTheLimitAndBadPayloadsAreDropped) {
  H264Assembler assembler({.max_access_unit = 5000, .reorder_wait = 10ms});
  auto sent = send_units({annex_b({nal(0x65, 6000)}), annex_b({nal(0x41, 100)}), annex_b({nal(0x41, 100, 3)})});
  // Unit 2 becomes a FU-A middle without its start: malformed.
  sent.back().payload = {0x5C, 0x01, 0xAA};
  Instant now{};
  for (const auto& p : sent) (void)assembler.push(now, p.seq, p.ts, p.marker, p.payload);
  std::vector<AccessUnit> got;
  now += 20ms;
  while (auto u = assembler.pop(now)) got.push_back(std::move(*u));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timestamp, 6000u);
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(assembler.units_dropped(), 2u);
}

}  // namespace
}  // namespace kz::rtc
