// Shows one console pop-up with sample texts and prints its X window id once
// it is on screen; used to take the screenshots under docs/screenshots.
//   kz-popup-demo yesno|notice|indicator
#include <cstdio>
#include <string_view>
#include <thread>

#include "kz/gui/console_popups.hpp"

namespace {

const char* const kConsent =
    "Pedido de acesso remoto a este computador (Nimbrel).\n\nOperador: Ana Souza\nE-mail: ana.souza@exemplo.com.br\n"
    "Empresa: Suporte Ágil Ltda.\n\nPermissões solicitadas: view, control\n\nATENÇÃO: a KOVRA nunca liga pedindo "
    "acesso ao seu computador. Só informe o ID e o código a quem VOCÊ chamou para atendê-lo.\n\nPermitir o acesso?";
const char* const kFinish = "Acesso não permitido. Nada foi transmitido.";
const char* const kSession =
    "SESSÃO EM ANDAMENTO\nOperador: Ana Souza <ana.souza@exemplo.com.br> — Suporte Ágil Ltda.\nPermissões: view, "
    "control";

void print_window(const kz::gui::ShownPopup& shown) {
  std::printf("%llu\n", static_cast<unsigned long long>(shown.window));
  std::fflush(stdout);
}

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc > 1 ? argv[1] : "";
  kz::gui::PopupOptions options;
  options.on_shown = print_window;
  if (kind == "yesno") {
    auto answer = kz::gui::ask_yes_no(kConsent, options);
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().display().c_str());
      return 1;
    }
    return *answer ? 0 : 10;
  }
  if (kind == "notice") {
    auto shown = kz::gui::show_notice_box(kFinish, options);
    if (!shown) {
      std::fprintf(stderr, "%s\n", shown.error().display().c_str());
      return 1;
    }
    wait_forever();
  }
  if (kind == "indicator") {
    kz::gui::IndicatorOptions indicator;
    indicator.popup = options;
    auto handle = kz::gui::show_session_indicator(kSession, [] { std::exit(0); }, indicator);
    if (!handle) {
      std::fprintf(stderr, "%s\n", handle.error().display().c_str());
      return 1;
    }
    wait_forever();
  }
  std::fprintf(stderr, "uso: kz-popup-demo yesno|notice|indicator\n");
  return 2;
}
