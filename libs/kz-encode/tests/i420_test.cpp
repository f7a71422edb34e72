#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "kz/encode/i420.hpp"

namespace kz::encode {
namespace {

// The formulas written out plainly, one pixel at a time.
struct Reference {
  static int y(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
  static int u(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
  static int v(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

  static std::vector<std::uint8_t> convert(const std::vector<std::uint8_t>& src, std::uint64_t sw, std::uint64_t sh,
                                           std::uint64_t stride, std::uint64_t tw, std::uint64_t th) {
    std::vector<std::uint8_t> out(tw * th * 3 / 2);
    auto sample = [&](std::uint64_t x, std::uint64_t y, int c) -> int {  // c: 0 red, 1 green, 2 blue
      if (sw == tw && sh == th) return src[y * stride + x * 4 + 2 - c];
      auto pos = [](std::uint64_t d, std::uint64_t s, std::uint64_t t) {
        std::int64_t p = static_cast<std::int64_t>(((d * 512 + 256) * s) / (2 * t)) - 128;
        return p < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(p);
      };
      const std::uint64_t fxp = pos(x, sw, tw), fyp = pos(y, sh, th);
      const std::uint64_t x0 = std::min(fxp >> 8, sw - 1), x1 = std::min(x0 + 1, sw - 1), fx = fxp & 255;
      const std::uint64_t y0 = std::min(fyp >> 8, sh - 1), y1 = std::min(y0 + 1, sh - 1), fy = fyp & 255;
      auto p = [&](std::uint64_t px, std::uint64_t py) -> std::uint64_t { return src[py * stride + px * 4 + 2 - c]; };
      return static_cast<int>(
          ((p(x0, y0) * (256 - fx) + p(x1, y0) * fx) * (256 - fy) + (p(x0, y1) * (256 - fx) + p(x1, y1) * fx) * fy +
           32768) >>
          16);
    };
    for (std::uint64_t y = 0; y < th; ++y)
      for (std::uint64_t x = 0; x < tw; ++x)
        out[y * tw + x] = static_cast<std::uint8_t>(Reference::y(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2)));
    for (std::uint64_t i = 0; i < th / 2; ++i)
      for (std::uint64_t j = 0; j < tw / 2; ++j) {
        int avg[3];
        for (int c = 0; c < 3; ++c) {
          avg[c] = (sample(2 * j, 2 * i, c) + sample(2 * j + 1, 2 * i, c) + sample(2 * j, 2 * i + 1, c) +
                    sample(2 * j + 1, 2 * i + 1, c) + 2) >>
                   2;
        }
        out[tw * th + i * (tw / 2) + j] = static_cast<std::uint8_t>(u(avg[0], avg[1], avg[2]));
        out[tw * th + tw * th / 4 + i * (tw / 2) + j] = static_cast<std::uint8_t>(v(avg[0], avg[1], avg[2]));
      }
    return out;
  }
};

std::vector<std::uint8_t> random_picture(std::uint64_t stride, std::uint64_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> p(stride * h);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  // Extremes matter most for the arithmetic: put whole runs of 0 and 255 in.
  for (std::size_t i = 0; i + 64 < p.size(); i += 997) std::fill_n(p.begin() + static_cast<long>(i), 32, (i / 997) % 2 ? 0 : 255);
  return p;
}

std::vector<Kernel> kernels() {
  std::vector<Kernel> k{Kernel::Scalar};
  if (__builtin_cpu_supports("sse2")) k.push_back(Kernel::Sse2);
  if (__builtin_cpu_supports("avx2")) k.push_back(Kernel::Avx2);
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) k.push_back(Kernel::Avx512);
  return k;
}

TEST(BgraToI420, EveryKernelMatchesTheReferenceOnRandomPictures) {
  struct Size {
    std::uint64_t w, h, stride;
  };
  // Widths around each kernel's step (8, 32 and 64 pixels, and the overlapping
  // last step), padded strides, and 1080p.
  const Size sizes[] = {{2, 2, 8},      {8, 2, 32},     {14, 4, 60},     {16, 6, 64},        {18, 2, 76},
                        {30, 8, 124},   {32, 2, 128},   {34, 10, 200},   {62, 2, 248},       {64, 4, 256},
                        {66, 2, 280},   {96, 30, 384},  {126, 2, 504},   {130, 4, 540},      {1920, 1080, 7680},
                        {1366, 768, 5468}};
  for (Kernel kernel : kernels()) {
    for (std::size_t threads : {1, 3, 15}) {
      I420Converter converter(threads, kernel);
      std::uint32_t seed = 1;
      for (const auto& s : sizes) {
        const auto src = random_picture(s.stride, s.h, seed++);
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(converter.convert(src, s.w, s.h, s.stride, s.w, s.h, got));
        ASSERT_EQ(got, Reference::convert(src, s.w, s.h, s.stride, s.w, s.h))
            << "kernel " << static_cast<int>(kernel) << " threads " << threads << " size " << s.w << "x" << s.h;
      }
    }
  }
}

TEST(BgraToI420, ScaledPathMatchesTheReference) {
  struct Case {
    std::uint64_t sw, sh, tw, th;
  };
  const Case cases[] = {{1367, 768, 1366, 768}, {1920, 1081, 1920, 1080}, {33, 17, 20, 10}, {3, 3, 2, 2}, {64, 48, 2, 2}};
  for (std::size_t threads : {1, 4}) {
    I420Converter converter(threads);
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
      const std::uint64_t stride = c.sw * 4 + 12;
      const auto src = random_picture(stride, c.sh, seed++);
      std::vector<std::uint8_t> got;
      ASSERT_TRUE(converter.convert(src, c.sw, c.sh, stride, c.tw, c.th, got));
      ASSERT_EQ(got, Reference::convert(src, c.sw, c.sh, stride, c.tw, c.th)) << c.sw << "x" << c.sh;
    }
  }
}

TEST(BgraToI420, ColourTable) {
  struct Case {
    std::uint8_t b, g, r;
    int y, u, v;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},  // white
      {0, 0, 0, 16, 128, 128},         // black
      {255, 0, 0, 41, 240, 110},       // blue
      {0, 0, 255, 82, 90, 240},        // red
      {0, 255, 0, 144, 54, 34},        // green
  };
  for (Kernel kernel : kernels()) {
    I420Converter converter(2, kernel);
    for (const auto& c : cases) {
      std::vector<std::uint8_t> src(32 * 4 * 4);
      for (std::size_t i = 0; i < src.size(); i += 4) {
        src[i] = c.b;
        src[i + 1] = c.g;
        src[i + 2] = c.r;
        src[i + 3] = 0x5A;  // the fourth byte never counts
      }
      std::vector<std::uint8_t> out;
      ASSERT_TRUE(converter.convert(src, 32, 4, 128, 32, 4, out));
      for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], c.y);
      for (std::size_t i = 128; i < 160; ++i) ASSERT_EQ(out[i], c.u);
      for (std::size_t i = 160; i < 192; ++i) ASSERT_EQ(out[i], c.v);
    }
  }
}

TEST(BgraToI420, RefusesWhatItCannotConvert) {
  struct Case {
    std::uint64_t sw, sh, stride, tw, th, len;
  };
  const Case cases[] = {
      {4, 4, 16, 3, 4, 64},   // odd target width
      {4, 4, 16, 4, 3, 64},   // odd target height
      {4, 4, 16, 0, 4, 64},   // empty target
      {4, 4, 16, 6, 4, 64},   // larger than the source
      {4, 4, 15, 4, 4, 64},   // stride below 4 x width
      {4, 4, 16, 4, 4, 63},   // source too short
  };
  I420Converter converter(2);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(c.len, 7);
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(converter.convert(src, c.sw, c.sh, c.stride, c.tw, c.th, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << "untouched";
  }
  // The last row needs only 4 x width bytes, not a whole stride.
  std::vector<std::uint8_t> tight(16 * 3 + 16, 9);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(converter.convert(tight, 4, 4, 16, 4, 4, out));
  EXPECT_EQ(out.size(), 24U);
}

TEST(BandWorkers, EveryBandRunsOnceAndTheCallWaitsForAll) {
  BandWorkers workers(4);
  for (std::size_t bands : {1, 3, 4, 9}) {
    std::vector<std::atomic<int>> runs(bands);
    workers.run(bands, [&](std::size_t i) {
      std::this_thread::yield();
      runs[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < bands; ++i) EXPECT_EQ(runs[i].load(), 1) << bands << " " << i;
  }
}

}  // namespace
}  // namespace kz::encode
