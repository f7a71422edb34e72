#include "kz/capture/regions.hpp"

#include <algorithm>
#include <cstring>

namespace kz::capture {

namespace {

std::uint64_t clamp_coordinate(std::int32_t v, std::uint64_t limit) {
  if (v < 0) return 0;
  return std::min(static_cast<std::uint64_t>(v), limit);
}

Rect clamp_rect(const RawRect& r, std::uint64_t width, std::uint64_t height) {
  return Rect{clamp_coordinate(r.left, width), clamp_coordinate(r.top, height), clamp_coordinate(r.right, width),
              clamp_coordinate(r.bottom, height)};
}

// A block of w pixels by h rows at pixel (x, y) lies inside a buffer of size
// bytes whose rows are stride bytes apart (and inside one row).
bool block_fits(std::uint64_t size, std::uint64_t stride, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                std::uint64_t h) {
  std::uint64_t end_x = 0;
  std::uint64_t end_bytes = 0;
  if (__builtin_add_overflow(x, w, &end_x) || __builtin_mul_overflow(end_x, 4, &end_bytes) || end_bytes > stride) {
    return false;
  }
  std::uint64_t last_row = 0;
  std::uint64_t offset = 0;
  if (__builtin_add_overflow(y, h - 1, &last_row) || __builtin_mul_overflow(last_row, stride, &offset) ||
      __builtin_add_overflow(offset, end_bytes, &offset)) {
    return false;
  }
  return offset <= size;
}

}  // namespace

void clamp_dirty_rects_into(std::span<const RawRect> rects, std::uint64_t width, std::uint64_t height,
                            std::vector<Rect>& out) {
  out.clear();
  for (const auto& r : rects) {
    Rect c = clamp_rect(r, width, height);
    if (c.left >= c.right || c.top >= c.bottom) continue;
    out.push_back(c);
  }
}

std::vector<Rect> clamp_dirty_rects(std::span<const RawRect> rects, std::uint64_t width, std::uint64_t height) {
  std::vector<Rect> out;
  clamp_dirty_rects_into(rects, width, height, out);
  return out;
}

void clamp_move_rects_into(std::span<const RawMove> moves, std::uint64_t width, std::uint64_t height,
                           std::vector<MoveRect>& out) {
  out.clear();
  for (const auto& m : moves) {
    out.push_back(MoveRect{m.source_x < 0 ? 0 : static_cast<std::uint64_t>(m.source_x),
                           m.source_y < 0 ? 0 : static_cast<std::uint64_t>(m.source_y),
                           clamp_rect(m.destination, width, height)});
  }
}

std::vector<MoveRect> clamp_move_rects(std::span<const RawMove> moves, std::uint64_t width, std::uint64_t height) {
  std::vector<MoveRect> out;
  clamp_move_rects_into(moves, width, height, out);
  return out;
}

bool changed_area_wants_full_copy(std::span<const MoveRect> moves, std::span<const Rect> dirty, std::uint64_t width,
                                  std::uint64_t height) {
  // Compared doubled so that exactly half stays partial without a fraction.
  __extension__ using Wide = unsigned __int128;  // sums of areas cannot overflow
  Wide changed = 0;
  for (const auto& m : moves) changed += m.destination.area();
  for (const auto& r : dirty) changed += r.area();
  return 2 * changed > static_cast<Wide>(width) * height;
}

bool copy_dirty_rect(std::span<std::uint8_t> destination, std::uint64_t destination_stride,
                     std::span<const std::uint8_t> source, std::uint64_t source_stride, const Rect& rect) {
  if (rect.right <= rect.left || rect.bottom <= rect.top) return true;
  std::uint64_t h = rect.bottom - rect.top;
  if (!block_fits(destination.size(), destination_stride, rect.left, rect.top, rect.right - rect.left, h) ||
      !block_fits(source.size(), source_stride, rect.left, rect.top, rect.right - rect.left, h)) {
    return false;
  }
  std::uint64_t w = (rect.right - rect.left) * 4;
  std::uint64_t x = rect.left * 4;
  for (std::uint64_t y = rect.top; y < rect.bottom; ++y) {
    std::memcpy(destination.data() + y * destination_stride + x, source.data() + y * source_stride + x, w);
  }
  return true;
}

bool apply_move_rect(std::span<std::uint8_t> frame, std::uint64_t stride, std::uint64_t source_x,
                     std::uint64_t source_y, const Rect& destination, std::vector<std::uint8_t>& scratch) {
  if (destination.right <= destination.left || destination.bottom <= destination.top) return true;
  std::uint64_t pixels = destination.right - destination.left;
  std::uint64_t h = destination.bottom - destination.top;
  if (!block_fits(frame.size(), stride, source_x, source_y, pixels, h) ||
      !block_fits(frame.size(), stride, destination.left, destination.top, pixels, h)) {
    return false;
  }
  std::uint64_t w = pixels * 4;
  scratch.clear();
  scratch.resize(w * h);
  for (std::uint64_t row = 0; row < h; ++row) {
    std::memcpy(scratch.data() + row * w, frame.data() + (source_y + row) * stride + source_x * 4, w);
  }
  for (std::uint64_t row = 0; row < h; ++row) {
    std::memcpy(frame.data() + (destination.top + row) * stride + destination.left * 4, scratch.data() + row * w, w);
  }
  return true;
}

}  // namespace kz::capture
