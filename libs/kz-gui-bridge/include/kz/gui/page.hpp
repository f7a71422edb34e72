// A card of the window described as data: caption, painted shapes, labels,
// buttons, the focused button and the height, all in device pixels for one
// DPI. Builders lay the elements out (lengths written at 96 DPI and scaled
// term by term); the window side turns a page into the controls of a window
// and paints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kz/gui/texts.hpp"
#include "kz/platform/geometry.hpp"
#include "kz/platform/paint.hpp"

namespace kz::platform {
class Window;
struct DrawItem;
}  // namespace kz::platform

namespace kz::gui {

using kz::platform::Colour;
using kz::platform::Rect;

// The fonts of the cards; "Segoe UI" is drawn as DejaVu Sans, "Consolas" as
// DejaVu Sans Mono.
enum class FontId : std::uint8_t {
  Body = 0,          // Segoe UI 11 pt
  BodyBold = 1,      // Segoe UI 11 pt bold
  Small = 2,         // Segoe UI 9.5 pt
  Caps = 3,          // Segoe UI 9 pt bold
  IdDigits = 4,      // Consolas 28 pt bold
  CodeDigits = 5,    // Consolas 21 pt bold
  Mono = 6,          // Consolas 10 pt
  Title = 7,         // Segoe UI 15 pt bold
  Heading = 8,       // Segoe UI 11.5 pt bold
  Brand = 9,         // Segoe UI 12.5 pt
  BrandBold = 10,    // Segoe UI 12.5 pt bold
  Product = 11,      // Segoe UI 10.5 pt semi-bold
  Button = 12,       // Segoe UI 10.5 pt bold
  LogoLetter = 13,   // Segoe UI 12 pt bold
};

// The em size is dpi x tenths of a point / 720, as a negative Windows height.
kz::platform::FontSpec font_spec(FontId font, int dpi);

struct ShapeFill {
  Rect rect;
  Colour colour = 0;
  friend bool operator==(const ShapeFill&, const ShapeFill&) = default;
};
struct ShapePanel {
  std::optional<Colour> border;  // 1 pixel when present
  Rect rect;
  int radius = 0;  // the corner ellipse is twice as wide and high
  Colour fill = 0;
  friend bool operator==(const ShapePanel&, const ShapePanel&) = default;
};
struct ShapeDot {
  Rect rect;
  Colour colour = 0;
  friend bool operator==(const ShapeDot&, const ShapeDot&) = default;
};
struct ShapeLogo {
  Rect rect;
  friend bool operator==(const ShapeLogo&, const ShapeLogo&) = default;
};
inline constexpr std::uint8_t kAlignLeft = 0;
inline constexpr std::uint8_t kAlignRight = 2;
struct ShapeText {
  std::string text;
  Rect rect;
  Colour colour = 0;
  std::uint8_t align = kAlignLeft;
  FontId font = FontId::Body;
  friend bool operator==(const ShapeText&, const ShapeText&) = default;
};
using Shape = std::variant<ShapeFill, ShapePanel, ShapeDot, ShapeLogo, ShapeText>;

struct PageLabel {
  std::string text;
  Rect rect;
  Colour text_colour = 0x1C2430;
  Colour background = 0xFFFFFF;
  bool countdown = false;  // the consent countdown line, rewritten every tick
  bool centred = false;
  FontId font = FontId::Body;
  friend bool operator==(const PageLabel&, const PageLabel&) = default;
};

enum class ButtonKind : std::uint8_t { Primary = 0, Secondary = 1, Danger = 2 };

struct PageButton {
  std::string text;
  Rect rect;
  std::int32_t id = 0;
  Colour background = 0xFFFFFF;
  ButtonKind kind = ButtonKind::Secondary;
  friend bool operator==(const PageButton&, const PageButton&) = default;
};

struct Page {
  std::string title;
  std::vector<Shape> shapes;  // painted in order, under the controls
  std::vector<PageLabel> labels;
  std::vector<PageButton> buttons;
  std::optional<std::int32_t> focus;
  std::int32_t height = 0;  // the client width is the window's
  friend bool operator==(const Page&, const Page&) = default;
};

inline bool pages_equal(const Page& a, const Page& b) { return a == b; }

// Text sizes as the painter lays them out.
kz::platform::Size measure_line(FontId font, int dpi, std::string_view text);
kz::platform::Size measure_wrapped(FontId font, int dpi, std::string_view text, int width);

class PageBuilder {
 public:
  PageBuilder(int dpi, int width_96, UiLanguage language);

  int dpi() const noexcept { return dpi_; }
  int width() const noexcept { return width_; }  // scaled
  UiLanguage language() const noexcept { return language_; }
  int px(int n) const noexcept { return kz::platform::scale_px(n, dpi_); }
  std::string_view text(std::string_view key) const { return lookup_text(language_, key); }

  // A word-wrapped label; returns its height (the text's plus 2 px).
  int add_label(std::string text, FontId font, Colour text_colour, Colour background, int x, int y, int width);
  // 116 px wide at least, else 48 px plus the text in the button font; 46 px high.
  void add_button(std::int32_t id, std::string text, ButtonKind kind, int x, int y);
  int button_width(std::string_view text) const;
  // Logo, brand and rule; returns the top of the card body.
  int add_header(bool show_product_name);
  void add_footer(std::string text, Colour text_colour, int page_bottom);

  std::vector<Shape>& shapes() noexcept { return shapes_; }
  std::vector<PageLabel>& labels() noexcept { return labels_; }
  std::vector<PageButton>& buttons() noexcept { return buttons_; }

  Page finish(std::string title, std::optional<std::int32_t> focus, int height) &&;

 private:
  int dpi_;
  int width_;
  UiLanguage language_;
  std::vector<Shape> shapes_;
  std::vector<PageLabel> labels_;
  std::vector<PageButton> buttons_;
};

// ---- painting ----

// The shapes in order (Cairo through the window layer's painter).
void paint_shapes(kz::platform::Painter& painter, const std::vector<Shape>& shapes);
// The logo tile in a square of side s.
void paint_logo(kz::platform::Painter& painter, const Rect& rect);
// An owner-drawn button of the page.
void draw_button(kz::platform::Painter& painter, const kz::platform::DrawItem& item, const PageButton& style);
// The page alone (white, shapes, labels, buttons) into a picture, as the
// window paints it: screenshots and benchmarks.
void render_page(kz::platform::Painter& painter, const Page& page, std::optional<std::int32_t> focused = std::nullopt);

// Replaces the window's controls, painter and button drawer with the page's,
// sizes its client area to client_width x height and gives the focus. The
// countdown label's index, if any (for Window::set_label_text).
std::optional<int> apply_page(kz::platform::Window& window, const Page& page, int client_width);

}  // namespace kz::gui
