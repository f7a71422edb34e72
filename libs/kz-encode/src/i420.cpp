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

// AVX2: 16 pixels of each row per step. Each row's channels come out as
// 16-bit lanes in the order 0-3, 8-11 | 4-7, 12-15 (two in-lane shuffles and
// an unpack); the stores put the pixels back in order.
struct Channels {
  __m256i b, g, r;
};

__attribute__((target("avx2"))) inline Channels channels_avx2(const std::uint8_t* px) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 32));
  // Per 128-bit lane of 4 pixels: blue then green as 16-bit values; red.
  const __m256i bg = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1,  //
                                      0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1);
  const __m256i rr = _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                      2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i abg = _mm256_shuffle_epi8(a, bg);
  const __m256i cbg = _mm256_shuffle_epi8(c, bg);
  return Channels{_mm256_unpacklo_epi64(abg, cbg), _mm256_unpackhi_epi64(abg, cbg),
                  _mm256_unpacklo_epi64(_mm256_shuffle_epi8(a, rr), _mm256_shuffle_epi8(c, rr))};
}

__attribute__((target("avx2"))) inline __m256i luma_avx2(__m256i r, __m256i g, __m256i b) {
  __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)),
                               _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(25)), _mm256_set1_epi16(128)));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

// The 32-bit groups 0, 4, 1, 5 (then the same again): pixel order restored.
__attribute__((target("avx2"))) inline __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) inline void store_luma_avx2(std::uint8_t* out, __m256i y) {
  // packus per lane: [y0-3 y8-11 ..| y4-7 y12-15 ..] as bytes, then in order.
  const __m256i packed = in_order(_mm256_packus_epi16(y, y));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// 8 averages of horizontal pairs, in order, as 16-bit values in 128 bits.
__attribute__((target("avx2"))) inline __m128i pair_average_avx2(__m256i sum) {
  const __m256i h = in_order(_mm256_hadd_epi16(sum, sum));
  const __m128i t = _mm256_castsi256_si128(h);
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(2)), 2);
}

__attribute__((target("avx2"))) void pair_avx2(const RowPair& p, std::size_t width) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const Channels a = channels_avx2(p.s0 + x * 4);
    const Channels b = channels_avx2(p.s1 + x * 4);
    store_luma_avx2(p.y0 + x, luma_avx2(a.r, a.g, a.b));
    store_luma_avx2(p.y1 + x, luma_avx2(b.r, b.g, b.b));
    const __m128i r = pair_average_avx2(_mm256_add_epi16(a.r, b.r));
    const __m128i g = pair_average_avx2(_mm256_add_epi16(a.g, b.g));
    const __m128i bl = pair_average_avx2(_mm256_add_epi16(a.b, b.b));
    const __m128i u = weigh_sse2(r, g, bl, -38, -74, 112);
    const __m128i v = weigh_sse2(r, g, bl, 112, -94, -18);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.u + x / 2), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.v + x / 2), _mm_packus_epi16(v, v));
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
