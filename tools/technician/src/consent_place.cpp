// Where the agent's access-request card (or its session indicator) puts a button, from the same page
// model the window paints: "X Y" of the button's centre inside the main
// window, for a demo or test that clicks it (xdotool) like its user would.
//   consent-place [permitir|recusar|encerrar] [--dpi N] [--permissions a,b,...]
// The card shown for the operator double's request (its name, e-mail and
// company), in Portuguese.
#include <cstdio>
#include <string>
#include <vector>

#include "kz/gui/cards.hpp"

int main(int argc, char** argv) {
  std::string which = "permitir";
  int dpi = 96;
  std::vector<std::string> permissions{"keyboard", "mouse", "view"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dpi" && i + 1 < argc) {
      dpi = std::stoi(argv[++i]);
    } else if (a == "--permissions" && i + 1 < argc) {
      permissions.clear();
      const std::string v = argv[++i];
      for (std::size_t s = 0; s <= v.size();) {
        auto c = v.find(',', s);
        if (c == std::string::npos) c = v.size();
        if (c > s) permissions.push_back(v.substr(s, c - s));
        s = c + 1;
      }
    } else if (a == "permitir" || a == "recusar" || a == "encerrar") {
      which = a;
    } else {
      std::fprintf(stderr, "uso: consent-place [permitir|recusar|encerrar] [--dpi N] [--permissions a,b,...]\n");
      return 2;
    }
  }
  kz::gui::BridgeSnapshot shown;
  shown.consent = kz::gui::ConsentView{"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo", permissions,
                                       1, 60, false, 65};
  // "encerrar": the indicator's end button, inside the indicator.
  const auto page = which == "encerrar" ? kz::gui::indicator_page(shown, kz::gui::UiLanguage::Portuguese, dpi)
                                        : kz::gui::consent_card(shown, kz::gui::UiLanguage::Portuguese, dpi, true);
  const int wanted = which == "permitir"  ? kz::gui::kCmdAllow
                     : which == "recusar" ? kz::gui::kCmdRefuse
                                          : kz::gui::kCmdEndSession;
  for (const auto& b : page.buttons) {
    if (b.id != wanted) continue;
    std::printf("%d %d\n", (b.rect.left + b.rect.right) / 2, (b.rect.top + b.rect.bottom) / 2);
    return 0;
  }
  std::fprintf(stderr, "consent-place: o cartão não tem esse botão\n");
  return 1;
}
