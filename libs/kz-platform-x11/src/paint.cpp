#include "kz/platform/paint.hpp"

#include <sys/mman.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <numbers>
#include <string>

namespace kz::platform {
namespace {

void set_colour(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

// Fixed rendering options: the same pixels whatever the desktop's settings.
void apply_font_options(cairo_t* cr) {
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
  cairo_set_font_options(cr, o);
  cairo_font_options_destroy(o);
}

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

LayoutPtr make_layout(cairo_t* cr, const FontSpec& font, std::string_view text) {
  apply_font_options(cr);
  LayoutPtr layout(pango_cairo_create_layout(cr));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.face == FontFace::Mono ? "DejaVu Sans Mono" : "DejaVu Sans");
  pango_font_description_set_absolute_size(desc, std::max(1, font.em_px) * static_cast<double>(PANGO_SCALE));
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  // Plain text: names and addresses from outside are never read as markup.
  // Broken UTF-8 is shown with replacement characters instead of being cut.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  } else {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(layout.get(), valid, -1);
    g_free(valid);
  }
  return layout;
}

Size layout_size(PangoLayout* layout) {
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return {w, h};
}

// One scratch context per thread for measuring outside painting.
cairo_t* scratch_context() {
  struct Scratch {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    ~Scratch() {
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
    }
  };
  thread_local Scratch s;
  return s.cr;
}

void rounded_path(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  constexpr double kPi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

FontFace face_for(std::string_view windows_face) noexcept {
  if (windows_face == "Consolas" || windows_face == "Courier New" || windows_face == "Lucida Console") {
    return FontFace::Mono;
  }
  return FontFace::Sans;
}

void Painter::fill_rect(const Rect& r, Colour colour) {
  if (r.empty()) return;
  cairo_save(cr_);
  set_colour(cr_, colour);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void Painter::rounded_rect(const Rect& r, int corner, std::optional<Colour> fill, std::optional<Colour> border,
                           double border_width) {
  if (r.empty()) return;
  cairo_save(cr_);
  double radius = corner / 2.0;
  if (fill) {
    rounded_path(cr_, r.left, r.top, r.width(), r.height(), radius);
    set_colour(cr_, *fill);
    cairo_fill(cr_);
  }
  if (border && border_width > 0) {
    double h = border_width / 2;
    rounded_path(cr_, r.left + h, r.top + h, r.width() - border_width, r.height() - border_width,
                 std::max(0.0, radius - h));
    set_colour(cr_, *border);
    cairo_set_line_width(cr_, border_width);
    cairo_stroke(cr_);
  }
  cairo_restore(cr_);
}

void Painter::ellipse(const Rect& r, std::optional<Colour> fill, std::optional<Colour> border) {
  if (r.empty()) return;
  cairo_save(cr_);
  cairo_translate(cr_, r.left + r.width() / 2.0, r.top + r.height() / 2.0);
  cairo_scale(cr_, r.width() / 2.0, r.height() / 2.0);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr_);
  cairo_save(cr_);
  if (fill) {
    set_colour(cr_, *fill);
    if (border) {
      cairo_fill_preserve(cr_);
    } else {
      cairo_fill(cr_);
    }
  }
  if (border) {
    set_colour(cr_, *border);
    cairo_set_line_width(cr_, 1.0);
    cairo_stroke(cr_);
  }
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

void Painter::arc(double cx, double cy, double radius, double from_deg, double to_deg, Colour colour, double width) {
  cairo_save(cr_);
  constexpr double kRad = std::numbers::pi / 180.0;
  // Screen y grows downwards: counter-clockwise on screen is negative in Cairo.
  cairo_new_path(cr_);
  cairo_arc_negative(cr_, cx, cy, radius, -from_deg * kRad, -to_deg * kRad);
  set_colour(cr_, colour);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Painter::polygon_fill(const double* xy, int points, Colour colour) {
  if (points < 3) return;
  cairo_save(cr_);
  cairo_move_to(cr_, xy[0], xy[1]);
  for (int i = 1; i < points; ++i) cairo_line_to(cr_, xy[2 * i], xy[2 * i + 1]);
  cairo_close_path(cr_);
  set_colour(cr_, colour);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void Painter::focus_rect(const Rect& r, Colour colour) {
  if (r.empty()) return;
  cairo_save(cr_);
  const double dash[] = {1.0, 1.0};
  cairo_set_dash(cr_, dash, 2, 0);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr_, 1.0);
  set_colour(cr_, colour);
  cairo_rectangle(cr_, r.left + 0.5, r.top + 0.5, r.width() - 1, r.height() - 1);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Painter::text(std::string_view text, const Rect& r, const FontSpec& font, Colour colour, TextFormat format) {
  if (r.empty() || text.empty()) return;
  cairo_save(cr_);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_clip(cr_);
  auto layout = make_layout(cr_, font, text);
  pango_layout_set_width(layout.get(), r.width() * PANGO_SCALE);
  if (format.single_line) {
    // A width with no wrapping still aligns; overlong lines are clipped.
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout.get(), format.align == TextAlign::Left ? -1 : r.width() * PANGO_SCALE);
  } else {
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  switch (format.align) {
    case TextAlign::Left: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT); break;
    case TextAlign::Centre: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
    case TextAlign::Right: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
  }
  Size size = layout_size(layout.get());
  double y = r.top;
  if (format.vcentre) y = r.top + (r.height() - size.height) / 2;
  cairo_move_to(cr_, r.left, y);
  set_colour(cr_, colour);
  pango_cairo_show_layout(cr_, layout.get());
  cairo_restore(cr_);
}

Size measure_line(const FontSpec& font, std::string_view text) {
  auto layout = make_layout(scratch_context(), font, text);
  return layout_size(layout.get());
}

Size measure_wrapped(const FontSpec& font, std::string_view text, int width) {
  if (text.empty()) text = " ";
  auto layout = make_layout(scratch_context(), font, text);
  pango_layout_set_width(layout.get(), std::max(1, width) * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  return layout_size(layout.get());
}

// The pixels are a mapping of their own, so a window's buffer dropped after
// painting goes back to the system at once instead of staying in the heap.
struct Bitmap::Impl {
  void* pixels = MAP_FAILED;
  std::size_t bytes = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  ~Impl() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    if (pixels != MAP_FAILED) munmap(pixels, bytes);
  }
};

Bitmap::Bitmap(int width, int height)
    : impl_(std::make_unique<Impl>()), width_(std::max(1, width)), height_(std::max(1, height)) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width_);
  if (stride > 0) {
    impl_->bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_);
    impl_->pixels = mmap(nullptr, impl_->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (impl_->pixels != MAP_FAILED) {
    impl_->surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(impl_->pixels),
                                                         CAIRO_FORMAT_RGB24, width_, height_, stride);
  } else {
    // Cairo's own allocation; an error surface when even that fails.
    impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  }
  impl_->cr = cairo_create(impl_->surface);
  cairo_set_source_rgb(impl_->cr, 1, 1, 1);
  cairo_paint(impl_->cr);
}

Bitmap::~Bitmap() = default;
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;

int Bitmap::stride() const noexcept { return cairo_image_surface_get_stride(impl_->surface); }

std::uint8_t* Bitmap::data() noexcept {
  cairo_surface_flush(impl_->surface);
  return cairo_image_surface_get_data(impl_->surface);
}

const std::uint8_t* Bitmap::data() const noexcept {
  cairo_surface_flush(impl_->surface);
  return cairo_image_surface_get_data(impl_->surface);
}

Colour Bitmap::pixel(int x, int y) const noexcept {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const std::uint8_t* row = data() + static_cast<std::ptrdiff_t>(y) * stride();
  const std::uint8_t* p = row + 4 * x;
  return (Colour{p[2]} << 16) | (Colour{p[1]} << 8) | Colour{p[0]};
}

Painter Bitmap::painter(int dpi) { return Painter(impl_->cr, dpi); }

bool Bitmap::write_png(const char* path) const {
  cairo_surface_flush(impl_->surface);
  return cairo_surface_write_to_png(impl_->surface, path) == CAIRO_STATUS_SUCCESS;
}

}  // namespace kz::platform
