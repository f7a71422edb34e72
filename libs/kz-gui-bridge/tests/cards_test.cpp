// The cards as data: which card a snapshot shows, the layout rules each card
// keeps at 96 and 144 DPI, and every page's labels, buttons, focus and height
// pinned in tests/fixtures/pages (rewrite them with KZ_UPDATE_PAGES=1 after a
// deliberate change, and look at the difference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>

#include "kz/gui/cards.hpp"
#include "kz/gui/gallery.hpp"
#include "kz/platform/paint.hpp"

namespace kz::gui {
namespace {

namespace fs = std::filesystem;

constexpr UiLanguage kLanguages[] = {UiLanguage::Portuguese, UiLanguage::English, UiLanguage::Spanish};
constexpr int kDpis[] = {96, 144};

std::string_view lang_name(UiLanguage l) { return language_code(l); }

OfferView offer() { return OfferView{group_support_id_display("482913657"), group_code_display("4821937560"), 10}; }

ConsentView consent(std::vector<std::string> perms, bool unattended) {
  return ConsentView{"Ana Souza", "ana.souza@suporte-agil.com.br", "Suporte Ágil Ltda.", std::move(perms), 1, 60,
                     unattended, 60};
}

struct Scene {
  std::string name;
  BridgeSnapshot snap;
  bool indicator = false;
};

std::vector<Scene> scenes() {
  std::vector<Scene> out;
  for (auto& g : gallery_scenes()) out.push_back({g.name, g.snapshot, g.indicator});
  return out;
}

Page page_of(const Scene& sc, UiLanguage lang, int dpi) {
  if (sc.indicator) return indicator_page(sc.snap, lang, dpi);
  return card_page(select_card(sc.snap), sc.snap, lang, dpi, true);
}

std::string rect_text(const Rect& r) {
  std::ostringstream o;
  o << r.left << ',' << r.top << ',' << r.right << ',' << r.bottom;
  return o.str();
}

std::string dump(const Page& p) {
  std::ostringstream o;
  o << "title " << p.title << "\nheight " << p.height << "\nfocus " << (p.focus ? std::to_string(*p.focus) : "-")
    << '\n';
  for (const auto& shape : p.shapes) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, ShapeFill>) o << "fill " << rect_text(s.rect) << ' ' << std::hex << s.colour;
          if constexpr (std::is_same_v<T, ShapePanel>) {
            o << "panel " << rect_text(s.rect) << " r" << std::dec << s.radius << ' ' << std::hex << s.fill;
            if (s.border) o << " border " << *s.border;
          }
          if constexpr (std::is_same_v<T, ShapeDot>) o << "dot " << rect_text(s.rect) << ' ' << std::hex << s.colour;
          if constexpr (std::is_same_v<T, ShapeLogo>) o << "logo " << rect_text(s.rect);
          if constexpr (std::is_same_v<T, ShapeText>) {
            o << "text " << rect_text(s.rect) << " f" << std::dec << int(s.font) << " a" << int(s.align) << ' '
              << std::hex << s.colour << ' ' << s.text;
          }
          o << std::dec << '\n';
        },
        shape);
  }
  for (const auto& l : p.labels) {
    o << "label " << rect_text(l.rect) << " f" << int(l.font) << ' ' << std::hex << l.text_colour << '/'
      << l.background << std::dec << (l.centred ? " centred" : "") << (l.countdown ? " countdown" : "") << ' '
      << l.text << '\n';
  }
  for (const auto& b : p.buttons) {
    o << "button " << b.id << ' ' << rect_text(b.rect) << " k" << int(b.kind) << ' ' << b.text << '\n';
  }
  return o.str();
}

TEST(SelectCard, FromTheSnapshot) {
  BridgeSnapshot s;
  EXPECT_EQ(select_card(s), Card::Offer);
  s.offer = offer();
  EXPECT_EQ(select_card(s), Card::Offer);
  s.session = SessionView{};
  EXPECT_EQ(select_card(s), Card::Session);
  s.consent = consent({"view"}, false);
  EXPECT_EQ(select_card(s), Card::Consent);
  s.finish = Finish{"ended", std::nullopt, 0};
  EXPECT_EQ(select_card(s), Card::Finish) << "finish over consent";
  s.stavel_mode = true;
  EXPECT_EQ(select_card(s), Card::Consent) << "stavel mode: consent over finish";
  s.consent.reset();
  EXPECT_EQ(select_card(s), Card::Stavel);
}

// The rules that hold on every page whatever the texts.
TEST(Cards, LayoutRulesAtBothDpis) {
  for (const auto& sc : scenes()) {
    for (auto lang : kLanguages) {
      for (int dpi : kDpis) {
        SCOPED_TRACE(sc.name + " " + std::string(lang_name(lang)) + " " + std::to_string(dpi));
        Page p = page_of(sc, lang, dpi);
        const int width = kz::platform::scale_px(sc.indicator ? kIndicatorWidth : kMainWidth, dpi);
        if (sc.indicator) {
          EXPECT_EQ(p.height, kz::platform::scale_px(68, dpi));
        } else {
          EXPECT_GE(p.height, kz::platform::scale_px(sc.snap.stavel_mode ? 460 : 600, dpi));
        }
        EXPECT_TRUE(p.title.starts_with("KOVRA ZOLT")) << p.title;
        for (const auto& l : p.labels) {
          EXPECT_GE(l.rect.left, 0) << l.text;
          EXPECT_LE(l.rect.right, width) << l.text;
          EXPECT_LE(l.rect.bottom, p.height) << l.text;
          EXPECT_FALSE(l.rect.empty()) << l.text;
        }
        for (const auto& b : p.buttons) {
          EXPECT_LE(b.rect.right, width) << b.text;
          EXPECT_LE(b.rect.bottom, p.height) << b.text;
          if (!sc.indicator) {
            EXPECT_EQ(b.rect.height(), kz::platform::scale_px(46, dpi));
            EXPECT_GE(b.rect.width(), kz::platform::scale_px(116, dpi));
          }
        }
        for (std::size_t i = 0; i < p.buttons.size(); ++i) {
          for (std::size_t j = i + 1; j < p.buttons.size(); ++j) {
            EXPECT_TRUE(intersect(p.buttons[i].rect, p.buttons[j].rect).empty());
          }
        }
        if (p.focus) {
          EXPECT_TRUE(std::any_of(p.buttons.begin(), p.buttons.end(), [&](const auto& b) { return b.id == *p.focus; }));
        }
      }
    }
  }
}

TEST(Cards, ScaledLengthsAt144Dpi) {
  BridgeSnapshot s;
  s.offer = offer();
  Page p96 = offer_card(s, UiLanguage::Portuguese, 96);
  Page p144 = offer_card(s, UiLanguage::Portuguese, 144);
  // Header: logo at (24, 14) side 28, rule at 56; footer 600 high at least.
  EXPECT_EQ(std::get<ShapeLogo>(p96.shapes[0]).rect, (Rect{24, 14, 52, 42}));
  EXPECT_EQ(std::get<ShapeLogo>(p144.shapes[0]).rect, (Rect{36, 21, 78, 63}));
  EXPECT_EQ(p96.height, 600);
  EXPECT_EQ(p144.height, 900);
  EXPECT_EQ(p96.labels[0].rect.left, 24);
  EXPECT_EQ(p144.labels[0].rect.left, 36);
  EXPECT_EQ(p96.labels[0].rect.top, 57 + 24);
  EXPECT_EQ(p144.labels[0].rect.top, 85 + 36);
  EXPECT_EQ(kz::platform::scale_px(14, 120), 17);  // truncated
}

TEST(Cards, ConsentCardButtonsCountdownAndChips) {
  for (int dpi : kDpis) {
    auto px = [dpi](int n) { return kz::platform::scale_px(n, dpi); };
    BridgeSnapshot s;
    s.consent = consent({"view", "keyboard", "mouse", "clipboard", "files", "printer_access_long_name"}, true);
    Page p = consent_card(s, UiLanguage::Spanish, dpi, true);
    ASSERT_EQ(p.buttons.size(), 2u);
    const auto& allow = p.buttons[0];
    const auto& deny = p.buttons[1];
    EXPECT_EQ(allow.id, kCmdAllow);
    EXPECT_EQ(allow.kind, ButtonKind::Primary);
    EXPECT_EQ(deny.id, kCmdRefuse);
    EXPECT_EQ(p.focus, kCmdRefuse);
    const int X = px(16) + px(24);
    const int C = px(440) - px(48) - 2 * px(16);
    EXPECT_EQ(allow.rect.right, X + C + px(3));
    EXPECT_EQ(deny.rect.right, allow.rect.left - px(8));
    EXPECT_EQ(allow.rect.top, deny.rect.top);
    auto countdown = std::find_if(p.labels.begin(), p.labels.end(), [](const auto& l) { return l.countdown; });
    ASSERT_NE(countdown, p.labels.end());
    EXPECT_EQ(countdown->text, "Sin respuesta en 60 s, el acceso se rechaza.");
    EXPECT_EQ(allow.rect.top, countdown->rect.bottom + px(16));
    // Chips stay inside the content and wrap onto more lines.
    std::set<int> chip_rows;
    for (const auto& l : p.labels) {
      if (!l.centred) continue;
      EXPECT_GE(l.rect.left, X + px(14));
      EXPECT_LE(l.rect.right, X + C - px(14)) << l.text;
      chip_rows.insert(l.rect.top);
    }
    EXPECT_GE(chip_rows.size(), 2u);
    // The frame goes first: accent, then the white card over it.
    auto accent = std::get<ShapePanel>(p.shapes[0]);
    EXPECT_EQ(accent.fill, 0x2F5D8A);
    EXPECT_EQ(accent.rect.bottom, allow.rect.top + px(20) + px(46));
    EXPECT_EQ(p.height, std::max(accent.rect.bottom + px(16), px(600)));
    Page short_card = consent_card(s, UiLanguage::Spanish, dpi, false);
    EXPECT_GE(short_card.height, px(520));
  }
}

TEST(Cards, FinishReasonsAndCodes) {
  BridgeSnapshot s;
  s.finish = Finish{"error", std::string("WZ-RT"), 1};
  Page p = finish_card(s, UiLanguage::Portuguese, 96);
  ASSERT_EQ(p.labels.size(), 2u) << "no reason line for an error";
  EXPECT_EQ(p.labels[0].text, "Não foi possível iniciar o Nimbrel.");
  EXPECT_EQ(p.labels[1].text, "Código do erro: WZ-RT");
  ASSERT_EQ(p.buttons.size(), 1u);
  EXPECT_EQ(p.buttons[0].id, kCmdClose);
  EXPECT_EQ(p.focus, kCmdClose);
  s.finish = Finish{"refused", std::nullopt, 10};
  p = finish_card(s, UiLanguage::English, 96);
  ASSERT_EQ(p.labels.size(), 2u);
  EXPECT_EQ(p.labels[0].text, "Support finished");
  EXPECT_EQ(p.labels[1].text, "Access not allowed. Nothing was transmitted.");
}

TEST(Cards, OfferStatusLine) {
  BridgeSnapshot s;
  // The status line sits right of its dot, in the body font.
  auto status = [](const Page& p) -> std::string {
    for (const auto& l : p.labels) {
      if (l.font == FontId::Body && l.rect.left == 44) return l.text;
    }
    return "";
  };
  Page p = offer_card(s, UiLanguage::Portuguese, 96);
  EXPECT_EQ(p.labels[1].text, "— — —");
  EXPECT_EQ(p.labels[3].text, "—");
  EXPECT_EQ(p.labels[0].text, "SEU ID");
  EXPECT_EQ(p.labels[2].text, "CÓDIGO DE ACESSO");
  EXPECT_EQ(status(p), "Preparando o seu atendimento…");
  s.offer = offer();
  s.notice = Notice{"no_such_kind", std::nullopt};
  p = offer_card(s, UiLanguage::Portuguese, 96);
  EXPECT_EQ(p.labels[1].text, "482 913 657");
  EXPECT_EQ(p.labels[3].text, "4821 9375 60");
  EXPECT_EQ(status(p), "Aguardando o técnico…") << "a notice without text falls back";
  s.notice = Notice{"pake_ok", std::nullopt};
  p = offer_card(s, UiLanguage::English, 96);
  EXPECT_EQ(status(p), "Code confirmed by the technician. Waiting for the access request…");
}

TEST(Cards, IndicatorLayout) {
  BridgeSnapshot s;
  s.session = SessionView{{"view"}, OperatorIdentity{"Ana", "a@x", "ACME"}};
  Page p = indicator_page(s, UiLanguage::Portuguese, 96);
  ASSERT_EQ(p.buttons.size(), 1u);
  EXPECT_EQ(p.buttons[0].id, kCmdEndSession);
  EXPECT_EQ(p.buttons[0].rect.right, 390);
  EXPECT_EQ(p.buttons[0].rect.top, 13);
  EXPECT_EQ(p.buttons[0].rect.height(), 42);
  EXPECT_GE(p.buttons[0].rect.width(), 104);
  ASSERT_EQ(p.labels.size(), 2u);
  EXPECT_EQ(p.labels[0].rect.top, 12);
  EXPECT_EQ(p.labels[1].text, "Ana · ACME");
  EXPECT_EQ(p.labels[1].rect.top, 34);
  EXPECT_FALSE(p.focus);
  s.session->op.reset();
  p = indicator_page(s, UiLanguage::Portuguese, 96);
  ASSERT_EQ(p.labels.size(), 1u);
  EXPECT_EQ(p.labels[0].rect.top, 23);
}

TEST(Cards, PagesPinnedAsData) {
  const fs::path dir = fs::path(KZ_FIXTURES) / "pages";
  const bool update = std::getenv("KZ_UPDATE_PAGES") != nullptr;
  if (update) fs::create_directories(dir);
  for (const auto& sc : scenes()) {
    for (auto lang : kLanguages) {
      for (int dpi : kDpis) {
        auto name = sc.name + "-" + std::string(lang_name(lang)) + "-" + std::to_string(dpi) + ".txt";
        auto text = dump(page_of(sc, lang, dpi));
        if (update) {
          std::ofstream(dir / name) << text;
          continue;
        }
        std::ifstream in(dir / name);
        ASSERT_TRUE(in) << "missing " << name;
        std::stringstream want;
        want << in.rdbuf();
        EXPECT_EQ(text, want.str()) << name;
      }
    }
  }
}

TEST(Pages, EqualityLooksAtEveryField) {
  BridgeSnapshot s;
  s.offer = offer();
  Page a = offer_card(s, UiLanguage::Portuguese, 96);
  EXPECT_TRUE(pages_equal(a, offer_card(s, UiLanguage::Portuguese, 96)));
  std::vector<std::function<void(Page&)>> changes = {
      [](Page& p) { p.title += "x"; },
      [](Page& p) { p.height += 1; },
      [](Page& p) { p.focus = 1; },
      [](Page& p) { p.labels[0].countdown = true; },
      [](Page& p) { p.labels[0].rect.top += 1; },
      [](Page& p) { std::get<ShapeFill>(p.shapes.back()).colour ^= 1; },
      [](Page& p) { p.labels[0].font = FontId::Mono; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Page b = a;
    changes[i](b);
    EXPECT_FALSE(pages_equal(a, b)) << i;
  }
}

}  // namespace
}  // namespace kz::gui

namespace kz::gui {
namespace {

// The painted page (no window): colours where the rules put them.
TEST(PagePainting, ColoursOfButtonsPanelsAndFocus) {
  for (int dpi : kDpis) {
    BridgeSnapshot s;
    s.consent = consent({"view"}, true);
    Page p = consent_card(s, UiLanguage::Portuguese, dpi, true);
    kz::platform::Bitmap bmp(kz::platform::scale_px(kMainWidth, dpi), p.height);
    auto painter = bmp.painter(dpi);
    render_page(painter, p, kCmdRefuse);
    const auto& allow = p.buttons[0].rect;
    const auto& deny = p.buttons[1].rect;
    auto px = [dpi](int n) { return kz::platform::scale_px(n, dpi); };
    // Body of the primary button, off its text.
    EXPECT_EQ(bmp.pixel(allow.left + px(8), allow.top + allow.height() / 2), 0x2F5D8AU);
    // The refuse button has the focus: its border turns accent; its face stays white.
    EXPECT_EQ(bmp.pixel(deny.left + px(3), deny.top + deny.height() / 2), 0x2F5D8AU);
    EXPECT_EQ(bmp.pixel(deny.left + px(10), deny.top + px(8)), 0xFFFFFFU);
    // The accent strip along the card's top, the warning panel, the page under the card.
    EXPECT_EQ(bmp.pixel(px(220), px(57) + px(16) + 1), 0x2F5D8AU);
    auto warn = std::find_if(p.labels.begin(), p.labels.end(), [](const auto& l) { return l.background == 0xFFF6E0; });
    ASSERT_NE(warn, p.labels.end());
    EXPECT_EQ(bmp.pixel(warn->rect.left - px(6), warn->rect.top), 0xFFF6E0U);
    EXPECT_EQ(bmp.pixel(px(4), p.height - 2), 0xFFFFFFU);
    // The logo tile and its teal arcs are there.
    EXPECT_EQ(bmp.pixel(px(24) + px(3), px(14) + px(14)), 0x2F5D8AU);
    int teal = 0;
    for (int y = px(14); y < px(42); ++y) {
      for (int x = px(24); x < px(52); ++x) teal += bmp.pixel(x, y) == 0x7FD1B9U;
    }
    EXPECT_GT(teal, 0);
  }
}

}  // namespace
}  // namespace kz::gui
