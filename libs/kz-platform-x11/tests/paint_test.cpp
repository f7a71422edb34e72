#include <gtest/gtest.h>

#include <string>

#include "kz/platform/paint.hpp"

namespace kz::platform {
namespace {

int count_not(const Bitmap& b, const Rect& r, Colour background) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (b.pixel(x, y) != background) ++n;
    }
  }
  return n;
}

TEST(Painting, FillsCoverLeftAndTopButNotRightAndBottom) {
  Bitmap b(20, 20);
  b.painter(96).fill_rect({2, 3, 10, 12}, 0x2F5D8A);
  EXPECT_EQ(b.pixel(2, 3), 0x2F5D8Au);
  EXPECT_EQ(b.pixel(9, 11), 0x2F5D8Au);
  EXPECT_EQ(b.pixel(10, 11), 0xFFFFFFu);
  EXPECT_EQ(b.pixel(9, 12), 0xFFFFFFu);
  EXPECT_EQ(b.pixel(1, 3), 0xFFFFFFu);
}

TEST(Painting, RoundedPanelsLeaveTheCornersAndDrawTheBorderInside) {
  Bitmap b(100, 60);
  Painter p = b.painter(96);
  p.rounded_rect({0, 0, 100, 60}, 24, 0xEEF1F5, 0xCFD6DF);
  EXPECT_EQ(b.pixel(0, 0), 0xFFFFFFu) << "corner outside the arc";
  EXPECT_EQ(b.pixel(99, 59), 0xFFFFFFu);
  EXPECT_EQ(b.pixel(50, 30), 0xEEF1F5u) << "inside";
  EXPECT_EQ(b.pixel(50, 0), 0xCFD6DFu) << "border on the top edge";
  EXPECT_EQ(b.pixel(0, 30), 0xCFD6DFu) << "border on the left edge";
  EXPECT_EQ(b.pixel(50, 1), 0xEEF1F5u) << "one pixel wide";

  Bitmap plain(40, 40);
  plain.painter(96).rounded_rect({0, 0, 40, 40}, 10, 0xA33A3A, std::nullopt);
  EXPECT_EQ(plain.pixel(20, 0), 0xA33A3Au) << "without a border the fill reaches the edge";
}

TEST(Painting, TextWithAccentsIsDrawnInsideItsRectangleOnly) {
  Bitmap b(300, 60);
  Painter p = b.painter(96);
  const Rect box{10, 10, 200, 40};
  p.text("Não — SESSÃO EM ANDAMENTO", box, FontSpec{FontFace::Sans, 14, 700}, 0x1C2430);
  EXPECT_GT(count_not(b, box, 0xFFFFFF), 100);
  EXPECT_EQ(count_not(b, {0, 0, 300, 10}, 0xFFFFFF), 0);
  EXPECT_EQ(count_not(b, {200, 0, 300, 60}, 0xFFFFFF), 0) << "clipped on the right";
  EXPECT_EQ(count_not(b, {0, 40, 300, 60}, 0xFFFFFF), 0);
}

TEST(Painting, AlignmentPutsTextAtTheRightPlace) {
  const FontSpec font{FontFace::Sans, 12, 400};
  const Rect box{0, 0, 200, 30};
  Bitmap left(200, 30);
  Bitmap right(200, 30);
  left.painter(96).text("Sim", box, font, 0x000000, {TextAlign::Left, true, true});
  right.painter(96).text("Sim", box, font, 0x000000, {TextAlign::Right, true, true});
  EXPECT_GT(count_not(left, {0, 0, 50, 30}, 0xFFFFFF), 0);
  EXPECT_EQ(count_not(left, {150, 0, 200, 30}, 0xFFFFFF), 0);
  EXPECT_EQ(count_not(right, {0, 0, 150, 30}, 0xFFFFFF), 0);
  EXPECT_GT(count_not(right, {150, 0, 200, 30}, 0xFFFFFF), 0);
}

TEST(Measuring, WrappingGrowsTheHeightAndFontsScale) {
  const FontSpec font{FontFace::Sans, 12, 400};
  const std::string text = "Pedido de acesso remoto a este computador (Nimbrel). Permitir o acesso?";
  Size line = measure_line(font, text);
  Size wide = measure_wrapped(font, text, 10000);
  Size narrow = measure_wrapped(font, text, 120);
  EXPECT_EQ(wide, line);
  EXPECT_GT(narrow.height, 2 * line.height);
  EXPECT_LE(narrow.width, 120);
  Size big = measure_line(FontSpec{FontFace::Sans, 18, 400}, text);
  EXPECT_GT(big.width, line.width * 13 / 10);
  EXPECT_GT(measure_wrapped(font, "", 100).height, 0) << "an empty text measures as a space";
  EXPECT_GT(measure_line(font, "Linha 1\nLinha 2").height, line.height) << "line feeds break";
  // One character that is wider than the width still breaks somewhere.
  EXPECT_GT(measure_wrapped(font, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 30).height, line.height);
}

TEST(Measuring, BrokenUtf8IsShownWithReplacementsNotCutShort) {
  const FontSpec font{FontFace::Sans, 12, 400};
  // "Ana \xff Souza": the stray byte must not end the text there.
  const std::string broken = "Ana \xff Souza";
  Size whole = measure_line(font, broken);
  EXPECT_GT(whole.width, measure_line(font, "Ana ").width + measure_line(font, "Souza").width);
  Bitmap b(200, 30);
  b.painter(96).text(broken, {0, 0, 200, 30}, font, 0x000000);
  EXPECT_GT(count_not(b, {whole.width - 20, 0, whole.width, 30}, 0xFFFFFF), 0) << "the end of the text is drawn";
}

}  // namespace
}  // namespace kz::platform
