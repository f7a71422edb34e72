// kovra-wz --console on a display, against the service and operator doubles
// in their own processes: the consent box appears and a real click on its
// buttons (XTEST, as a user's) decides the engagement.
#include <gtest/gtest.h>

#include "consent_box.hpp"

namespace kz::tools::e2e {
namespace {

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
