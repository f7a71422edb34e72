#include "kz/gui/gallery.hpp"

namespace kz::gui {

namespace {

OfferView sample_offer() {
  return OfferView{group_support_id_display("482913657"), group_code_display("4821937560"), 10};
}

ConsentView sample_consent(std::vector<std::string> perms, bool unattended) {
  return ConsentView{"Ana Souza", "ana.souza@suporte-agil.com.br", "Suporte Ágil Ltda.", std::move(perms), 1, 60,
                     unattended, 60};
}

}  // namespace

std::string_view language_code(UiLanguage lang) noexcept {
  switch (lang) {
    case UiLanguage::English: return "en";
    case UiLanguage::Spanish: return "es";
    case UiLanguage::Portuguese: break;
  }
  return "pt";
}

std::vector<GalleryScene> gallery_scenes() {
  std::vector<GalleryScene> out;
  BridgeSnapshot s;
  out.push_back({"offer-loading", s});
  s.offer = sample_offer();
  out.push_back({"offer", s, false, true});
  s.notice = Notice{"wrong_code", "2"};
  out.push_back({"offer-notice", s});
  s.notice.reset();
  s.consent = sample_consent({"view", "keyboard", "mouse"}, false);
  out.push_back({"consent", s, false, true});
  s.consent = sample_consent({"view", "keyboard", "mouse", "clipboard", "files"}, true);
  out.push_back({"consent-long", s});
  s.consent.reset();
  s.session = SessionView{{"view", "keyboard", "mouse"}, OperatorIdentity{"Ana Souza", "ana@x", "Suporte Ágil Ltda."}};
  out.push_back({"session", s, false, true});
  out.push_back({"indicator", s, true, true});
  BridgeSnapshot anonymous;
  anonymous.session = SessionView{{"view"}, std::nullopt};
  out.push_back({"indicator-anonymous", anonymous, true});
  BridgeSnapshot f;
  f.finish = Finish{"ended", std::nullopt, 0};
  out.push_back({"finish", f, false, true});
  f.finish = Finish{"error", std::string("WZ-RT"), 1};
  out.push_back({"finish-error", f});
  f.finish = Finish{"network", std::string("WZ-NET"), 1};
  out.push_back({"finish-network", f});
  BridgeSnapshot st;
  st.stavel_mode = true;
  out.push_back({"stavel-loading", st});
  st.stavel = StavelView{"RECEPCAO-01", std::string("Clínica Sorriso"), std::string("3f9c2a7e-1b4d"), 1, 0};
  out.push_back({"stavel", st, false, true});
  return out;
}

Page gallery_page(const GalleryScene& scene, UiLanguage lang, int dpi) {
  if (scene.indicator) return indicator_page(scene.snapshot, lang, dpi);
  return card_page(select_card(scene.snapshot), scene.snapshot, lang, dpi, true);
}

}  // namespace kz::gui
