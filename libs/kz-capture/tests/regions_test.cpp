#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "kz/capture/regions.hpp"

namespace kz::capture {
namespace {

TEST(Regions, DirtyRectsClampedAndEmptyOnesDropped) {
  const RawRect in[] = {
      {10, 10, 20, 20},        // inside
      {-5, -5, 10, 10},        // partly outside, top left
      {90, 40, 150, 70},       // partly outside, right and bottom
      {120, 10, 130, 20},      // wholly right of the picture
      {10, -20, 20, -1},       // wholly above
      {30, 30, 30, 40},        // empty
      {-100, -100, 500, 500},  // covers everything
  };
  const std::vector<Rect> want = {{10, 10, 20, 20}, {0, 0, 10, 10}, {90, 40, 100, 50}, {0, 0, 100, 50}};
  EXPECT_EQ(clamp_dirty_rects(in, 100, 50), want);
}

TEST(Regions, MovesClampedNeverDropped) {
  const RawMove in[] = {{-3, 4, {-10, 0, 5, 5}}, {200, 300, {150, 60, 170, 80}}};
  const std::vector<MoveRect> want = {{0, 4, {0, 0, 5, 5}}, {200, 300, {100, 50, 100, 50}}};
  EXPECT_EQ(clamp_move_rects(in, 100, 50), want);
}

TEST(Regions, MoreThanHalfChangedMeansFullCopy) {
  // 100 x 50 = 5000 pixels; 2500 is exactly half.
  struct Case {
    std::vector<MoveRect> moves;
    std::vector<Rect> dirty;
    bool full;
  };
  const Case cases[] = {
      {{}, {{0, 0, 100, 25}}, false},
      {{}, {{0, 0, 100, 25}, {0, 25, 1, 26}}, true},
      {{{0, 0, {0, 0, 50, 25}}}, {{50, 0, 100, 25}}, false},
      {{{0, 0, {0, 0, 50, 25}}}, {{50, 0, 100, 25}, {99, 49, 100, 50}}, true},
      {{}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_area_wants_full_copy(c.moves, c.dirty, 100, 50), c.full);
}

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(Regions, CopyDirtyRectCopiesOnlyItsRowsWithEachStride) {
  // source 4 x 3 pixels stride 16; destination stride 20 (padded rows).
  auto source = numbered(16 * 3);
  std::vector<std::uint8_t> dest(20 * 3, 0);
  ASSERT_TRUE(copy_dirty_rect(dest, 20, source, 16, Rect{1, 1, 3, 3}));
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      const bool inside = y >= 1 && x >= 4 && x < 12;
      EXPECT_EQ(dest[y * 20 + x], inside ? source[y * 16 + x] : 0) << y << "," << x;
    }
  }
  EXPECT_TRUE(copy_dirty_rect(dest, 20, source, 16, Rect{2, 2, 2, 3}));  // empty: nothing, fine
}

TEST(Regions, CopiesOutsideTheBuffersAreRefused) {
  auto source = numbered(16 * 3);
  std::vector<std::uint8_t> dest(16 * 3, 0);
  const Rect outside[] = {{3, 0, 5, 1}, {0, 2, 1, 4}, {0, 0, 1ULL << 62, 1}, {0, 1ULL << 62, 1, (1ULL << 62) + 1}};
  for (const auto& r : outside) {
    EXPECT_FALSE(copy_dirty_rect(dest, 16, source, 16, r));
  }
  std::vector<std::uint8_t> small(16 * 2, 0);
  EXPECT_FALSE(copy_dirty_rect(small, 16, source, 16, Rect{0, 2, 1, 3}));
  EXPECT_EQ(dest, std::vector<std::uint8_t>(16 * 3, 0));
  std::vector<std::uint8_t> scratch;
  auto frame = numbered(16 * 3);
  const auto before = frame;
  EXPECT_FALSE(apply_move_rect(frame, 16, 3, 0, Rect{0, 0, 2, 1}, scratch));  // source runs off the row
  EXPECT_FALSE(apply_move_rect(frame, 16, 0, 2, Rect{0, 0, 1, 2}, scratch));  // source runs off the bottom
  EXPECT_FALSE(apply_move_rect(frame, 16, 0, 0, Rect{3, 2, 5, 3}, scratch));  // destination off the row
  EXPECT_EQ(frame, before);
}

// A frame whose pixel (x, y) holds the 32-bit value y * 100 + x.
std::vector<std::uint8_t> coordinate_frame(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> f(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const auto v = static_cast<std::uint32_t>(y * 100 + x);
      std::memcpy(f.data() + (y * w + x) * 4, &v, 4);
    }
  }
  return f;
}
std::uint32_t pixel(const std::vector<std::uint8_t>& f, std::uint64_t w, std::uint64_t x, std::uint64_t y) {
  std::uint32_t v = 0;
  std::memcpy(&v, f.data() + (y * w + x) * 4, 4);
  return v;
}

TEST(Regions, OverlappingMovesReadBeforeTheyWrite) {
  struct Case {
    std::uint64_t sx, sy;
    Rect dest;
  };
  // Down-right, up-left and sideways by one: each overlaps its own source.
  const Case cases[] = {{1, 1, {2, 2, 6, 6}}, {2, 2, {1, 1, 5, 5}}, {0, 3, {1, 3, 7, 4}}};
  for (const auto& c : cases) {
    auto frame = coordinate_frame(8, 8);
    const auto original = frame;
    std::vector<std::uint8_t> scratch;
    ASSERT_TRUE(apply_move_rect(frame, 32, c.sx, c.sy, c.dest, scratch));
    for (std::uint64_t y = 0; y < 8; ++y) {
      for (std::uint64_t x = 0; x < 8; ++x) {
        const bool in = x >= c.dest.left && x < c.dest.right && y >= c.dest.top && y < c.dest.bottom;
        const auto want = in ? pixel(original, 8, c.sx + x - c.dest.left, c.sy + y - c.dest.top) : pixel(original, 8, x, y);
        ASSERT_EQ(pixel(frame, 8, x, y), want) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace kz::capture
