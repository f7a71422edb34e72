#include "kz/gui/page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "kz/platform/window_system.hpp"

namespace kz::gui {

namespace pf = kz::platform;

namespace {

struct FontDef {
  pf::FontFace face;
  int tenths;
  int weight;
};

constexpr std::array<FontDef, 14> kFonts = {{
    {pf::FontFace::Sans, 110, 400},
    {pf::FontFace::Sans, 110, 700},
    {pf::FontFace::Sans, 95, 400},
    {pf::FontFace::Sans, 90, 700},
    {pf::FontFace::Mono, 280, 700},
    {pf::FontFace::Mono, 210, 700},
    {pf::FontFace::Mono, 100, 400},
    {pf::FontFace::Sans, 150, 700},
    {pf::FontFace::Sans, 115, 700},
    {pf::FontFace::Sans, 125, 400},
    {pf::FontFace::Sans, 125, 700},
    {pf::FontFace::Sans, 105, 600},
    {pf::FontFace::Sans, 105, 700},
    {pf::FontFace::Sans, 120, 700},
}};

int round_sat(double v) {
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

int dpi_or_default(int dpi) { return dpi <= 0 ? pf::kDefaultDpi : dpi; }

}  // namespace

pf::FontSpec font_spec(FontId font, int dpi) {
  const auto& d = kFonts[static_cast<std::size_t>(font) % kFonts.size()];
  return pf::FontSpec{d.face, pf::font_em_px(d.tenths, dpi_or_default(dpi)), d.weight};
}

pf::Size measure_line(FontId font, int dpi, std::string_view text) {
  return pf::measure_line(font_spec(font, dpi), text);
}

pf::Size measure_wrapped(FontId font, int dpi, std::string_view text, int width) {
  return pf::measure_wrapped(font_spec(font, dpi), text, std::max(1, width));
}

PageBuilder::PageBuilder(int dpi, int width_96, UiLanguage language)
    : dpi_(dpi_or_default(dpi)), width_(pf::scale_px(width_96, dpi_or_default(dpi))), language_(language) {}

int PageBuilder::add_label(std::string text, FontId font, Colour text_colour, Colour background, int x, int y,
                           int width) {
  int h = measure_wrapped(font, dpi_, text, width).height + px(2);
  labels_.push_back(PageLabel{std::move(text), Rect{x, y, x + width, y + h}, text_colour, background, false, false, font});
  return h;
}

int PageBuilder::button_width(std::string_view text) const {
  return std::max(px(48) + measure_line(FontId::Button, dpi_, text).width, px(116));
}

void PageBuilder::add_button(std::int32_t id, std::string text, ButtonKind kind, int x, int y) {
  int w = button_width(text);
  buttons_.push_back(PageButton{std::move(text), Rect{x, y, x + w, y + px(46)}, id, 0xFFFFFF, kind});
}

int PageBuilder::add_header(bool show_product_name) {
  shapes_.push_back(ShapeLogo{Rect{px(24), px(14), px(24) + px(28), px(14) + px(28)}});
  int x = px(62);
  int kovra = measure_line(FontId::BrandBold, dpi_, "KOVRA").width;
  shapes_.push_back(ShapeText{"KOVRA", Rect{x, 0, x + kovra, px(56)}, 0x1C2430, kAlignLeft, FontId::BrandBold});
  x += kovra;
  int zolt = measure_line(FontId::Brand, dpi_, " ZOLT").width;
  shapes_.push_back(ShapeText{" ZOLT", Rect{x, 0, x + zolt, px(56)}, 0x4A5566, kAlignLeft, FontId::Brand});
  if (show_product_name) {
    shapes_.push_back(ShapeText{std::string(text("app.wz")), Rect{width_ / 2, 0, width_ - px(24), px(56)}, 0x4A5566,
                                kAlignRight, FontId::Product});
  }
  shapes_.push_back(ShapeFill{Rect{0, px(56), width_, px(56) + 1}, 0xCFD6DF});
  return px(56) + 1;
}

void PageBuilder::add_footer(std::string text, Colour text_colour, int page_bottom) {
  int h = measure_wrapped(FontId::Small, dpi_, text, width_ - px(48)).height;
  int y = page_bottom - px(2) - px(28) - h;
  shapes_.push_back(ShapeFill{Rect{0, y, width_, page_bottom}, 0xEEF1F5});
  shapes_.push_back(ShapeFill{Rect{0, y, width_, y + 1}, 0xCFD6DF});
  add_label(std::move(text), FontId::Small, text_colour, 0xEEF1F5, px(24), y + px(14), width_ - px(48));
}

Page PageBuilder::finish(std::string title, std::optional<std::int32_t> focus, int height) && {
  return Page{std::move(title), std::move(shapes_), std::move(labels_), std::move(buttons_), focus, height};
}

// ---- painting ----

void paint_logo(pf::Painter& p, const Rect& r) {
  const double s = r.width();
  auto at = [s](double n) { return round_sat(s * n / 32.0); };
  p.rounded_rect(Rect{r.left, r.top, r.right + 1, r.bottom + 1}, at(14), 0x2F5D8A, std::nullopt);
  // The letter scales with the tile alone: the tile's side already holds the DPI.
  int letter_dpi = std::max(1, round_sat(s * pf::kDefaultDpi / 37.0));
  Rect box{r.left + at(5), r.top + at(5), r.left + at(23), r.top + at(27)};
  p.text("K", box, font_spec(FontId::LogoLetter, letter_dpi), 0xFFFFFF, {pf::TextAlign::Centre, true, true});
  double cx = r.left + at(22);
  double cy = r.top + at(11);
  double width = std::max(1, at(1.8));
  p.arc(cx, cy, at(4.5), 0, 90, 0x7FD1B9, width);
  p.arc(cx, cy, at(7.5), 0, 90, 0x7FD1B9, width);
}

void paint_shapes(pf::Painter& p, const std::vector<Shape>& shapes) {
  const int dpi = p.dpi();
  for (const auto& shape : shapes) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, ShapeFill>) {
            p.fill_rect(s.rect, s.colour);
          } else if constexpr (std::is_same_v<T, ShapePanel>) {
            p.rounded_rect(s.rect, 2 * s.radius, s.fill, s.border);
          } else if constexpr (std::is_same_v<T, ShapeDot>) {
            p.ellipse(s.rect, s.colour, s.colour);
          } else if constexpr (std::is_same_v<T, ShapeLogo>) {
            paint_logo(p, s.rect);
          } else {
            pf::TextAlign align = s.align == kAlignRight ? pf::TextAlign::Right : pf::TextAlign::Left;
            p.text(s.text, s.rect, font_spec(s.font, dpi), s.colour, {align, true, true});
          }
        },
        shape);
  }
}

void draw_button(pf::Painter& p, const pf::DrawItem& item, const PageButton& style) {
  const int dpi = p.dpi();
  const int px3 = pf::scale_px(3, dpi);
  p.fill_rect(item.rect, style.background);
  if (item.focused) {
    p.rounded_rect(item.rect.inset(dpi / 96), dpi / 6, std::nullopt, 0x2F5D8A, std::max(1, dpi / 48));
  }
  Colour fill = 0;
  Colour text = 0xFFFFFF;
  std::optional<Colour> border;
  switch (style.kind) {
    case ButtonKind::Primary: fill = item.pressed ? 0x264D73 : 0x2F5D8A; break;
    case ButtonKind::Secondary:
      fill = item.pressed ? 0xEEF1F5 : 0xFFFFFF;
      text = 0x1C2430;
      border = item.focused ? 0x2F5D8A : 0xCFD6DF;
      break;
    case ButtonKind::Danger: fill = item.pressed ? 0x862F2F : 0xA33A3A; break;
  }
  Rect body = item.rect.inset(px3);
  p.rounded_rect(body, pf::scale_px(12, dpi), fill, border, std::max(1, dpi / 96));
  p.text(item.text, body, font_spec(FontId::Button, dpi), text, {pf::TextAlign::Centre, true, true});
}

void render_page(pf::Painter& p, const Page& page, std::optional<std::int32_t> focused) {
  const int dpi = p.dpi();
  paint_shapes(p, page.shapes);
  for (const auto& l : page.labels) {
    p.fill_rect(l.rect, l.background);
    p.text(l.text, l.rect, font_spec(l.font, dpi), l.text_colour,
           {l.centred ? pf::TextAlign::Centre : pf::TextAlign::Left, false, false});
  }
  for (const auto& b : page.buttons) {
    pf::DrawItem item{b.id, b.rect, b.text, nullptr, false, focused == b.id, false};
    draw_button(p, item, b);
  }
}

std::optional<int> apply_page(pf::Window& window, const Page& page, int client_width) {
  const int dpi = dpi_or_default(window.dpi());
  window.clear_controls();
  window.set_title(page.title);
  std::optional<int> countdown;
  for (const auto& l : page.labels) {
    pf::LabelSpec spec;
    spec.text = l.text;
    spec.rect = l.rect;
    spec.font = font_spec(l.font, dpi);
    spec.text_colour = l.text_colour;
    spec.background = l.background;
    spec.centred = l.centred;
    spec.wrap = true;
    int index = window.add_label(std::move(spec));
    if (l.countdown) countdown = index;
  }
  for (const auto& b : page.buttons) {
    pf::ButtonSpec spec;
    spec.text = b.text;
    spec.rect = b.rect;
    spec.id = b.id;
    spec.font = font_spec(FontId::Button, dpi);
    spec.tab_stop = true;
    window.add_button(std::move(spec));
  }
  // What the painter and the drawer need lives with them, as the window's registry entry.
  auto shapes = std::make_shared<const std::vector<Shape>>(page.shapes);
  window.set_painter([shapes](pf::Painter& p) { paint_shapes(p, *shapes); });
  auto styles = std::make_shared<const std::vector<PageButton>>(page.buttons);
  window.set_button_drawer([styles](pf::Painter& p, const pf::DrawItem& item) {
    for (const auto& b : *styles) {
      if (b.id == item.id) {
        draw_button(p, item, b);
        return;
      }
    }
  });
  window.resize_client(client_width, page.height);
  if (page.focus) window.set_focus_button(*page.focus);
  window.invalidate();
  return countdown;
}

}  // namespace kz::gui
