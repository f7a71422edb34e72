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
  // Refused because no box could be shown, and the log says so.
  EXPECT_NE(slurp(e.dir() / "agent.err").find("consentimento recusado: sem tela disponível"), std::string::npos)
      << e.transcript();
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
  EXPECT_TRUE(e.agent.out().ends_with("Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, "
                                      "abra o Nimbrel de novo (novo ID e novo código).\n"))
      << e.transcript();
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

namespace kz::tools::e2e {
namespace {

// The operator ends the session once the code is confirmed, before any
// consent: the agent's run ends with the reason's exit code and text.
struct OperatorEndCase {
  const char* reason;
  int exit_code;
  const char* last_line;
};

TEST(ConsoleEngagementEnd, OperatorEndAfterTheCodeEndsTheRunWithTheReasonsCode) {
  static constexpr OperatorEndCase kCases[] = {
      {"ended_by_operator", 0, "Atendimento encerrado.\n"},
      {"revoked", 13, "Acesso revogado.\n"},
      {"expired", 14, "A sessão foi encerrada.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    Engagement run;
    ASSERT_TRUE(run.start_service()) << run.transcript();
    ASSERT_TRUE(run.start_agent(std::nullopt)) << run.transcript();
    ASSERT_TRUE(run.start_operator({.extra = {"--end-after", "pake", "--end", c.reason}})) << run.transcript();
    auto rc = run.agent.wait_exit(30s);
    ASSERT_TRUE(rc.has_value()) << run.transcript();
    EXPECT_EQ(*rc, c.exit_code) << run.transcript();
    EXPECT_TRUE(run.agent.out().ends_with(c.last_line)) << run.transcript();
    EXPECT_TRUE(run.operator_says(std::string("fim: ") + c.reason)) << run.transcript();
    EXPECT_EQ(run.op.wait_exit(10s), 0) << run.transcript();
  }
}

}  // namespace
}  // namespace kz::tools::e2e
