// The region helpers on arbitrary rectangles and moves: clamped rectangles lie
// inside the picture, and no copy or move reads or writes outside its buffers
// (the sanitizers watch); a refused copy leaves the destination untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kz/capture/regions.hpp"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::int32_t i32() {
    std::int32_t v = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kz::capture;
  Reader r{data, size};
  const std::uint64_t w = r.u8() % 48 + 1;
  const std::uint64_t h = r.u8() % 48 + 1;
  const std::uint64_t pad = r.u8() % 9;
  const std::uint64_t stride = w * 4 + pad;
  std::vector<RawRect> rects;
  std::vector<RawMove> moves;
  while (r.n > 0) {
    if (r.u8() & 1) {
      // Small values most of the time, so that rectangles meet the picture.
      auto c = [&] { return r.u8() & 0x80 ? r.i32() : static_cast<std::int32_t>(r.u8()) - 16; };
      rects.push_back(RawRect{c(), c(), c(), c()});
    } else {
      auto c = [&] { return r.u8() & 0x80 ? r.i32() : static_cast<std::int32_t>(r.u8()) - 16; };
      moves.push_back(RawMove{c(), c(), RawRect{c(), c(), c(), c()}});
    }
  }
  const auto dirty = clamp_dirty_rects(rects, w, h);
  const auto moved = clamp_move_rects(moves, w, h);
  if (moved.size() != moves.size()) std::abort();
  std::vector<std::uint8_t> source(stride * h, 0x5A);
  std::vector<std::uint8_t> frame(stride * h, 0);
  for (const auto& d : dirty) {
    if (d.left >= d.right || d.top >= d.bottom || d.right > w || d.bottom > h) std::abort();
    if (!copy_dirty_rect(frame, stride, source, stride, d)) std::abort();  // inside: always copied
  }
  std::vector<std::uint8_t> scratch;
  for (const auto& m : moved) {
    if (m.destination.right > w || m.destination.bottom > h) std::abort();
    const auto before = frame;
    if (!apply_move_rect(frame, stride, m.source_x, m.source_y, m.destination, scratch) && frame != before) std::abort();
  }
  // Unclamped rectangles straight into the copy: refused or copied, never outside.
  for (const auto& raw : rects) {
    const Rect unclamped{static_cast<std::uint32_t>(raw.left), static_cast<std::uint32_t>(raw.top),
                         static_cast<std::uint32_t>(raw.right), static_cast<std::uint32_t>(raw.bottom)};
    const auto before = frame;
    if (!copy_dirty_rect(frame, stride, source, stride, unclamped) && frame != before) std::abort();
  }
  (void)changed_area_wants_full_copy(moved, dirty, w, h);
  return 0;
}
