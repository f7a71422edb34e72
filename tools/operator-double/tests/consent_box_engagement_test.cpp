// kovra-wz --console on a display, against the service and operator doubles
// in their own processes: the consent box appears and a real click on its
// buttons (XTEST, as a user's) decides the engagement.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "engagement.hpp"
#include "../../../libs/kz-platform-x11/tests/x11_test_support.hpp"

namespace kz::tools::e2e {
namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The output of a bounded xdotool run on the test display.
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

std::optional<Geometry> consent_box() {
  std::optional<Geometry> g;
  wait_until(
      [&] {
        std::istringstream ids(xdotool("search --onlyvisible --class KovraWzPergunta"));
        std::string id;
        if (!(ids >> id)) return false;
        // "WINDOW=..\nX=..\nY=..\nWIDTH=..\nHEIGHT=..\nSCREEN=.."
        std::istringstream lines(xdotool("getwindowgeometry --shell " + id));
        Geometry r;
        int found = 0;
        for (std::string line; std::getline(lines, line);) {
          auto eq = line.find('=');
          if (eq == std::string::npos) continue;
          auto key = line.substr(0, eq);
          int v = std::atoi(line.c_str() + eq + 1);
          if (key == "X") r.x = v, ++found;
          if (key == "Y") r.y = v, ++found;
          if (key == "WIDTH") r.width = v, ++found;
          if (key == "HEIGHT") r.height = v, ++found;
        }
        if (found != 4 || r.width <= 0) return false;
        g = r;
        return true;
      },
      30s);
  return g;
}

bool visible(const std::string& window_class) {
  return !xdotool("search --onlyvisible --class " + window_class).empty();
}

// The box's buttons at 96 DPI: "Sim" then "Não", 88 x 26 each, 8 apart,
// 12 from the right and bottom edges.
std::pair<int, int> button_centre(const Geometry& g, bool sim) {
  int right = g.x + g.width - 12 - (sim ? 96 : 0);
  return {right - 44, g.y + g.height - 12 - 13};
}

void click(const Geometry& g, bool sim) {
  auto [x, y] = button_centre(g, sim);
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

class ConsentBoxEngagement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kz::test::shared_display().empty()) << "no X display";
    ASSERT_TRUE(e.start_service()) << e.transcript();
    ASSERT_TRUE(e.start_agent(kz::test::shared_display())) << e.transcript();
    ASSERT_TRUE(e.start_operator({})) << e.transcript();
  }
  Engagement e;
};

TEST_F(ConsentBoxEngagement, NaoRefusesAndNothingIsSent) {
  auto box = consent_box();
  ASSERT_TRUE(box.has_value()) << e.transcript();
  click(*box, false);
  auto rc = e.agent.wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << e.transcript();
  EXPECT_EQ(*rc, 10) << e.transcript();
  EXPECT_TRUE(e.agent.out().ends_with("Acesso não permitido. Nada foi transmitido.\n")) << e.transcript();
  // Refused by the click, not by the prompt's time running out.
  EXPECT_NE(e.agent.out().find("Acesso recusado.\n"), std::string::npos) << e.transcript();
  ASSERT_TRUE(e.operator_says("fim: consent_rejected")) << e.transcript();
  EXPECT_NE(e.op.out().find("consentimento recusado"), std::string::npos) << e.transcript();
  EXPECT_EQ(e.op.out().find("operador: sdp_offer"), std::string::npos) << e.transcript();
}

TEST_F(ConsentBoxEngagement, SimGrantsTheRequestedPermissionsAndTheOfferFollows) {
  auto box = consent_box();
  ASSERT_TRUE(box.has_value()) << e.transcript();
  click(*box, true);
  ASSERT_TRUE(e.operator_says("consentimento aceito: keyboard,mouse,view")) << e.transcript();
  ASSERT_TRUE(e.operator_says("operador: sdp_offer")) << e.transcript();
  EXPECT_EQ(e.agent.out().find("Acesso recusado."), std::string::npos) << e.transcript();
  // With no transport to answer it, the agent ends the session itself.
  EXPECT_TRUE(e.operator_says("fim: negotiation_failed")) << e.transcript();
  EXPECT_EQ(e.op.wait_exit(10s), 0) << e.transcript();
  // The code was used by that session: the run ends with it, cleanly.
  EXPECT_EQ(e.agent.wait_exit(30s), 14) << e.transcript();
  EXPECT_TRUE(e.agent.out().ends_with("A sessão foi encerrada.\n")) << e.transcript();
}

// Ctrl+C while the box waits (as the demo's time limit does): the session
// ends, its box goes, and only then does the finish notice come up.
TEST_F(ConsentBoxEngagement, EndingTheRunWhileTheBoxIsUpClosesItBeforeTheNotice) {
  auto box = consent_box();
  ASSERT_TRUE(box.has_value()) << e.transcript();
  e.agent.signal(SIGINT);
  ASSERT_TRUE(wait_until([] { return visible("KovraWzAviso"); }, 30s)) << e.transcript();
  EXPECT_FALSE(visible("KovraWzPergunta")) << "the consent box is still up under the notice";
  auto rc = e.agent.wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << e.transcript();
  EXPECT_EQ(*rc, 0) << e.transcript();
  EXPECT_TRUE(e.agent.out().ends_with("Atendimento encerrado.\n")) << e.transcript();
  ASSERT_TRUE(e.operator_says("fim: ended_by_agent")) << e.transcript();
  EXPECT_EQ(e.op.out().find("consentimento aceito"), std::string::npos) << e.transcript();
}

}  // namespace
}  // namespace kz::tools::e2e
