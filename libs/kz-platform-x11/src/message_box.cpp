#include "kz/platform/message_box.hpp"

#include <algorithm>

namespace kz::platform {
namespace {

constexpr Colour kBand = 0xF0F0F0;
constexpr Colour kText = 0x000000;

struct BoxLayout {
  Size client;
  Rect icon;
  Rect text;
  Rect band;
  std::vector<MessageBoxShown::Button> buttons;
  FontSpec font;
};

// Sizes at 96 DPI, each scaled on its own.
BoxLayout layout_box(const MessageBoxSpec& spec, int dpi, Rect work) {
  auto px = [dpi](int n) { return scale_px(n, dpi); };
  BoxLayout l;
  l.font = FontSpec{FontFace::Sans, font_em_px(90, dpi), 400};
  const bool icon = spec.icon != BoxIcon::None;
  const int margin = px(24);
  const int icon_side = px(32);
  const int text_left = icon ? margin + icon_side + px(14) : margin;
  int max_text = std::min(px(460), std::max(px(120), work.width() - text_left - margin));
  Size text = measure_wrapped(l.font, spec.text, max_text);

  if (spec.buttons == BoxButtons::YesNo) {
    l.buttons = {{"Sim", {}, kIdYes}, {"Não", {}, kIdNo}};
  } else {
    l.buttons = {{"OK", {}, kIdOk}};
  }
  const int button_h = px(26);
  const int gap = px(8);
  int buttons_w = 0;
  std::vector<int> widths;
  for (const auto& b : l.buttons) {
    int w = std::max(px(88), measure_line(l.font, b.label).width + px(24));
    widths.push_back(w);
    buttons_w += w;
  }
  buttons_w += gap * static_cast<int>(l.buttons.size() - 1);

  int content_h = std::max(text.height, icon ? icon_side : 0);
  int upper = margin + content_h + margin;
  int band_h = button_h + 2 * px(12);
  int width = std::max({text_left + text.width + margin, buttons_w + 2 * px(12), px(280)});
  l.client = {width, upper + band_h};
  l.icon = icon ? Rect{margin, margin, margin + icon_side, margin + icon_side} : Rect{};
  // A text shorter than the icon sits centred beside it.
  int text_top = margin + (content_h - text.height) / 2;
  l.text = {text_left, text_top, text_left + std::max(text.width, 1), text_top + text.height};
  l.band = {0, upper, width, upper + band_h};
  int x = width - px(12) - buttons_w;
  for (std::size_t i = 0; i < l.buttons.size(); ++i) {
    l.buttons[i].rect = {x, upper + px(12), x + widths[i], upper + px(12) + button_h};
    x += widths[i] + gap;
  }
  return l;
}

void draw_icon(Painter& p, BoxIcon icon, const Rect& r) {
  const double s = r.width();
  const FontSpec mark{FontFace::Sans, static_cast<int>(s * 0.7), 700};
  if (icon == BoxIcon::Warning) {
    const double pts[] = {r.left + s / 2, r.top + s * 0.04, r.left + s * 0.98, r.top + s * 0.92,
                          r.left + s * 0.02, r.top + s * 0.92};
    p.polygon_fill(pts, 3, 0xFFB900);
    Rect mark_rect{r.left, r.top + static_cast<int>(s * 0.22), r.right, r.top + static_cast<int>(s * 0.94)};
    p.text("!", mark_rect, mark, 0x000000, {TextAlign::Centre, true, true});
  } else if (icon == BoxIcon::Information) {
    p.ellipse(r, 0x0063B1, 0x0063B1);
    p.text("i", r, mark, 0xFFFFFF, {TextAlign::Centre, true, true});
  }
}

int cancel_answer(const MessageBoxSpec& spec) { return spec.buttons == BoxButtons::YesNo ? kIdNo : kIdOk; }

}  // namespace

std::expected<int, WsError> message_box(WindowSystem& ws, const MessageBoxSpec& spec,
                                        const std::function<void(const MessageBoxShown&)>& on_shown,
                                        const std::function<void(const WindowHandle&)>& on_created) {
  int answer = cancel_answer(spec);
  bool done = false;
  BoxLayout layout = layout_box(spec, ws.dpi(), ws.work_area());

  auto apply = [&spec](Window& w, const BoxLayout& l) {
    w.clear_controls();
    w.add_label(LabelSpec{spec.text, l.text, l.font, kText, 0xFFFFFF, false, false, true});
    int default_index = std::clamp(spec.default_button, 0, static_cast<int>(l.buttons.size()) - 1);
    for (std::size_t i = 0; i < l.buttons.size(); ++i) {
      const bool is_default = static_cast<int>(i) == default_index;
      w.add_button(ButtonSpec{l.buttons[i].label, l.buttons[i].rect, l.buttons[i].id, l.font, is_default, true});
    }
    // The default button starts with the focus, so Enter answers with it.
    w.set_focus_button(l.buttons[static_cast<std::size_t>(default_index)].id);
    BoxIcon icon = spec.icon;
    Rect icon_rect = l.icon;
    Rect band = l.band;
    w.set_painter([icon, icon_rect, band](Painter& p) {
      p.fill_rect(band, kBand);
      draw_icon(p, icon, icon_rect);
    });
  };

  Rect work = ws.work_area();
  WindowSpec ws_spec;
  ws_spec.class_name = spec.class_name;
  ws_spec.title = spec.caption;
  ws_spec.width = layout.client.width;
  ws_spec.height = layout.client.height;
  ws_spec.x = work.left + std::max(0, (work.width() - layout.client.width) / 2);
  ws_spec.y = work.top + std::max(0, (work.height() - layout.client.height) / 2);
  ws_spec.type = WindowType::Dialog;
  ws_spec.topmost = spec.topmost || spec.system_modal;
  ws_spec.modal = spec.system_modal;
  ws_spec.activate_on_show = true;
  ws_spec.dialog_keys = true;
  ws_spec.proc = [&](Window& w, const Message& m) -> std::optional<std::int64_t> {
    switch (m.message) {
      case wm::kCommand: {
        int id = static_cast<int>(m.wparam);
        if (id == kIdCancel) id = cancel_answer(spec);
        if (id != kIdOk && id != kIdYes && id != kIdNo) return 0;
        answer = id;
        w.destroy();
        return 0;
      }
      case wm::kClose:
        answer = cancel_answer(spec);
        w.destroy();
        return 0;
      case wm::kDestroy:
        done = true;
        return 0;
      case wm::kDpiChanged: {
        layout = layout_box(spec, static_cast<int>(m.wparam), ws.work_area());
        apply(w, layout);
        w.resize_client(layout.client.width, layout.client.height);
        Rect area = ws.work_area();
        w.move(area.left + std::max(0, (area.width() - layout.client.width) / 2),
               area.top + std::max(0, (area.height() - layout.client.height) / 2));
        return 0;
      }
      default:
        return std::nullopt;
    }
  };
  auto created = ws.create_window(std::move(ws_spec));
  if (!created) return std::unexpected(created.error());
  Window* window = *created;
  const WindowId id = window->id();
  apply(*window, layout);
  if (on_created) on_created(window->handle());
  if (spec.set_foreground || spec.system_modal) window->flash(false);
  window->show();

  bool shown = false;
  while (!done) {
    auto m = ws.get_message();
    if (!m) {
      // The procedure refers to this frame: the window must not outlive it.
      if (Window* w = ws.find(id)) w->destroy();
      return std::unexpected(m.error());
    }
    if (m->message == wm::kQuit) {
      // Not ours: hand it on to the loop outside, as modal loops do.
      ws.post_quit(static_cast<int>(m->wparam));
      if (Window* w = ws.find(id)) w->destroy();
      break;
    }
    ws.dispatch(*m);
    if (!shown && !done && m->window == id && m->message == wm::kPaint) {
      shown = true;
      if (on_shown) {
        ws.sync();
        MessageBoxShown info{id, layout.text, layout.buttons};
        on_shown(info);
      }
    }
  }
  return answer;
}

std::expected<int, WsError> message_box(const MessageBoxSpec& spec, const MessageBoxOptions& options) {
  auto ws = WindowSystem::open(WindowSystemOptions{options.display});
  if (!ws) return std::unexpected(ws.error());
  return message_box(**ws, spec, options.on_shown, options.on_created);
}

}  // namespace kz::platform
