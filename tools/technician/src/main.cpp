// The technician's page on 127.0.0.1, for the demo and by hand: open the
// address it prints in a browser, type the support ID and the code the user
// reads, and the agent's desktop shows in the page.
//   technician --origin URL --ca-file PATH --control-key-file PATH [--port N] [--port-file PATH]
//              [--permissions a,b,...] [--sessions N]
// Ends on SIGINT/SIGTERM, or once N sessions have ended (--sessions); exits 0
// then, 1 when it cannot start, 2 on a bad command line.
#include <curl/curl.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "kz/tools/operator_link.hpp"
#include "kz/tools/technician_server.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char* kUsage =
    "uso: technician --origin URL --ca-file ARQUIVO --control-key-file ARQUIVO [--port N] [--port-file ARQUIVO]\n"
    "                [--permissions a,b,...] [--sessions N]\n";

bool loopback_origin(const std::string& origin) {
  for (std::string_view prefix : {"https://127.0.0.1:", "https://[::1]:"}) {
    if (origin.starts_with(prefix) && origin.size() > prefix.size() &&
        origin.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kz::tools::TechnicianOptions o;
  std::string key_file, port_file;
  unsigned sessions = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "technician: falta o valor de %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--origin") o.origin = v;
    else if (a == "--ca-file") o.ca_file = v;
    else if (a == "--control-key-file") key_file = v;
    else if (a == "--port-file") port_file = v;
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoul(v));
    else if (a == "--sessions") sessions = static_cast<unsigned>(std::stoul(v));
    else if (a == "--permissions") {
      o.permissions.clear();
      for (std::size_t s = 0; s <= v.size();) {
        auto c = v.find(',', s);
        if (c == std::string::npos) c = v.size();
        if (c > s) o.permissions.push_back(v.substr(s, c - s));
        s = c + 1;
      }
    } else {
      std::fprintf(stderr, "technician: argumento inesperado: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o.origin.empty() || o.ca_file.empty() || key_file.empty()) {
    std::fprintf(stderr, "technician: --origin, --ca-file e --control-key-file são obrigatórios\n%s", kUsage);
    return 2;
  }
  if (!loopback_origin(o.origin)) {
    std::fputs("technician: só fala com um serviço em 127.0.0.1 ou ::1\n", stderr);
    return 2;
  }
  if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  auto signer = kz::tools::read_control_key_file(key_file);
  if (!signer) {
    std::fprintf(stderr, "technician: %s\n", signer.error().c_str());
    return 1;
  }
  o.signer = std::move(*signer);
  o.say = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  int rc = 0;
  {
    kz::tools::TechnicianServer server(std::move(o));
    if (auto failed = server.start()) {
      std::fprintf(stderr, "technician: %s\n", failed->c_str());
      rc = 1;
    } else {
      if (!port_file.empty()) std::ofstream(port_file) << server.port() << "\n";
      std::printf("página do técnico: %s\n", server.url().c_str());
      std::fflush(stdout);
      while (!g_stop && (sessions == 0 || server.sessions_done() < sessions)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  curl_global_cleanup();
  return rc;
}
