// BGRA -> I420 with fixed-point BT.601 limited-range arithmetic:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 for every pixel,
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128,
//   V = ((112 R - 94 G - 18 B + 128) >> 8) + 128 from each 2 x 2 block's
//   averages ((a + b + c + d + 2) >> 2).
// Same size: the direct path (AVX-512, AVX2, SSE2 or scalar, chosen at run
// time, all bit-exact). Smaller target: bilinear in 1/256 pixel steps, then the same
// formulas. The rows are split into bands converted by workers that live as
// long as the converter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kz::encode {

enum class Kernel { Scalar, Sse2, Avx2, Avx512 };  // Avx512: with BW and VBMI
// The fastest kernel this processor runs.
Kernel best_kernel();

// Persistent band workers: run(n, fn) calls fn(0) .. fn(n - 1) on the
// workers and returns when all have finished. The calling thread is one of
// them (threads - 1 are started), so one worker hands nothing over.
class BandWorkers {
 public:
  explicit BandWorkers(std::size_t threads);
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  std::size_t size() const noexcept { return threads_.size() + 1; }
  template <typename F>
  void run(std::size_t bands, F&& fn) {
    run_erased(bands, &fn, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); });
  }

 private:
  void run_erased(std::size_t bands, void* fn, void (*call)(void*, std::size_t));
  void work();
  void take_bands(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  std::size_t bands_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  void* fn_ = nullptr;
  void (*call_)(void*, std::size_t) = nullptr;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class I420Converter {
 public:
  // threads: band workers (0 counts as 1).
  explicit I420Converter(std::size_t threads, Kernel kernel = best_kernel());

  // source: rows source_stride bytes apart. The target is even, non-zero and
  // not larger than the source, and source holds 4 x width + stride x
  // (height - 1) bytes; otherwise nothing is converted and false returned.
  // i420 is resized to tw x th x 3 / 2 (Y, then U, then V).
  [[nodiscard]] bool convert(std::span<const std::uint8_t> source, std::uint64_t source_width,
                             std::uint64_t source_height, std::uint64_t source_stride, std::uint64_t target_width,
                             std::uint64_t target_height, std::vector<std::uint8_t>& i420);

  Kernel kernel() const noexcept { return kernel_; }
  std::size_t threads() const noexcept { return workers_.size(); }

 private:
  struct Step {
    std::uint32_t i0, i1, f;
  };
  BandWorkers workers_;
  Kernel kernel_;
  std::vector<Step> xs_;
  std::vector<Step> ys_;
};

}  // namespace kz::encode
