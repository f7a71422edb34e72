// The service double as a program: serves the standard routes on 127.0.0.1
// until SIGINT or SIGTERM.
//   service-double [--ca-file PATH] [--port-file PATH] [--port N] [--authz-root-file PATH]
//                  [--control-key-file PATH]
// With --control-key-file the key that signs authorization tokens is made
// from a seed written there, so an operator double in another process can
// sign them; GET /test/agent gives it the agent's public key.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "kz/tools/service_connections.hpp"
#include "kz/tools/operator_link.hpp"
#include "kz/tools/service_double.hpp"

int main(int argc, char** argv) {
  kz::tools::ServiceDoubleOptions options;
  std::string port_file;
  std::string authz_root_file;
  std::string control_key_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--ca-file") {
      options.ca_file = argv[i + 1];
    } else if (a == "--port-file") {
      port_file = argv[i + 1];
    } else if (a == "--authz-root-file") {
      authz_root_file = argv[i + 1];
    } else if (a == "--control-key-file") {
      control_key_file = argv[i + 1];
    } else if (a == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    } else {
      std::fprintf(stderr,
                   "uso: service-double [--ca-file PATH] [--port-file PATH] [--port N] [--authz-root-file PATH]"
                   " [--control-key-file PATH]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask

  auto service = kz::tools::ServiceDouble::start(options);
  if (!service) {
    std::fprintf(stderr, "service-double: %s\n", service.error().c_str());
    return 1;
  }
  kz::tools::install_standard_routes(**service);
  auto connections = kz::tools::install_service_connections(**service);
  kz::tools::install_agent_key_route(**service);
  if (!control_key_file.empty()) {
    auto control = kz::tools::make_control_key_file(control_key_file);
    if (!control) {
      std::fprintf(stderr, "service-double: %s\n", control.error().c_str());
      return 1;
    }
    connections.keys =
        kz::tools::AuthzKeysRoute::install(**service, kz::identity::SigningKey::generate(), std::move(*control));
  }
  if (!authz_root_file.empty()) {
    std::ofstream(authz_root_file) << connections.root_key_text() << "\n";
  }
  if (!port_file.empty()) {
    std::ofstream(port_file) << (*service)->port() << "\n";
  }
  std::printf("service-double %s ca=%s\n", (*service)->origin().c_str(), (*service)->ca_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*service)->stop();
  return 0;
}
