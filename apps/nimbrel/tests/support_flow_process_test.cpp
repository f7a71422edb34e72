// The built agent against the service double: Ctrl+C (or a console's other
// end signal) while it waits for an operator ends the engagement as closed by
// the user, with its signalling connection closed normally.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "test_support.hpp"

namespace kovra_wz::testing {
namespace {

using namespace std::chrono_literals;

// Ctrl+C, and the signals that stand for a closed terminal (SIGHUP) and a
// logout or service stop (SIGTERM): each ends the engagement the same way.
TEST(SupportFlowProcess, ConsoleEndSignalWhileWaitingEndsAsClosedByTheUser) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    auto service = std::move(*d);
    kz::tools::install_standard_routes(*service);
    auto connections = kz::tools::install_service_connections(*service);
    TempDir dir;
    auto cfg = dir.write("s.json", R"({"servers":{"api":")" + service->origin() + R"(","auth":")" +
                                       service->origin() + R"("},"trust":{"authz_root_public_key":")" +
                                       connections.root_key_text() + R"("}})");
    const auto out_path = dir.path() / "out.txt";
    pid_t pid = spawn_agent(dir, cfg, service->ca_file());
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
    ::kill(pid, signal_number);
    EXPECT_EQ(wait_exit(pid, 15s), 0) << read_file(dir.path() / "err.txt");
    auto out = read_file(out_path);
    EXPECT_NE(out.find("Nimbrel encerrado."), std::string::npos) << out;
    EXPECT_NE(read_file(dir.path() / "KOVRA" / "wz.log").find("fim user_closed saída=0"), std::string::npos);
    ASSERT_TRUE(connections.signaling->wait_for([](const auto& cs) { return cs.back().ended; }, 5s));
    EXPECT_EQ(connections.signaling->connections().back().close_code, std::optional<std::uint16_t>(1000));
    service->stop();
  }
}

}  // namespace
}  // namespace kovra_wz::testing
