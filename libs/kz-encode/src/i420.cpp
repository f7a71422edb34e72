#include "kz/encode/i420.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kz::encode {

// ---------------------------------------------------------------------------
// Workers

BandWorkers::BandWorkers(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) threads_.emplace_back([this] { work(); });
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
  if (bands == 1 || threads_.empty()) {
    for (std::size_t band = 0; band < bands; ++band) call(fn, band);
    return;
  }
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
  take_bands(lock);
  done_.wait(lock, [&] { return finished_ == bands_; });
  fn_ = nullptr;
  call_ = nullptr;
}

// With the lock held: runs bands until none is left to start.
void BandWorkers::take_bands(std::unique_lock<std::mutex>& lock) {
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

void BandWorkers::work() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || (generation_ != seen && next_ < bands_); });
    if (stop_) return;
    seen = generation_;
    take_bands(lock);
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

// AVX2: 32 pixels of each of the two rows per step, every weighing done by
// maddubs on bytes. Luma: the pixel XOR 0x80 is the signed operand and the
// weights (25, 129, 66, 0) the unsigned one, so 129 fits; each pair sum stays
// within 16 bits (|25 (b - 128) + 129 (g - 128)| <= 19712), and the 128 x 220
// taken off comes back in the rounding constant. Chroma: the bytes of each
// 2 x 2 block are brought side by side, summed by maddubs with ones, rounded
// ((s + 2) >> 2, as a rounding multiply by 2^13), and weighed as bytes again.
__attribute__((target("avx2"))) inline __m256i luma16_avx2(__m256i a, __m256i b) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i weights = _mm256_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0
  const __m256i sum = _mm256_hadd_epi16(_mm256_maddubs_epi16(weights, _mm256_xor_si256(a, flip)),
                                        _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, flip)));
  // ((sum + 128 x 220 + 128) >> 8) + 16, the last as 16 << 8; the sum is below 2^16.
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(28160 + 128 + 4096)), 8);
}

__attribute__((target("avx2"))) inline void luma32_avx2(std::uint8_t* out, __m256i p0, __m256i p1, __m256i p2,
                                                        __m256i p3) {
  // hadd and pack leave groups of four pixels in the order 0 2 4 6 | 1 3 5 7.
  const __m256i bytes = _mm256_packus_epi16(luma16_avx2(p0, p1), luma16_avx2(p2, p3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// The rounded averages of the four 2 x 2 blocks of 8 pixels over two rows,
// as words (blue, green, red, fourth) per block.
__attribute__((target("avx2"))) inline __m256i block_average_avx2(__m256i top, __m256i bottom) {
  const __m256i side_by_side = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                                0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, side_by_side), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, side_by_side), ones));
  return _mm256_mulhrs_epi16(sum, _mm256_set1_epi16(1 << 13));  // (sum x 2^13 + 2^14) >> 15
}

__attribute__((target("avx2"))) void pair_avx2(const RowPair& p, std::size_t width) {
  if (width < 32) {
    pair_sse2(p, width);
    return;
  }
  // Local copies: the stores below could alias p's members otherwise.
  const std::uint8_t* s0 = p.s0;
  const std::uint8_t* s1 = p.s1;
  std::uint8_t* y0 = p.y0;
  std::uint8_t* y1 = p.y1;
  std::uint8_t* u = p.u;
  std::uint8_t* v = p.v;
  const __m256i u_weights = _mm256_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m256i v_weights = _mm256_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  // ((sum + 128) >> 8) + 128 as one add and a logical shift: the sum is within +-28560.
  const __m256i chroma_round = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
  for (std::size_t x = 0;;) {
    const auto* a = reinterpret_cast<const __m256i*>(s0 + x * 4);
    const auto* b = reinterpret_cast<const __m256i*>(s1 + x * 4);
    const __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1);
    const __m256i a2 = _mm256_loadu_si256(a + 2), a3 = _mm256_loadu_si256(a + 3);
    const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1);
    const __m256i b2 = _mm256_loadu_si256(b + 2), b3 = _mm256_loadu_si256(b + 3);
    luma32_avx2(y0 + x, a0, a1, a2, a3);
    luma32_avx2(y1 + x, b0, b1, b2, b3);
    // Blocks as bytes: lane 0 holds 0 1 4 5 8 9 12 13, lane 1 the others.
    const __m256i first = _mm256_packus_epi16(block_average_avx2(a0, b0), block_average_avx2(a1, b1));
    const __m256i second = _mm256_packus_epi16(block_average_avx2(a2, b2), block_average_avx2(a3, b3));
    const __m256i us = _mm256_hadd_epi16(_mm256_maddubs_epi16(first, u_weights), _mm256_maddubs_epi16(second, u_weights));
    const __m256i vs = _mm256_hadd_epi16(_mm256_maddubs_epi16(first, v_weights), _mm256_maddubs_epi16(second, v_weights));
    const __m256i uv = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(us, chroma_round), 8),
                                           _mm256_srli_epi16(_mm256_add_epi16(vs, chroma_round), 8));
    // Each lane holds pairs of blocks, alternating between the lanes.
    const __m128i lo = _mm256_castsi256_si128(uv);
    const __m128i hi = _mm256_extracti128_si256(uv, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lo, hi));
    if (x + 32 == width) break;
    // The last step may overlap the one before: it writes the same values again.
    x = x + 64 <= width ? x + 32 : width - 32;
  }
}

// AVX-512 (BW and VBMI): the AVX2 step at twice the width, 64 pixels of each
// row. Without a 512-bit hadd, madd with ones sums the pairs; one byte
// permute (VBMI) puts the blocks' U and V in order.
constexpr auto kLumaOrder = [] {
  std::array<std::uint32_t, 16> order{};
  for (std::uint32_t j = 0; j < 16; ++j) order[j] = 4 * (j % 4) + j / 4;
  return order;
}();
constexpr auto kChromaOrder = [] {
  // After the packs, lane k holds U of blocks 2k, 2k + 1, 8 + 2k, 9 + 2k, 16 + 2k, ...
  // then V of the same blocks.
  std::array<std::uint8_t, 64> order{};
  for (std::uint32_t j = 0; j < 64; ++j) {
    const std::uint32_t block = j % 32;
    const std::uint32_t lane = (block % 8) / 2;
    const std::uint32_t at = 2 * (block / 8) + block % 2;
    order[j] = static_cast<std::uint8_t>(16 * lane + at + (j >= 32 ? 8 : 0));
  }
  return order;
}();

#define KZ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

KZ_AVX512 inline __m512i luma_words_avx512(__m512i a, __m512i b) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i weights = _mm512_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i sum =
      _mm512_packs_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(weights, _mm512_xor_si512(a, flip)), ones),
                         _mm512_madd_epi16(_mm512_maddubs_epi16(weights, _mm512_xor_si512(b, flip)), ones));
  return _mm512_srli_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(28160 + 128 + 4096)), 8);
}

KZ_AVX512 inline void luma64_avx512(std::uint8_t* out, __m512i p0, __m512i p1, __m512i p2, __m512i p3) {
  const __m512i bytes = _mm512_packus_epi16(luma_words_avx512(p0, p1), luma_words_avx512(p2, p3));
  _mm512_storeu_si512(out, _mm512_permutexvar_epi32(_mm512_loadu_si512(kLumaOrder.data()), bytes));
}

KZ_AVX512 inline __m512i block_average_avx512(__m512i top, __m512i bottom) {
  const __m512i side_by_side =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sum = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(top, side_by_side), ones),
                                       _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, side_by_side), ones));
  return _mm512_mulhrs_epi16(sum, _mm512_set1_epi16(1 << 13));
}

KZ_AVX512 inline __m512i chroma_words_avx512(__m512i first, __m512i second, __m512i weights) {
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i sum = _mm512_packs_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(first, weights), ones),
                                         _mm512_madd_epi16(_mm512_maddubs_epi16(second, weights), ones));
  return _mm512_srli_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(static_cast<short>(128 + (128 << 8)))), 8);
}

KZ_AVX512 void pair_avx512(const RowPair& p, std::size_t width) {
  if (width < 64) {
    pair_avx2(p, width);
    return;
  }
  const std::uint8_t* s0 = p.s0;
  const std::uint8_t* s1 = p.s1;
  std::uint8_t* y0 = p.y0;
  std::uint8_t* y1 = p.y1;
  std::uint8_t* u = p.u;
  std::uint8_t* v = p.v;
  const __m512i u_weights = _mm512_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m512i v_weights = _mm512_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  const __m512i chroma_order = _mm512_loadu_si512(kChromaOrder.data());
  for (std::size_t x = 0;;) {
    const std::uint8_t* a = s0 + x * 4;
    const std::uint8_t* b = s1 + x * 4;
    const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 64);
    const __m512i a2 = _mm512_loadu_si512(a + 128), a3 = _mm512_loadu_si512(a + 192);
    const __m512i b0 = _mm512_loadu_si512(b), b1 = _mm512_loadu_si512(b + 64);
    const __m512i b2 = _mm512_loadu_si512(b + 128), b3 = _mm512_loadu_si512(b + 192);
    luma64_avx512(y0 + x, a0, a1, a2, a3);
    luma64_avx512(y1 + x, b0, b1, b2, b3);
    const __m512i first = _mm512_packus_epi16(block_average_avx512(a0, b0), block_average_avx512(a1, b1));
    const __m512i second = _mm512_packus_epi16(block_average_avx512(a2, b2), block_average_avx512(a3, b3));
    const __m512i uv = _mm512_permutexvar_epi8(
        chroma_order, _mm512_packus_epi16(chroma_words_avx512(first, second, u_weights),
                                          chroma_words_avx512(first, second, v_weights)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
    if (x + 64 == width) break;
    x = x + 128 <= width ? x + 64 : width - 64;
  }
}

#undef KZ_AVX512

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
      case Kernel::Avx512:
        pair_avx512(p, out.tw);
        break;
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
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) return Kernel::Avx512;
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
