// kovra-wz --console against the service and operator doubles in their own
// processes, with no display: the code exchange, the consent request that
// cannot be shown, and the code refused three times.
#include <gtest/gtest.h>

#include "engagement.hpp"

namespace kz::tools::e2e {
namespace {

class ConsoleEngagement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.start_service()) << e.transcript();
    ASSERT_TRUE(e.start_agent(std::nullopt)) << e.transcript();
  }
  Engagement e;
};

TEST_F(ConsoleEngagement, WithoutDisplayTheConsentIsRefusedAndNothingIsSent) {
  ASSERT_TRUE(e.start_operator({})) << e.transcript();
  ASSERT_TRUE(e.agent_says("Código confirmado pelo técnico. Aguardando o pedido de acesso...")) << e.transcript();
  auto rc = e.agent.wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << e.transcript();
  EXPECT_EQ(*rc, 10) << e.transcript();
  EXPECT_TRUE(e.agent.out().ends_with("Acesso não permitido. Nada foi transmitido.\n")) << e.transcript();
  // The operator saw the code accepted, then a refusal and the end; never an offer of its own.
  ASSERT_TRUE(e.operator_says("fim: consent_rejected")) << e.transcript();
  auto op = e.op.out();
  EXPECT_NE(op.find("agente: pake_result"), std::string::npos) << op;
  EXPECT_NE(op.find("consentimento recusado"), std::string::npos) << op;
  EXPECT_EQ(op.find("recusa:"), std::string::npos) << op;  // every signed step checked
  EXPECT_EQ(op.find("operador: sdp_offer"), std::string::npos) << op;
  EXPECT_EQ(e.op.wait_exit(10s), 0) << e.transcript();
  EXPECT_NE(slurp(e.dir() / "KOVRA" / "wz.log").find("fim refused saída=10"), std::string::npos);
}

TEST_F(ConsoleEngagement, WrongCodeThreeTimesLocksTheCode) {
  ASSERT_TRUE(e.start_operator({.wrong_code = true, .attempts = 3})) << e.transcript();
  auto rc = e.agent.wait_exit(40s);
  ASSERT_TRUE(rc.has_value()) << e.transcript();
  EXPECT_EQ(*rc, 11) << e.transcript();
  ASSERT_EQ(e.op.wait_exit(10s), 0) << e.transcript();
  auto op = e.op.out();
  // Each attempt fails the exchange and ends its session; none reaches consent.
  std::size_t failed = 0;
  for (auto at = op.find("agente: pake_failed"); at != std::string::npos; at = op.find("agente: pake_failed", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 3u) << op;
  EXPECT_EQ(op.find("agente: pake_result"), std::string::npos) << op;
  EXPECT_EQ(e.agent.out().find("Código confirmado pelo técnico"), std::string::npos) << e.transcript();
}

}  // namespace
}  // namespace kz::tools::e2e
