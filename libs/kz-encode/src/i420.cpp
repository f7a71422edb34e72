#include "kz/encode/i420.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kz::encode {

// ---------------------------------------------------------------------------
// Workers

BandWorkers::BandWorkers(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void BandWorkers::run_erased(std::size_t bands, void* fn, void (*call)(void*, std::size_t)) {
  if (bands == 0) return;
  std::unique_lock lock(mutex_);
  fn_ = fn;
  call_ = call;
  bands_ = bands;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  lock.unlock();
  start_.notify_all();
  lock.lock();
  done_.wait(lock, [&] { return finished_ == bands_; });
  fn_ = nullptr;
  call_ = nullptr;
}

void BandWorkers::work() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || (generation_ != seen && next_ < bands_); });
    if (stop_) return;
    seen = generation_;
    while (next_ < bands_) {
      const std::size_t band = next_++;
      auto* fn = fn_;
      auto* call = call_;
      lock.unlock();
      call(fn, band);
      lock.lock();
      if (++finished_ == bands_) done_.notify_one();
    }
  }
}

// ---------------------------------------------------------------------------
// Kernels: one pair of source rows into two Y rows and one U and V row.

namespace {

inline std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

struct RowPair {
  const std::uint8_t* s0;
  const std::uint8_t* s1;
  std::uint8_t* y0;
  std::uint8_t* y1;
  std::uint8_t* u;
  std::uint8_t* v;
};

// Columns [from, width) with width even.
void pair_scalar(const RowPair& p, std::size_t from, std::size_t width) {
  for (std::size_t x = from; x < width; x += 2) {
    const std::uint8_t* a = p.s0 + x * 4;
    const std::uint8_t* b = p.s1 + x * 4;
    p.y0[x] = luma(a[2], a[1], a[0]);
    p.y0[x + 1] = luma(a[6], a[5], a[4]);
    p.y1[x] = luma(b[2], b[1], b[0]);
    p.y1[x + 1] = luma(b[6], b[5], b[4]);
    const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    p.u[x / 2] = chroma_u(r, g, bl);
    p.v[x / 2] = chroma_v(r, g, bl);
  }
}

// SSE2: 8 pixels of each row per step.
__attribute__((target("sse2"))) inline __m128i plane_sse2(__m128i a0, __m128i a1, int shift) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a0, shift), mask),
                         _mm_and_si128(_mm_srli_epi32(a1, shift), mask));
}

__attribute__((target("sse2"))) inline __m128i luma_sse2(__m128i r, __m128i g, __m128i b) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  // At most 56228: exact in unsigned 16 bits, so a logical shift.
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Averages of horizontal pairs of the row sums, 4 values in the low lanes.
__attribute__((target("sse2"))) inline __m128i pair_average_sse2(__m128i sum) {
  __m128i t = _mm_add_epi16(sum, _mm_srli_epi32(sum, 16));
  t = _mm_and_si128(t, _mm_set1_epi32(0xFFFF));
  t = _mm_packs_epi32(t, t);
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(2)), 2);
}

__attribute__((target("sse2"))) inline __m128i weigh_sse2(__m128i r, __m128i g, __m128i b, short wr, short wg,
                                                          short wb) {
  // Every partial sum stays within signed 16 bits (|value| <= 28688).
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(wr)), _mm_mullo_epi16(g, _mm_set1_epi16(wg)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(wb)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

__attribute__((target("sse2"))) void pair_sse2(const RowPair& p, std::size_t width) {
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.s0 + x * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.s0 + x * 4 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.s1 + x * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.s1 + x * 4 + 16));
    const __m128i ab = plane_sse2(a0, a1, 0), ag = plane_sse2(a0, a1, 8), ar = plane_sse2(a0, a1, 16);
    const __m128i bb = plane_sse2(b0, b1, 0), bg = plane_sse2(b0, b1, 8), br = plane_sse2(b0, b1, 16);
    const __m128i ya = luma_sse2(ar, ag, ab);
    const __m128i yb = luma_sse2(br, bg, bb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.y0 + x), _mm_packus_epi16(ya, ya));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.y1 + x), _mm_packus_epi16(yb, yb));
    const __m128i r = pair_average_sse2(_mm_add_epi16(ar, br));
    const __m128i g = pair_average_sse2(_mm_add_epi16(ag, bg));
    const __m128i b = pair_average_sse2(_mm_add_epi16(ab, bb));
    const __m128i u = weigh_sse2(r, g, b, -38, -74, 112);
    const __m128i v = weigh_sse2(r, g, b, 112, -94, -18);
    const int u4 = _mm_cvtsi128_si32(_mm_packus_epi16(u, u));
    const int v4 = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(p.u + x / 2, &u4, 4);
    std::memcpy(p.v + x / 2, &v4, 4);
  }
  pair_scalar(p, x, width);
}

// AVX2: 16 pixels of each row per step, in 32-bit lanes of one pixel each:
// the pixel's 16-bit halves are (blue, red) and (green, unused) after a mask
// and a shift, and madd weighs both at once. Few lane shuffles: they all
// compete for one port.
__attribute__((target("avx2"))) inline __m256i blue_red(__m256i px) {
  return _mm256_and_si256(px, _mm256_set1_epi16(0x00FF));
}
__attribute__((target("avx2"))) inline __m256i green_unused(__m256i px) { return _mm256_srli_epi16(px, 8); }

// (low x lo + high x hi) per pixel, as a 32-bit coefficient pair.
constexpr int pair(int lo, int hi) { return static_cast<int>((static_cast<unsigned>(hi) << 16) | (static_cast<unsigned>(lo) & 0xFFFF)); }

__attribute__((target("avx2"))) inline __m256i luma8_avx2(__m256i px) {
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(blue_red(px), _mm256_set1_epi32(pair(25, 66))),
                                     _mm256_madd_epi16(green_unused(px), _mm256_set1_epi32(pair(129, 0))));
  return _mm256_add_epi32(_mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8), _mm256_set1_epi32(16));
}

// The 32-bit groups 0, 4, 1, 5, 2, 6, 3, 7: undoes the per-lane packing.
__attribute__((target("avx2"))) inline __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) inline void luma16_avx2(std::uint8_t* out, __m256i first8, __m256i next8) {
  const __m256i words = _mm256_packs_epi32(luma8_avx2(first8), luma8_avx2(next8));
  const __m256i bytes = in_order(_mm256_packus_epi16(words, words));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// U or V of the four 2 x 2 blocks of 8 pixels over two rows, in the even
// 32-bit lanes (the odd ones hold nothing of use).
__attribute__((target("avx2"))) inline void chroma4_avx2(__m256i top, __m256i bottom, __m256i& u, __m256i& v) {
  __m256i br = _mm256_add_epi16(blue_red(top), blue_red(bottom));
  __m256i ga = _mm256_add_epi16(green_unused(top), green_unused(bottom));
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));  // with the pixel to the right
  ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
  const __m256i two = _mm256_set1_epi16(2);
  br = _mm256_srli_epi16(_mm256_add_epi16(br, two), 2);
  ga = _mm256_srli_epi16(_mm256_add_epi16(ga, two), 2);
  const __m256i half = _mm256_set1_epi32(128);
  u = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair(112, -38))),
                       _mm256_madd_epi16(ga, _mm256_set1_epi32(pair(-74, 0))));
  v = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair(-18, 112))),
                       _mm256_madd_epi16(ga, _mm256_set1_epi32(pair(-94, 0))));
  u = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(u, half), 8), half);
  v = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, half), 8), half);
}

__attribute__((target("avx2"))) void pair_avx2(const RowPair& p, std::size_t width) {
  // Bytes u0 u4 u1 u5 u2 u6 u3 u7 v0 ... into u0 .. u7 v0 .. v7.
  const __m128i unzip = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.s0 + x * 4));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.s0 + x * 4 + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.s1 + x * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.s1 + x * 4 + 32));
    luma16_avx2(p.y0 + x, a0, a1);
    luma16_avx2(p.y1 + x, b0, b1);
    __m256i u0, v0, u1, v1;
    chroma4_avx2(a0, b0, u0, v0);  // blocks 0-3
    chroma4_avx2(a1, b1, u1, v1);  // blocks 4-7
    const __m256i u = _mm256_blend_epi32(u0, _mm256_slli_epi64(u1, 32), 0xAA);  // 0 4 1 5 | 2 6 3 7
    const __m256i v = _mm256_blend_epi32(v0, _mm256_slli_epi64(v1, 32), 0xAA);
    const __m256i words = _mm256_packs_epi32(u, v);
    const __m256i bytes = in_order(_mm256_packus_epi16(words, words));
    const __m128i uv = _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), unzip);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.u + x / 2), uv);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p.v + x / 2), _mm_castsi128_ps(uv));
  }
  pair_scalar(p, x, width);
}

struct Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::uint64_t tw;
};

void direct_band(Kernel kernel, const std::uint8_t* src, std::uint64_t stride, const Planes& out, std::uint64_t first,
                 std::uint64_t last) {
  for (std::uint64_t i = first; i < last; ++i) {
    const RowPair p{src + 2 * i * stride, src + (2 * i + 1) * stride, out.y + 2 * i * out.tw,
                    out.y + (2 * i + 1) * out.tw, out.u + i * (out.tw / 2), out.v + i * (out.tw / 2)};
    switch (kernel) {
      case Kernel::Avx2:
        pair_avx2(p, out.tw);
        break;
      case Kernel::Sse2:
        pair_sse2(p, out.tw);
        break;
      case Kernel::Scalar:
        pair_scalar(p, 0, out.tw);
        break;
    }
  }
}

}  // namespace

Kernel best_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Kernel::Avx2;
  if (__builtin_cpu_supports("sse2")) return Kernel::Sse2;
  return Kernel::Scalar;
}

I420Converter::I420Converter(std::size_t threads, Kernel kernel) : workers_(threads), kernel_(kernel) {}

bool I420Converter::convert(std::span<const std::uint8_t> source, std::uint64_t sw, std::uint64_t sh,
                            std::uint64_t stride, std::uint64_t tw, std::uint64_t th, std::vector<std::uint8_t>& i420) {
  if (tw == 0 || th == 0 || tw % 2 != 0 || th % 2 != 0 || tw > sw || th > sh || stride < 4 * sw ||
      sw > (std::uint64_t{1} << 30) || sh > (std::uint64_t{1} << 30) || stride > (std::uint64_t{1} << 34) ||
      source.size() < 4 * sw + stride * (sh - 1)) {
    return false;
  }
  i420.resize(tw * th * 3 / 2);
  const Planes out{i420.data(), i420.data() + tw * th, i420.data() + tw * th + tw * th / 4, tw};
  const std::uint64_t chroma_rows = th / 2;
  const std::uint64_t t = std::min<std::uint64_t>(workers_.size(), chroma_rows);
  const std::uint64_t band_rows = (chroma_rows + t - 1) / t;
  const std::uint64_t bands = (chroma_rows + band_rows - 1) / band_rows;
  const std::uint8_t* src = source.data();

  if (sw == tw && sh == th) {
    workers_.run(bands, [&](std::size_t band) {
      direct_band(kernel_, src, stride, out, band * band_rows, std::min(chroma_rows, (band + 1) * band_rows));
    });
    return true;
  }

  // Scaled: positions in 1/256 pixel, computed once per call for every column and row.
  auto steps = [](std::vector<Step>& table, std::uint64_t target, std::uint64_t size) {
    table.resize(target);
    for (std::uint64_t d = 0; d < target; ++d) {
      const std::int64_t raw = static_cast<std::int64_t>(((d * 512 + 256) * size) / (2 * target)) - 128;
      const std::uint64_t pos = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
      const std::uint64_t i0 = std::min(pos >> 8, size - 1);
      table[d] = Step{static_cast<std::uint32_t>(i0), static_cast<std::uint32_t>(std::min(i0 + 1, size - 1)),
                      static_cast<std::uint32_t>(pos & 255)};
    }
  };
  steps(xs_, tw, sw);
  steps(ys_, th, sh);
  workers_.run(bands, [&](std::size_t band) {
    const std::uint64_t first = band * band_rows;
    const std::uint64_t last = std::min(chroma_rows, (band + 1) * band_rows);
    for (std::uint64_t i = first; i < last; ++i) {
      for (std::uint64_t j = 0; j < tw / 2; ++j) {
        int sum[3] = {0, 0, 0};
        for (std::uint64_t dy = 0; dy < 2; ++dy) {
          const Step& ys = ys_[2 * i + dy];
          const std::uint8_t* row0 = src + ys.i0 * stride;
          const std::uint8_t* row1 = src + ys.i1 * stride;
          for (std::uint64_t dx = 0; dx < 2; ++dx) {
            const Step& xs = xs_[2 * j + dx];
            int rgb[3];
            for (int c = 0; c < 3; ++c) {
              const std::uint64_t top = row0[xs.i0 * 4 + 2 - c] * (256 - xs.f) + row0[xs.i1 * 4 + 2 - c] * xs.f;
              const std::uint64_t bottom = row1[xs.i0 * 4 + 2 - c] * (256 - xs.f) + row1[xs.i1 * 4 + 2 - c] * xs.f;
              rgb[c] = static_cast<int>((top * (256 - ys.f) + bottom * ys.f + 32768) >> 16);
              sum[c] += rgb[c];
            }
            out.y[(2 * i + dy) * tw + 2 * j + dx] = luma(rgb[0], rgb[1], rgb[2]);
          }
        }
        const int r = (sum[0] + 2) >> 2;
        const int g = (sum[1] + 2) >> 2;
        const int b = (sum[2] + 2) >> 2;
        out.u[i * (tw / 2) + j] = chroma_u(r, g, b);
        out.v[i * (tw / 2) + j] = chroma_v(r, g, b);
      }
    }
  });
  return true;
}

}  // namespace kz::encode
