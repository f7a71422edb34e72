// The service double as a program: serves the standard routes on 127.0.0.1
// until SIGINT or SIGTERM.
//   service-double [--ca-file PATH] [--port-file PATH] [--port N] [--authz-root-file PATH]
//                  [--control-key-file PATH]
// With --control-key-file the key that signs authorization tokens is made
// from a seed written there, so an operator double in another process can
// sign them; GET /test/agent gives it the agent's public key.
// Exits 0 after the signal, 1 when it cannot start, 2 on a bad command line
// (with the reason and the usage); --help prints the options and exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "kz/tools/service_connections.hpp"
#include "kz/tools/operator_link.hpp"
#include "kz/tools/service_double.hpp"

namespace {

constexpr std::string_view kUsage =
    "uso: service-double [--ca-file ARQUIVO] [--port-file ARQUIVO] [--port N] [--authz-root-file ARQUIVO]\n"
    "                    [--control-key-file ARQUIVO]\n";

constexpr std::string_view kHelp =
    "O serviço local de teste: atende as rotas do serviço em https://127.0.0.1 até SIGINT ou SIGTERM.\n"
    "  --ca-file ARQUIVO           grava ali o certificado da CA de teste (o SSL_CERT_FILE do agente)\n"
    "  --port N                    a porta (0 ou sem ela: uma porta livre)\n"
    "  --port-file ARQUIVO         grava ali a porta em uso\n"
    "  --authz-root-file ARQUIVO   grava ali a chave raiz (trust.authz_root_public_key do agente)\n"
    "  --control-key-file ARQUIVO  grava ali a semente da chave que assina as autorizações (para o operator-double)\n"
    "  -h, --help                  mostra este texto\n";

struct Args {
  kz::tools::ServiceDoubleOptions options;
  std::string port_file;
  std::string authz_root_file;
  std::string control_key_file;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long n = std::stoul(std::string(text));
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// A refused command line: the reason, then the usage.
int refuse(const std::string& why) {
  std::fprintf(stderr, "service-double: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Reads the command line into `args`; an exit code when the program stops here.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (a != "--ca-file" && a != "--port-file" && a != "--port" && a != "--authz-root-file" &&
        a != "--control-key-file") {
      return refuse("argumento inesperado: " + std::string(a));
    }
    if (i + 1 >= argc) return refuse("falta o valor de " + std::string(a));
    const std::string value = argv[++i];
    if (a == "--ca-file") {
      args.options.ca_file = value;
    } else if (a == "--port-file") {
      args.port_file = value;
    } else if (a == "--authz-root-file") {
      args.authz_root_file = value;
    } else if (a == "--control-key-file") {
      args.control_key_file = value;
    } else if (auto port = parse_port(value)) {
      args.options.port = *port;
    } else {
      return refuse("porta inválida: " + value);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (auto stop = parse_args(argc, argv, args)) return *stop;
  const auto& options = args.options;
  const auto& port_file = args.port_file;
  const auto& authz_root_file = args.authz_root_file;
  const auto& control_key_file = args.control_key_file;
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
