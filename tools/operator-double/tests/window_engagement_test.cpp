// kovra-wz in window mode, the program as a user starts it (its window module
// beside it), against the service and operator doubles in their own
// processes: the access request comes up in the main window, and a key or a
// click there decides the engagement and its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "engagement.hpp"
#include "kz/gui/cards.hpp"
#include "../../../libs/kz-platform-x11/tests/x11_test_support.hpp"

namespace kz::tools::e2e {
namespace {

std::string xdotool(const std::string& args) {
  std::string cmd = "DISPLAY='" + kz::test::shared_display() + "' timeout 10 xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The visible window of the class whose title is `title`.
std::optional<std::string> window_titled(const std::string& window_class, const std::string& title) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        std::istringstream ids(xdotool("search --onlyvisible --class " + window_class));
        for (std::string id; ids >> id;) {
          auto name = xdotool("getwindowname " + id);
          if (!name.empty() && name.back() == '\n') name.pop_back();
          if (name == title) {
            found = id;
            return true;
          }
        }
        return false;
      },
      30s);
  return found;
}

class WindowEngagement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kz::test::shared_display().empty()) << "no X display";
    ASSERT_TRUE(e.start_service()) << e.transcript();
    ASSERT_TRUE(e.start_agent(kz::test::shared_display(), false)) << e.transcript();
    ASSERT_TRUE(e.start_operator({})) << e.transcript();
  }
  Engagement e;
};

TEST_F(WindowEngagement, EscOnTheAccessRequestRefusesAndTheFinishCloses) {
  auto consent = window_titled("KovraZoltMain", "KOVRA ZOLT — Pedido de acesso");
  ASSERT_TRUE(consent) << e.transcript();
  xdotool("windowfocus --sync " + *consent);
  xdotool("key Escape");
  ASSERT_TRUE(e.operator_says("fim: consent_rejected")) << e.transcript();
  EXPECT_EQ(e.op.out().find("operador: sdp_offer"), std::string::npos) << e.transcript();
  // The finish card waits for its user; Esc there closes it (the offer card,
  // which shares its caption and may come first, ignores Esc).
  ASSERT_TRUE(e.agent_says("Acesso não permitido. Nada foi transmitido.")) << e.transcript();
  auto finish = window_titled("KovraZoltMain", "KOVRA ZOLT — Nimbrel");
  ASSERT_TRUE(finish) << e.transcript();
  EXPECT_TRUE(e.agent.running());
  std::optional<int> rc;
  for (int i = 0; i < 20 && !rc; ++i) {
    xdotool("windowfocus --sync " + *finish);
    xdotool("key Escape");
    rc = e.agent.wait_exit(500ms);
  }
  EXPECT_EQ(rc, 10) << e.transcript();
}

// Clicking "Permitir" where the page model puts it grants what was asked.
TEST_F(WindowEngagement, PermitirGrantsTheRequestedPermissions) {
  auto consent = window_titled("KovraZoltMain", "KOVRA ZOLT — Pedido de acesso");
  ASSERT_TRUE(consent) << e.transcript();
  // The card the agent shows for the operator double's request, at 96 DPI.
  kz::gui::BridgeSnapshot shown;
  shown.consent = kz::gui::ConsentView{"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo",
                                       {"keyboard", "mouse", "view"}, 1, 60, false, 65};
  auto page = kz::gui::consent_card(shown, kz::gui::UiLanguage::Portuguese, 96, true);
  const kz::gui::PageButton* allow = nullptr;
  for (const auto& b : page.buttons) {
    if (b.id == kz::gui::kCmdAllow) allow = &b;
  }
  ASSERT_NE(allow, nullptr);
  std::istringstream lines(xdotool("getwindowgeometry --shell " + *consent));
  int x = 0, y = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
    if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
  }
  x += (allow->rect.left + allow->rect.right) / 2;
  y += (allow->rect.top + allow->rect.bottom) / 2;
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  ASSERT_TRUE(e.operator_says("consentimento aceito: keyboard,mouse,view")) << e.transcript();
  // With no transport to answer the offer the session ends, and with it the run.
  ASSERT_TRUE(e.operator_says("fim: negotiation_failed")) << e.transcript();
  ASSERT_TRUE(e.agent_says("A sessão foi encerrada.")) << e.transcript();
  std::optional<int> rc;
  for (int i = 0; i < 20 && !rc; ++i) {
    xdotool("windowfocus --sync " + *consent);
    xdotool("key Escape");
    rc = e.agent.wait_exit(500ms);
  }
  EXPECT_EQ(rc, 14) << e.transcript();
}

}  // namespace
}  // namespace kz::tools::e2e
