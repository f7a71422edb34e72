// BGRA -> I420 at 1080p and 4K: ours (with its band workers, and on one
// worker) beside libyuv's ARGBToI420 on the same picture. libyuv's result
// differs in its rounding; it is only the yardstick for speed.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "kz/encode/i420.hpp"

namespace {

// On a shared machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<std::uint8_t> picture(int w, int h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  return p;
}

void BM_Ours(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::size_t threads = state.range(2) == 0 ? std::max(1U, std::thread::hardware_concurrency())
                                                  : static_cast<std::size_t>(state.range(2));
  const auto src = picture(w, h);
  kz::encode::I420Converter converter(threads);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!converter.convert(src, w, h, static_cast<std::uint64_t>(w) * 4, w, h, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = static_cast<double>(threads);
}
// 0 threads: one per logical processor, as the encoder runs it.
BENCHMARK(BM_Ours)->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({3840, 2160, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", fastest);

// The AVX2 kernel alone, on one worker, where a wider one is chosen.
void BM_OursAvx2(benchmark::State& state) {
  if (kz::encode::best_kernel() == kz::encode::Kernel::Sse2 || kz::encode::best_kernel() == kz::encode::Kernel::Scalar) {
    state.SkipWithError("no AVX2");
    return;
  }
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto src = picture(w, h);
  kz::encode::I420Converter converter(1, kz::encode::Kernel::Avx2);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!converter.convert(src, w, h, static_cast<std::uint64_t>(w) * 4, w, h, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursAvx2)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", fastest);

void BM_OursScaled(benchmark::State& state) {
  const auto src = picture(1367, 768);
  kz::encode::I420Converter converter(std::max(1U, std::thread::hardware_concurrency()));
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!converter.convert(src, 1367, 768, 1367 * 4, 1366, 768, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursScaled)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", fastest);

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto src = picture(w, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvARGBToI420)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", fastest);

}  // namespace
