// How a running engagement ends: Ctrl+C, the code's validity running out, and
// a closed standard input that must not end it.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include "kz/tools/service_double.hpp"
#include "test_support.hpp"

namespace kovra_wz::testing {
namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    route = kz::tools::PublicIdsRoute::install(*service);
    cfg = dir.write("s.json", R"({"servers":{"api":")" + service->origin() + R"(","auth":")" + service->origin() +
                                  R"("},"trust":{"authz_root_public_key":")" + kRootKey + R"("}})");
  }

  pid_t spawn() { return spawn_agent(dir, cfg, service->ca_file()); }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(dir.path() / "out.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::shared_ptr<kz::tools::PublicIdsRoute> route;
  std::filesystem::path cfg;
};

TEST_F(Lifecycle, InterruptEndsAsClosedByTheUserEvenWithStdinClosed) {
  pid_t pid = spawn();
  ASSERT_TRUE(wait_for_output("Digite  e + Enter  a qualquer momento para encerrar.", std::chrono::seconds(20)));
  // Standard input is already at its end: the engagement is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(read_file(dir.path() / "out.txt").ends_with("Nimbrel encerrado.\n"));
  auto log = log_texts(dir.path() / "KOVRA" / "wz.log");
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[1], "fim user_closed saída=0");
}

TEST_F(Lifecycle, CodeExpiresWithItsValidity) {
  route->push(kz::tools::valid_public_id_reply("123456789", std::chrono::seconds(2)));
  pid_t pid = spawn();
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), 12);
  auto out = read_file(dir.path() / "out.txt");
  EXPECT_NE(out.find("  Válidos por até 1 min e para um único atendimento.\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("O código expirou. Para um novo atendimento, abra o Nimbrel de novo.\n")) << out;
  auto log = log_texts(dir.path() / "KOVRA" / "wz.log");
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[1], "fim expired saída=12");
}

TEST_F(Lifecycle, PastExpiryShowsZeroMinutesAndEndsAtOnce) {
  route->push(kz::tools::valid_public_id_reply("123456789", std::chrono::seconds(-30)));
  pid_t pid = spawn();
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), 12);
  EXPECT_NE(read_file(dir.path() / "out.txt").find("  Válidos por até 0 min"), std::string::npos);
}

TEST_F(Lifecycle, ClosedStandardOutputDoesNotKillTheAgent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: every write gets EPIPE
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(quiet, 2);
    std::string xdg = "XDG_RUNTIME_DIR=" + dir.path().string();
    std::string ca = "SSL_CERT_FILE=" + service->ca_file().string();
    std::string c = cfg.string();
    char* argv[] = {const_cast<char*>(KOVRA_WZ_EXE), const_cast<char*>("--console"), const_cast<char*>("--config"),
                    c.data(), nullptr};
    char* envp[] = {xdg.data(), ca.data(), nullptr};
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(KOVRA_WZ_EXE, argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The run gets as far as its offer; the log shows it is alive.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && route->seen().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kovra_wz::testing

namespace kovra_wz::testing {
namespace {

// Window mode with no screen to show it on: the agent says so and stops
// before asking the service for anything.
TEST_F(Lifecycle, WindowModeWithoutADisplayStopsBeforeAnyRequest) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, "janela principal: sem tela disponível (DISPLAY não definido)"},
      {{{"DISPLAY", ":4079"}}, "janela principal: sem tela disponível (não foi possível abrir \":4079\")"},
  };
  for (const auto& [extra, why] : cases) {
    SCOPED_TRACE(why);
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", dir.path().string()},
                                           {"SSL_CERT_FILE", service->ca_file().string()}};
    env.insert(extra.begin(), extra.end());
    auto r = run_child(KOVRA_WZ_EXE, {"--config", cfg.string()}, env, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "janela indisponível (" + why + "); use --console\n");
    EXPECT_EQ(r.out, "");
    auto log = log_texts(dir.path() / "KOVRA" / "wz.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "janela indisponível: " + why);
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace kovra_wz::testing
