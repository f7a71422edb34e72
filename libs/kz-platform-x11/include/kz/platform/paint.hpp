// Painting with Cairo and text with Pango. Fonts are pinned to DejaVu so that
// pictures are the same on every machine; sizes are the em size in pixels,
// which is what a negative Windows font height means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kz/platform/geometry.hpp"

typedef struct _cairo cairo_t;

namespace kz::platform {

enum class FontFace : std::uint8_t {
  Sans,  // "Segoe UI" -> DejaVu Sans
  Mono,  // "Consolas" -> DejaVu Sans Mono
};

struct FontSpec {
  FontFace face = FontFace::Sans;
  int em_px = 12;
  int weight = 400;  // 400 normal, 600 semi-bold, 700 bold
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// The em size of a font of that many tenths of a point at that DPI.
constexpr int font_em_px(int tenths_of_point, int dpi) noexcept {
  if (dpi <= 0) dpi = kDefaultDpi;
  return dpi * tenths_of_point / 720;
}

// A Windows face name mapped to the pinned faces (unknown names: Sans).
FontFace face_for(std::string_view windows_face) noexcept;

enum class TextAlign : std::uint8_t { Left, Centre, Right };

struct TextFormat {
  TextAlign align = TextAlign::Left;
  bool vcentre = false;
  bool single_line = false;  // no wrapping; line feeds still break
};

// Draws on a Cairo context in device pixels.
class Painter {
 public:
  Painter(cairo_t* cr, int dpi) noexcept : cr_(cr), dpi_(dpi <= 0 ? kDefaultDpi : dpi) {}

  void fill_rect(const Rect& r, Colour colour);
  // Corner ellipse `corner` pixels wide and high; border drawn inside, 1 pixel
  // wide unless told.
  void rounded_rect(const Rect& r, int corner, std::optional<Colour> fill, std::optional<Colour> border,
                    double border_width = 1.0);
  void ellipse(const Rect& r, std::optional<Colour> fill, std::optional<Colour> border);
  // Counter-clockwise from `from_deg` to `to_deg` (0 = right of the centre).
  void arc(double cx, double cy, double radius, double from_deg, double to_deg, Colour colour, double width);
  void polygon_fill(const double* xy, int points, Colour colour);
  // Dotted one-pixel outline.
  void focus_rect(const Rect& r, Colour colour);
  // Plain text (no markup), clipped to the rectangle.
  void text(std::string_view text, const Rect& r, const FontSpec& font, Colour colour, TextFormat format = {});

  int dpi() const noexcept { return dpi_; }
  cairo_t* cairo() const noexcept { return cr_; }

 private:
  cairo_t* cr_;
  int dpi_;
};

// Text sizes as Painter::text lays them out.
Size measure_line(const FontSpec& font, std::string_view text);
// Wrapped at width (at least 1) on word then character boundaries; an empty
// text measures as one space.
Size measure_wrapped(const FontSpec& font, std::string_view text, int width);

// An off-screen picture, white at first: the paint buffer of a window, and
// what tests draw into.
class Bitmap {
 public:
  Bitmap(int width, int height);
  ~Bitmap();
  Bitmap(Bitmap&&) noexcept;
  Bitmap& operator=(Bitmap&&) noexcept;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int stride() const noexcept;
  // 32-bit pixels, blue first in memory (B, G, R, X), rows of stride() bytes.
  std::uint8_t* data() noexcept;
  const std::uint8_t* data() const noexcept;
  Colour pixel(int x, int y) const noexcept;
  Painter painter(int dpi);
  // Writes a PNG; false on failure.
  bool write_png(const char* path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kz::platform
