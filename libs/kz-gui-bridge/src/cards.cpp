#include "kz/gui/cards.hpp"

#include <glib.h>

#include <algorithm>

namespace kz::gui {

namespace {

constexpr Colour kText = 0x1C2430;
constexpr Colour kSecondary = 0x4A5566;
constexpr Colour kWhite = 0xFFFFFF;
constexpr Colour kBorder = 0xCFD6DF;
constexpr Colour kLight = 0xEEF1F5;
constexpr Colour kAccent = 0x2F5D8A;
constexpr Colour kTeal = 0x7FD1B9;
constexpr Colour kWarnText = 0x7F5300;
constexpr Colour kWarnPanel = 0xFFF6E0;
constexpr Colour kDanger = 0xA33A3A;
constexpr Colour kOnline = 0x2E6B4A;

std::string upper(std::string_view text) {
  gchar* up = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out(up);
  g_free(up);
  return out;
}

std::string operator_line(UiLanguage lang, const OperatorIdentity& op) {
  return format_text(lang, "session.by", {{"name", op.name}, {"company", op.company}});
}

}  // namespace

std::string caption(std::string_view text) { return "KOVRA ZOLT — " + std::string(text); }

std::string_view card_name(Card card) noexcept {
  switch (card) {
    case Card::Offer: return "offer";
    case Card::Consent: return "consent";
    case Card::Session: return "session";
    case Card::Finish: return "finish";
    case Card::Stavel: return "stavel";
  }
  return "offer";
}

Card select_card(const BridgeSnapshot& s) noexcept {
  if (s.finish && !s.stavel_mode) return Card::Finish;
  if (s.consent) return Card::Consent;
  if (s.stavel_mode) return Card::Stavel;
  if (s.session) return Card::Session;
  return Card::Offer;
}

Page offer_card(const BridgeSnapshot& s, UiLanguage lang, int dpi) {
  PageBuilder b(dpi, kMainWidth, lang);
  const int W = b.width();
  const int M = b.px(24);
  int y = b.add_header(true) + M;
  y += b.add_label(upper(b.text("offer.yourId")), FontId::Caps, kSecondary, kWhite, M, y, W - 2 * M) + b.px(2);
  y += b.add_label(s.offer ? s.offer->support_id_display : "— — —", FontId::IdDigits, kText, kWhite, M, y, W - 2 * M) +
       b.px(14);
  y += b.add_label(upper(b.text("offer.code")), FontId::Caps, kSecondary, kWhite, M, y, W - 2 * M) + b.px(2);
  y += b.add_label(s.offer ? s.offer->code_display : "—", FontId::CodeDigits, kAccent, kWhite, M, y, W - 2 * M) +
       b.px(20);

  std::string hint(b.text("offer.hint"));
  int t = measure_wrapped(FontId::BodyBold, b.dpi(), hint, W - b.px(84)).height;
  int bottom = y + t + b.px(2) + b.px(28);
  b.shapes().push_back(ShapePanel{std::nullopt, Rect{M, y, W - M, bottom}, b.px(6), kLight});
  b.shapes().push_back(ShapeFill{Rect{M, y, M + b.px(4), bottom}, kTeal});
  b.add_label(std::move(hint), FontId::BodyBold, kText, kLight, b.px(44), y + b.px(14), W - b.px(84));
  y = bottom + b.px(16);

  if (s.offer) {
    y += b.add_label(format_text(lang, "offer.validity", {{"minutes", std::to_string(s.offer->validity_minutes)}}),
                     FontId::Small, kSecondary, kWhite, M, y, W - 2 * M) +
         b.px(14);
  }

  std::optional<std::string> status;
  if (s.notice) status = notice_text(lang, *s.notice);
  if (!status) status = std::string(b.text(s.offer ? "offer.waiting" : "offer.loading"));
  int dot_top = y + (b.px(20) - b.px(10)) / 2;
  b.shapes().push_back(ShapeDot{Rect{M, dot_top, M + b.px(10), dot_top + b.px(10)}, kTeal});
  y += b.add_label(std::move(*status), FontId::Body, kText, kWhite, M + b.px(20), y, W - 2 * M - b.px(20));

  std::string warning(b.text("offer.antiScam"));
  int warn_h = measure_wrapped(FontId::Small, b.dpi(), warning, W - b.px(48)).height;
  int height = std::max(b.px(600), y + b.px(24) + b.px(2) + warn_h + b.px(28));
  b.add_footer(std::move(warning), kWarnText, height);
  return std::move(b).finish(caption(lookup_text(lang, "app.wz")), std::nullopt, height);
}

Page consent_card(const BridgeSnapshot& s, UiLanguage lang, int dpi, bool tall) {
  const ConsentView c = s.consent.value_or(ConsentView{});
  PageBuilder b(dpi, kMainWidth, lang);
  const int W = b.width();
  const int M = b.px(24);
  const int h = b.add_header(false);
  const int B = b.px(16);
  const int X = B + M;
  const int C = W - b.px(48) - 2 * B;
  int y = h + B + b.px(4) + b.px(20);

  y += b.add_label(std::string(b.text("consent.title")), FontId::Title, kText, kWhite, X, y, C) + b.px(10);
  y += b.add_label(std::string(b.text("consent.lead")), FontId::Body, kText, kWhite, X, y, C) + b.px(12);
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"consent.name", &c.name}, {"consent.email", &c.email}, {"consent.company", &c.company}};
  for (const auto& [key, value] : rows) {
    int kh = b.add_label(std::string(b.text(key)), FontId::Body, kSecondary, kWhite, X, y, b.px(96));
    int vh = b.add_label(*value, FontId::BodyBold, kText, kWhite, X + b.px(104), y, C - b.px(104));
    y += std::max(kh, vh) + b.px(8);
  }
  y += b.px(2);
  y += b.add_label(std::string(b.text("consent.verified")), FontId::Small, kSecondary, kWhite, X, y, C) + b.px(16);
  y += b.add_label(std::string(b.text("consent.permissions")), FontId::Heading, kText, kWhite, X, y, C) + b.px(10);

  if (c.permissions.empty()) {
    y += b.px(14);
  } else {
    int cx = X;
    int line_top = y;
    int tallest = 0;
    bool first_on_line = true;
    for (const auto& name : c.permissions) {
      std::string text = permission_text(lang, name);
      auto size = measure_line(FontId::Body, b.dpi(), text);
      int cw = size.width + b.px(28);
      int ch = size.height + b.px(12);
      if (!first_on_line && cx + cw > X + C) {
        line_top += tallest + b.px(8);
        cx = X;
        first_on_line = true;
      }
      Rect chip{cx, line_top, cx + cw, line_top + ch};
      b.shapes().push_back(ShapePanel{kBorder, chip, ch / 2, kLight});
      b.labels().push_back(PageLabel{std::move(text),
                                     Rect{chip.left + b.px(14), chip.top + b.px(6), chip.right - b.px(14),
                                          chip.bottom - b.px(6)},
                                     kText, kLight, false, true, FontId::Body});
      tallest = std::max(tallest, ch);
      cx += cw + b.px(8);
      first_on_line = false;
    }
    y = line_top + tallest + b.px(14);
  }

  if (c.unattended) {
    std::string text(b.text("consent.unattended"));
    int t = measure_wrapped(FontId::Small, b.dpi(), text, C - b.px(24)).height;
    int bottom = y + t + b.px(2) + b.px(20);
    b.shapes().push_back(ShapePanel{std::nullopt, Rect{X, y, X + C, bottom}, b.px(6), kWarnPanel});
    b.add_label(std::move(text), FontId::Small, kWarnText, kWarnPanel, X + b.px(12), y + b.px(10), C - b.px(24));
    y = bottom + b.px(12);
  }

  int ch = b.add_label(format_text(lang, "consent.countdown", {{"seconds", std::to_string(c.timeout_secs)}}),
                       FontId::Small, kSecondary, kWhite, X, y, C);
  b.labels().back().countdown = true;
  y += ch;

  const int top = y + b.px(16);
  std::string allow(b.text("consent.allow"));
  std::string deny(b.text("consent.deny"));
  int allow_left = X + C + b.px(3) - b.button_width(allow);
  int deny_left = allow_left - b.px(8) - b.button_width(deny);
  b.add_button(kCmdAllow, std::move(allow), ButtonKind::Primary, allow_left, top);
  b.add_button(kCmdRefuse, std::move(deny), ButtonKind::Secondary, deny_left, top);

  const int P = top + b.px(20) + b.px(46);
  std::vector<Shape> frame{
      ShapePanel{std::nullopt, Rect{B, h + B, W - B, P}, b.px(10), kAccent},
      ShapePanel{kBorder, Rect{B, h + B + b.px(4), W - B, P}, b.px(10), kWhite},
      ShapeFill{Rect{B + 1, h + B + b.px(4), W - B - 1, h + B + b.px(14)}, kWhite},
  };
  b.shapes().insert(b.shapes().begin(), frame.begin(), frame.end());
  int height = std::max(P + b.px(16), b.px(tall ? 600 : 520));
  return std::move(b).finish(caption(lookup_text(lang, "consent.title")), kCmdRefuse, height);
}

Page session_card(const BridgeSnapshot& s, UiLanguage lang, int dpi) {
  PageBuilder b(dpi, kMainWidth, lang);
  const int W = b.width();
  const int M = b.px(24);
  int y = b.add_header(true) + b.px(28);
  y += b.add_label(std::string(b.text("session.title")), FontId::Title, kText, kWhite, M, y, W - 2 * M) + b.px(8);
  if (s.session && s.session->op) {
    y += b.add_label(operator_line(lang, *s.session->op), FontId::Body, kSecondary, kWhite, M, y, W - 2 * M) +
         b.px(8);
  }
  y += b.px(12);
  b.add_button(kCmdEndSession, std::string(b.text("session.end")), ButtonKind::Danger, M - b.px(3), y);
  int height = std::max(y + b.px(24) + b.px(46), b.px(600));
  return std::move(b).finish(caption(lookup_text(lang, "session.title")), kCmdEndSession, height);
}

Page finish_card(const BridgeSnapshot& s, UiLanguage lang, int dpi) {
  const Finish f = s.finish.value_or(Finish{"other", std::nullopt, 0});
  PageBuilder b(dpi, kMainWidth, lang);
  const int W = b.width();
  const int M = b.px(24);
  int y = b.add_header(true) + b.px(28);
  const bool failed = f.reason == "clock" || f.reason == "error" || f.reason == "network" || f.reason == "unavailable";
  y += b.add_label(std::string(b.text(failed ? "finish.error" : "finish.title")), FontId::Title, kText, kWhite, M, y,
                   W - 2 * M) +
       b.px(12);
  if (f.reason != "error") {
    y += b.add_label(finish_reason_text(lang, f.reason), FontId::Body, kText, kWhite, M, y, W - 2 * M) + b.px(8);
  }
  if (f.error_code) {
    y += b.add_label(format_text(lang, "finish.code", {{"code", *f.error_code}}), FontId::Small, kSecondary, kWhite, M,
                     y, W - 2 * M) +
         b.px(8);
  }
  y += b.px(16);
  b.add_button(kCmdClose, std::string(b.text("finish.close")), ButtonKind::Secondary, M - b.px(3), y);
  int height = std::max(y + b.px(24) + b.px(46), b.px(600));
  return std::move(b).finish(caption(lookup_text(lang, "app.wz")), kCmdClose, height);
}

Page stavel_card(const BridgeSnapshot& s, UiLanguage lang, int dpi) {
  PageBuilder b(dpi, kMainWidth, lang);
  const int W = b.width();
  const int M = b.px(24);
  int y = b.add_header(false) + M;
  y += b.add_label(std::string(b.text("stavel.title")), FontId::Title, kText, kWhite, M, y, W - 2 * M) + b.px(14);
  if (s.stavel) {
    const auto& v = *s.stavel;
    const int vx = M + b.px(150);
    const int vw = W - M - vx;
    auto row = [&](std::string_view key, std::string value, FontId font, std::optional<Colour> dot) {
      int kh = b.add_label(std::string(b.text(key)), FontId::Body, kSecondary, kWhite, M, y, b.px(142));
      int x = vx;
      if (dot) {
        int line = measure_line(font, b.dpi(), "Ag").height;
        int top = y + (line - b.px(10)) / 2;
        b.shapes().push_back(ShapeDot{Rect{x, top, x + b.px(10), top + b.px(10)}, *dot});
        x += b.px(16);
      }
      int vh = b.add_label(std::move(value), font, kText, kWhite, x, y, vw - (x - vx));
      y += std::max(kh, vh) + b.px(8);
    };
    row("stavel.company", v.company ? *v.company : std::string(b.text("stavel.unknown")), FontId::BodyBold,
        std::nullopt);
    row("stavel.device", v.device, FontId::BodyBold, std::nullopt);
    row("stavel.status", std::string(b.text(v.online ? "stavel.online" : "stavel.offline")), FontId::BodyBold,
        v.online ? kOnline : kDanger);
    row("stavel.service", std::string(b.text(v.service ? "stavel.serviceOk" : "stavel.serviceDown")),
        FontId::BodyBold, std::nullopt);
    if (v.device_id) row("stavel.deviceId", *v.device_id, FontId::Mono, std::nullopt);
  } else {
    y += b.add_label(std::string(b.text("stavel.loading")), FontId::Body, kText, kWhite, M, y, W - 2 * M);
  }
  std::string note(b.text("stavel.note"));
  int note_h = measure_wrapped(FontId::Small, b.dpi(), note, W - b.px(48)).height;
  int height = std::max(b.px(460), y + b.px(2) + b.px(24) + b.px(28) + note_h);
  b.add_footer(std::move(note), kSecondary, height);
  return std::move(b).finish("KOVRA ZOLT", std::nullopt, height);
}

Page indicator_page(const BridgeSnapshot& s, UiLanguage lang, int dpi) {
  PageBuilder b(dpi, kIndicatorWidth, lang);
  const int W = b.width();
  b.shapes().push_back(ShapeLogo{Rect{b.px(14), b.px(20), b.px(14) + b.px(28), b.px(20) + b.px(28)}});
  std::string end(b.text("session.end"));
  int bw = std::max(b.px(40) + measure_line(FontId::Button, b.dpi(), end).width, b.px(104));
  int top = (b.px(68) - b.px(42)) / 2;
  Rect button{W - b.px(10) - bw, top, W - b.px(10), top + b.px(42)};
  const bool with_operator = s.session && s.session->op;
  const int T = with_operator ? b.px(12) : b.px(23);
  b.shapes().push_back(ShapeDot{Rect{b.px(54), T + b.px(7), b.px(54) + b.px(8), T + b.px(7) + b.px(8)}, kDanger});
  const int text_right = button.left - b.px(8);
  b.add_label(std::string(b.text("session.title")), FontId::BodyBold, kText, kWhite, b.px(68), T,
              text_right - b.px(68));
  if (with_operator) {
    int line = measure_line(FontId::Small, b.dpi(), "Ag").height + b.px(2);
    int ly = T + b.px(22);
    b.labels().push_back(PageLabel{operator_line(lang, *s.session->op), Rect{b.px(54), ly, text_right, ly + line},
                                   kSecondary, kWhite, false, false, FontId::Small});
  }
  b.buttons().push_back(PageButton{std::move(end), button, kCmdEndSession, kWhite, ButtonKind::Danger});
  return std::move(b).finish(caption(lookup_text(lang, "session.title")), std::nullopt, b.px(kIndicatorHeight));
}

Page card_page(Card card, const BridgeSnapshot& s, UiLanguage lang, int dpi, bool tall) {
  switch (card) {
    case Card::Offer: return offer_card(s, lang, dpi);
    case Card::Consent: return consent_card(s, lang, dpi, tall);
    case Card::Session: return session_card(s, lang, dpi);
    case Card::Finish: return finish_card(s, lang, dpi);
    case Card::Stavel: return stavel_card(s, lang, dpi);
  }
  return offer_card(s, lang, dpi);
}

}  // namespace kz::gui
