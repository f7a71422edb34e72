#include <gtest/gtest.h>

#include "kz/platform/dpi.hpp"
#include "kz/platform/geometry.hpp"
#include "kz/platform/paint.hpp"

namespace kz::platform {
namespace {

TEST(XftDpi, ReadsTheEntryOrRefusesIt) {
  struct Case {
    const char* resources;
    std::optional<int> dpi;
  };
  const Case cases[] = {
      {"Xft.dpi:\t144\n", 144},
      {"Xcursor.size: 24\nXft.dpi: 120\nXft.antialias: 1\n", 120},
      {"Xft.dpi:\t96", 96},                 // last line without a line feed
      {"Xft.dpi: 143.6\n", 144},            // rounded
      {"Xft.dpi: 96\nXft.dpi: 192\n", 192}, // a later entry wins, as after xrdb -merge
      {"Xft*dpi: 110\n", 110},
      {"Xft.dpi:\t144\r\n", 144},
      {"", std::nullopt},
      {"Xft.antialias: 1\n", std::nullopt},
      {"Xft.dpi: lots\n", std::nullopt},
      {"Xft.dpi: 144dpi\n", std::nullopt},
      {"Xft.dpi: 0\n", std::nullopt},
      {"Xft.dpi: 5000\n", std::nullopt},
      {"Xft.dpi: -96\n", std::nullopt},
      {"Xft.dpix: 144\n", std::nullopt},
      {"Xft.dpi 144\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_EQ(parse_xft_dpi(c.resources), c.dpi);
  }
}

TEST(Scaling, LengthsAndFontSizesFollowTheDpiWithIntegerDivision) {
  struct Case {
    int n;
    int dpi;
    int want;
  };
  const Case lengths[] = {{24, 144, 36}, {46, 144, 69}, {14, 120, 17}, {24, 96, 24},
                          {464, 144, 696}, {7, 0, 7}, {1, 144, 1}, {-24, 144, -36}};
  for (const auto& c : lengths) {
    SCOPED_TRACE(testing::Message() << c.n << " px at " << c.dpi);
    EXPECT_EQ(scale_px(c.n, c.dpi), c.want);
  }
  // Windows font heights: 11 pt at 96 DPI is 14 pixels, 9 pt is 12.
  EXPECT_EQ(font_em_px(110, 96), 14);
  EXPECT_EQ(font_em_px(90, 96), 12);
  EXPECT_EQ(font_em_px(90, 144), 18);
  EXPECT_EQ(font_em_px(95, 120), 15);
}

TEST(Rects, ContainmentAndIntersectionUseExclusiveRightAndBottom) {
  Rect r{10, 20, 30, 40};
  EXPECT_TRUE(r.contains(10, 20));
  EXPECT_TRUE(r.contains(29, 39));
  EXPECT_FALSE(r.contains(30, 39));
  EXPECT_FALSE(r.contains(29, 40));
  EXPECT_EQ(intersect(r, Rect{25, 0, 100, 25}), (Rect{25, 20, 30, 25}));
  EXPECT_TRUE(intersect(r, Rect{30, 20, 40, 40}).empty());
}

TEST(Fonts, WindowsFacesMapToThePinnedOnes) {
  EXPECT_EQ(face_for("Segoe UI"), FontFace::Sans);
  EXPECT_EQ(face_for("Consolas"), FontFace::Mono);
  EXPECT_EQ(face_for("Something Else"), FontFace::Sans);
}

}  // namespace
}  // namespace kz::platform
