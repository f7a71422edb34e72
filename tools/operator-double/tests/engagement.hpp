// One engagement across three processes: the service double, kovra-wz
// --console and the operator double, all on 127.0.0.1, each started here with
// its output in a file of a private directory, each killed if it outlives its
// bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kz::tools::e2e {

using namespace std::chrono_literals;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A child process with standard input from /dev/null and its output in files.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  bool start(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err) {
    out_ = out;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<std::string> envs = env;
      envs.push_back("PATH=/usr/bin:/bin");
      std::vector<char*> envp;
      for (auto& s : envs) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return true;
  }

  std::string out() const { return slurp(out_); }
  bool running() {
    if (pid_ <= 0 || exit_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // The exit code, or nothing when it did not end within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return !running(); }, limit);
    return exit_;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  void kill() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(3s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path out_;
};

struct OperatorScript {
  bool wrong_code = false;  // type the shown code with its first digit changed
  unsigned attempts = 1;
  std::vector<std::string> extra;  // more options for the operator double
};

class Engagement {
 public:
  Engagement() {
    char tmpl[] = "/tmp/kz-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
  }
  ~Engagement() {
    agent.kill();
    op.kill();
    service.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }

  // The service double up with its keys written; the agent's settings file
  // made, with `network` as its "network" object when given.
  bool start_service(const std::string& network = {}) {
    if (!service.start(SERVICE_DOUBLE_EXE,
                       {"--ca-file", path("ca.pem"), "--port-file", path("port"), "--authz-root-file", path("root"),
                        "--control-key-file", path("control.key")},
                       {}, dir_ / "service.out", dir_ / "service.err")) {
      return false;
    }
    if (!wait_until([&] { return slurp(dir_ / "port").ends_with("\n"); }, 20s)) return false;
    auto port = slurp(dir_ / "port");
    port.pop_back();
    origin_ = "https://127.0.0.1:" + port;
    auto root = slurp(dir_ / "root");
    if (root.ends_with("\n")) root.pop_back();
    std::ofstream(dir_ / "s.json") << R"({"servers":{"api":")" << origin_ << R"(","auth":")" << origin_
                                   << R"("},"trust":{"authz_root_public_key":")" << root << R"("})"
                                   << (network.empty() ? "" : R"(,"network":)" + network) << "}";
    return true;
  }

  // kovra-wz --console (window mode when `console` is false); with a display
  // when `display` is set.
  bool start_agent(std::optional<std::string> display, bool console = true) {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_.string(), "SSL_CERT_FILE=" + path("ca.pem"),
                                 "HOME=" + dir_.string()};
    if (display) {
      env.push_back("DISPLAY=" + *display);
      // xvfb-run guards its server with a cookie.
      if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xauth);
      // In sanitizer builds: what fontconfig keeps for the process is not the agent's leak.
      env.push_back("LSAN_OPTIONS=suppressions=" KZ_FIXTURES "/lsan_fontconfig.supp:print_suppressions=0");
    }
    std::vector<std::string> args{"--config", path("s.json")};
    if (console) args.insert(args.begin(), "--console");
    return agent.start(KOVRA_WZ_EXE, args, env, dir_ / "agent.out", dir_ / "agent.err");
  }

  // The digits after `label` in the agent's offer ("  ID:" and "  Código:").
  std::optional<std::string> shown(std::string_view label) {
    std::string found;
    wait_until(
        [&] {
          auto text = agent.out();
          auto at = text.find(label);
          if (at == std::string::npos) return false;
          auto eol = text.find('\n', at);
          if (eol == std::string::npos) return false;
          for (auto c : text.substr(at + label.size(), eol - at - label.size())) {
            if (c >= '0' && c <= '9') found += c;
          }
          return true;
        },
        20s);
    if (found.empty()) return std::nullopt;
    return found;
  }

  bool start_operator(const OperatorScript& script) {
    auto id = shown("  ID:");
    auto code = shown("  Código:");
    if (!id || !code) return false;
    if (script.wrong_code) (*code)[0] = (*code)[0] == '9' ? '0' : static_cast<char>((*code)[0] + 1);
    // Typed as the technician would, kept off the command line.
    std::ofstream(dir_ / "code.txt") << *code << "\n";
    std::vector<std::string> args{"--origin",  origin_,  "--ca-file",   path("ca.pem"),
                                  "--control-key-file", path("control.key"), "--public-id", *id,
                                  "--code-file", path("code.txt"), "--attempts",  std::to_string(script.attempts),
                                  "--timeout-ms", "60000"};
    args.insert(args.end(), script.extra.begin(), script.extra.end());
    return op.start(OPERATOR_DOUBLE_EXE, args, {}, dir_ / "operator.out", dir_ / "operator.err");
  }

  bool agent_says(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return agent.out().find(text) != std::string::npos; }, limit);
  }
  bool operator_says(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return op.out().find(text) != std::string::npos; }, limit);
  }
  std::string agent_log() const { return slurp(dir_ / "agent.err"); }
  bool agent_logs(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return agent_log().find(text) != std::string::npos; }, limit);
  }

  // Everything the three processes wrote, for failure messages.
  std::string transcript() const {
    std::string t;
    for (auto name : {"agent.out", "agent.err", "operator.out", "operator.err", "service.err"}) {
      t += std::string("--- ") + name + "\n" + slurp(dir_ / name);
    }
    return t;
  }

  Child service;
  Child agent;
  Child op;

 private:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
  std::string origin_;
};

}  // namespace kz::tools::e2e
