// Every card's picture against its committed reference, with a small
// tolerance for the font rasteriser: a painting regression fails here.
// After a deliberate change: scripts/screenshots --update-references.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>

#include "kz/gui/gallery.hpp"
#include "kz/platform/paint.hpp"

namespace kz::gui {
namespace {

namespace fs = std::filesystem;

struct Difference {
  bool same_size = false;
  long pixels = 0;      // pixels off by more than the tolerance in a channel
  int largest = 0;      // the largest channel difference
};

Difference compare(const kz::platform::Bitmap& bmp, const fs::path& png) {
  Difference d;
  cairo_surface_t* ref = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(ref) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(ref);
    return d;
  }
  const int w = cairo_image_surface_get_width(ref);
  const int h = cairo_image_surface_get_height(ref);
  d.same_size = w == bmp.width() && h == bmp.height();
  if (d.same_size) {
    cairo_surface_flush(ref);
    const auto* data = cairo_image_surface_get_data(ref);
    const int stride = cairo_image_surface_get_stride(ref);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < w; ++x) {
        std::uint32_t want = row[x] & 0xFFFFFF;
        std::uint32_t got = bmp.pixel(x, y);
        int worst = 0;
        for (int shift : {0, 8, 16}) {
          int a = static_cast<int>((want >> shift) & 0xFF);
          int b = static_cast<int>((got >> shift) & 0xFF);
          worst = std::max(worst, std::abs(a - b));
        }
        d.largest = std::max(d.largest, worst);
        if (worst > 48) ++d.pixels;
      }
    }
  }
  cairo_surface_destroy(ref);
  return d;
}

TEST(CardPictures, MatchTheirReferences) {
  const fs::path dir = fs::path(KZ_FIXTURES) / "shots";
  int compared = 0;
  for (const auto& scene : gallery_scenes()) {
    if (!scene.pictured) continue;
    for (auto lang : kGalleryLanguages) {
      for (int dpi : kGalleryDpis) {
        auto name = scene.name + "-" + std::string(language_code(lang)) + "-" + std::to_string(dpi) + ".png";
        SCOPED_TRACE(name);
        Page page = gallery_page(scene, lang, dpi);
        kz::platform::Bitmap bmp(kz::platform::scale_px(scene.indicator ? kIndicatorWidth : kMainWidth, dpi),
                                 page.height);
        auto painter = bmp.painter(dpi);
        render_page(painter, page, page.focus);
        auto d = compare(bmp, dir / name);
        ASSERT_TRUE(d.same_size) << "missing or of another size: " << (dir / name);
        // Glyph edges may move by a shade between rasteriser versions; shapes,
        // colours and text placement may not. 0.3% of the pixels at most.
        const long allowed = static_cast<long>(bmp.width()) * bmp.height() * 3 / 1000;
        EXPECT_LE(d.pixels, allowed) << "largest channel difference " << d.largest;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 36);  // six cards, three languages, two DPIs
}

// The reference check itself sees a changed button colour.
TEST(CardPictures, ComparisonSeesAChangedColour) {
  const fs::path dir = fs::path(KZ_FIXTURES) / "shots";
  BridgeSnapshot s;
  for (const auto& scene : gallery_scenes()) {
    if (scene.name == "consent") s = scene.snapshot;
  }
  Page page = consent_card(s, UiLanguage::Portuguese, 96, true);
  page.buttons[0].kind = ButtonKind::Danger;
  kz::platform::Bitmap bmp(kMainWidth, page.height);
  auto painter = bmp.painter(96);
  render_page(painter, page, page.focus);
  auto d = compare(bmp, dir / "consent-pt-96.png");
  ASSERT_TRUE(d.same_size);
  EXPECT_GT(d.pixels, 440 * 600 * 3 / 1000);
}

}  // namespace
}  // namespace kz::gui
