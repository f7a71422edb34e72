#include <gtest/gtest.h>

#include <algorithm>

#include "kz/encode/h264_encoder.hpp"
#include "scene.hpp"

namespace kz::encode {
namespace {

using kz::capture::BgraFrame;

bool has_type(std::span<const std::uint8_t> au, std::uint8_t type) {
  auto types = nal_unit_types(au);
  return std::ranges::find(types, type) != types.end();
}

H264Encoder make_encoder(std::int32_t bitrate = 4'000'000) {
  auto e = H264Encoder::create(bitrate, 30.0F, 4);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return std::move(*e);
}

TEST(H264Encoder, RefusesPicturesItCannotTake) {
  struct Case {
    const char* what;
    std::uint64_t w, h, stride, len, tw, th;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"16 x 16", 16, 16, 64, 1024, 16, 16, ""},
      {"width below 2", 1, 2, 4, 8, 1, 2, "dimensões inválidas"},
      {"height below 2", 2, 1, 8, 8, 2, 1, "dimensões inválidas"},
      {"stride 4 x w - 1", 16, 16, 63, 63 * 16, 16, 16, "dimensões inválidas"},
      {"buffer one byte short", 16, 16, 72, 64 + 72 * 15 - 1, 16, 16, "buffer menor que o quadro"},
      {"last row needs no padding", 16, 16, 72, 64 + 72 * 15, 16, 16, ""},
      {"target wider than source", 16, 16, 64, 1024, 18, 16, "resolução de destino inválida"},
      {"target of 1", 16, 16, 64, 1024, 16, 1, "resolução de destino inválida"},
      {"odd target rounded down", 17, 17, 68, 68 * 17, 17, 17, ""},
  };
  for (const auto& c : cases) {
    auto enc = make_encoder();
    std::vector<std::uint8_t> data(c.len, 0x80);
    auto r = enc.encode_frame(BgraFrame{data, c.w, c.h, c.stride}, c.tw, c.th);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_TRUE(has_type(*r, 5)) << c.what << ": the first picture is an IDR picture";
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), "erro de codificação: " + c.error) << c.what;
    }
  }
}

// 2 x 2 passes every check of ours; OpenH264 itself takes nothing below 16
// pixels a side, and says so as a codec error, not as a refused picture.
TEST(H264Encoder, SmallestPicturePassesTheChecks) {
  auto enc = make_encoder();
  std::vector<std::uint8_t> data(16, 0x80);
  auto r = enc.encode_frame(BgraFrame{data, 2, 2, 8}, 2, 2);
  if (!r) {
    EXPECT_NE(r.error().message.find("OpenH264"), std::string::npos) << r.error().display();
  }
  std::vector<std::uint8_t> narrow(16 * 4 * 2 - 1, 0x80);
  auto refused = enc.encode_frame(BgraFrame{narrow, 16, 2, 63}, 16, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dimensões inválidas");
}

TEST(H264Encoder, SizeLimitInBothOrientations) {
  struct Case {
    std::uint64_t w, h;
    bool accepted;
  };
  const Case cases[] = {{3840, 2160, true}, {2160, 3840, true}, {3841, 2160, false}, {2560, 2560, false},
                        {3840, 2400, false}};
  auto enc = make_encoder();
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.w * c.h * 4, 0x40);
    auto r = enc.encode_at_source_size(BgraFrame{data, c.w, c.h, c.w * 4});
    EXPECT_EQ(r.has_value(), c.accepted) << c.w << "x" << c.h;
    if (!r) {
      EXPECT_NE(r.error().message.find("limite"), std::string::npos) << r.error().display();
    }
  }
  // Still usable after a refusal.
  std::vector<std::uint8_t> small(16 * 16 * 4, 1);
  EXPECT_TRUE(enc.encode_at_source_size(BgraFrame{small, 16, 16, 64}));
}

TEST(H264Encoder, KeyFramesOnRequestAndOnASizeChange) {
  auto enc = make_encoder();
  test::Scene scene(320, 192);
  auto encode = [&](int t) {
    scene.draw(t);
    auto r = enc.encode_at_source_size(scene.frame());
    EXPECT_TRUE(r);
    return std::vector<std::uint8_t>(r->begin(), r->end());
  };
  const auto first = encode(0);
  EXPECT_EQ(nal_unit_types(first).front(), 7) << "parameter sets lead the first unit";
  EXPECT_TRUE(has_type(first, 5));
  for (int t = 1; t < 4; ++t) EXPECT_FALSE(has_type(encode(t), 5)) << t;
  enc.request_idr_frame();
  EXPECT_TRUE(has_type(encode(4), 5));
  EXPECT_FALSE(has_type(encode(5), 5));

  test::Scene bigger(352, 200);
  bigger.draw(0);
  auto resized = enc.encode_at_source_size(bigger.frame());
  ASSERT_TRUE(resized);
  EXPECT_TRUE(has_type(*resized, 5)) << "the first picture at a new size is an IDR picture";
}

TEST(H264Encoder, NegativeBitrateRefusedAtTheFirstPicture) {
  auto enc = H264Encoder::create(-1, 30.0F, 1);
  ASSERT_TRUE(enc) << "creating does not initialise yet";
  std::vector<std::uint8_t> data(16 * 16 * 4, 0);
  auto r = enc->encode_at_source_size(BgraFrame{data, 16, 16, 64});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("erro de codificação: ", 0), 0U);
}

TEST(NalUnitTypes, Table) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> types;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5}, {7, 8, 5}},
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1}, {7}},  // a trailing start code adds nothing
      {{0, 0, 1, 0x41}, {1}},
      {{0, 0, 1}, {}},
      {{0, 0, 0, 0, 1, 0x06, 9}, {6}},  // zero bytes before a 4-byte code
      {{0, 0, 1, 0, 0, 1, 0x65}, {0, 5}},  // the header byte may itself start a code
      {{1, 2, 3, 4, 5}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nal_unit_types(c.bytes), c.types);
}

TEST(EncodeLoadMonitor, SwitchesOnAndOffByThirtySampleMeans) {
  EncodeLoadMonitor m(30.0F);
  EXPECT_NEAR(m.budget_ms(), 33.333, 0.001);
  auto feed = [&](double ms) {
    bool r = false;
    for (int i = 0; i < 29; ++i) r = m.record_encode_time(ms);
    const bool before = r;
    r = m.record_encode_time(ms);
    return std::pair{before, r};
  };
  EXPECT_EQ(feed(31), (std::pair{false, true})) << "31 ms > 0.9 x 33.3 ms, decided at the 30th sample";
  EXPECT_EQ(feed(20), (std::pair{true, true}));
  EXPECT_EQ(feed(13), (std::pair{true, false})) << "13 ms < 0.4 x 33.3 ms";
  EXPECT_EQ(feed(29), (std::pair{false, false}));
}

}  // namespace
}  // namespace kz::encode
