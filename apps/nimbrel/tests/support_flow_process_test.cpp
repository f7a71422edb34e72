// The built agent against the service double: Ctrl+C while it waits for an
// operator ends the engagement as closed by the user, with its signalling
// connection closed normally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "test_support.hpp"

namespace kovra_wz::testing {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for the child; -1 when it had to be killed.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(SupportFlowProcess, InterruptWhileWaitingEndsAsClosedByTheUser) {
  auto d = kz::tools::ServiceDouble::start({});
  ASSERT_TRUE(d.has_value()) << d.error();
  auto service = std::move(*d);
  kz::tools::install_standard_routes(*service);
  auto connections = kz::tools::install_service_connections(*service);
  TempDir dir;
  auto cfg = dir.write("s.json", R"({"servers":{"api":")" + service->origin() + R"(","auth":")" + service->origin() +
                                     R"("},"trust":{"authz_root_public_key":")" + connections.root_key_text() +
                                     R"("}})");
  const auto out_path = dir.path() / "out.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::string xdg = "XDG_RUNTIME_DIR=" + dir.path().string();
    std::string ca = "SSL_CERT_FILE=" + service->ca_file().string();
    std::string c = cfg.string();
    char* argv[] = {const_cast<char*>(KOVRA_WZ_EXE), const_cast<char*>("--console"), const_cast<char*>("--config"),
                    c.data(), nullptr};
    char* envp[] = {xdg.data(), ca.data(), nullptr};
    ::execve(KOVRA_WZ_EXE, argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waiting: the offer is out and the connection has said hello.
  bool waiting = connections.signaling->wait_for(
      [](const auto& cs) { return !cs.empty() && cs.back().opened && !cs.back().texts.empty(); }, 15s);
  std::string offer;
  for (int i = 0; i < 500 && offer.find("Código:") == std::string::npos; ++i) {
    offer = read_file(out_path);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  EXPECT_NE(offer.find("Código:"), std::string::npos) << offer;
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << read_file(dir.path() / "err.txt");
  auto out = read_file(out_path);
  EXPECT_NE(out.find("Nimbrel encerrado."), std::string::npos) << out;
  ASSERT_TRUE(connections.signaling->wait_for([](const auto& cs) { return cs.back().ended; }, 5s));
  EXPECT_EQ(connections.signaling->connections().back().close_code, std::optional<std::uint16_t>(1000));
  service->stop();
}

}  // namespace
}  // namespace kovra_wz::testing
