// Dirty and move rectangles: clamping to the picture and applying them to
// the persistent frame. Every copy stays inside the buffers it is given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kz::capture {

// As the platform reports it: signed, possibly outside the picture.
struct RawRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const RawRect&, const RawRect&) = default;
};
struct RawMove {
  std::int32_t source_x = 0;
  std::int32_t source_y = 0;
  RawRect destination;
};

// Right and bottom exclusive.
struct Rect {
  std::uint64_t left = 0;
  std::uint64_t top = 0;
  std::uint64_t right = 0;
  std::uint64_t bottom = 0;
  std::uint64_t area() const noexcept {
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct MoveRect {
  std::uint64_t source_x = 0;
  std::uint64_t source_y = 0;
  Rect destination;
  friend bool operator==(const MoveRect&, const MoveRect&) = default;
};

// Coordinates into 0..width / 0..height; empty rectangles are dropped.
std::vector<Rect> clamp_dirty_rects(std::span<const RawRect> rects, std::uint64_t width, std::uint64_t height);
void clamp_dirty_rects_into(std::span<const RawRect> rects, std::uint64_t width, std::uint64_t height,
                            std::vector<Rect>& out);
// Destinations clamped (none dropped); source points only raised to 0.
std::vector<MoveRect> clamp_move_rects(std::span<const RawMove> moves, std::uint64_t width, std::uint64_t height);
void clamp_move_rects_into(std::span<const RawMove> moves, std::uint64_t width, std::uint64_t height,
                           std::vector<MoveRect>& out);

// True when the changed area (move destinations plus dirty rectangles) is
// more than half the picture: then one whole copy is cheaper.
bool changed_area_wants_full_copy(std::span<const MoveRect> moves, std::span<const Rect> dirty,
                                  std::uint64_t width, std::uint64_t height);

// Copies the rectangle's rows from source to the same place in destination.
// False, and nothing copied, when the rectangle would fall outside either.
bool copy_dirty_rect(std::span<std::uint8_t> destination, std::uint64_t destination_stride,
                     std::span<const std::uint8_t> source, std::uint64_t source_stride, const Rect& rect);

// Moves the block at (source_x, source_y) to destination inside one frame;
// all source rows are read (into scratch) before any is written, so
// overlapping blocks move correctly. False, and nothing moved, when either
// block would fall outside the frame.
bool apply_move_rect(std::span<std::uint8_t> frame, std::uint64_t stride, std::uint64_t source_x,
                     std::uint64_t source_y, const Rect& destination, std::vector<std::uint8_t>& scratch);

}  // namespace kz::capture
