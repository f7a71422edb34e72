// Helpers for the tests that run the built kovra-wz as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovra_wz::testing {

struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A private directory (mode 0700) removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kz-nimbrel-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0700);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `exe args...` with `env` added to a minimal environment, feeding
// `input` on standard input; killed after `limit`.
inline ChildResult run_child(const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    auto w = ::write(in_pipe[1], input.data(), input.size());
    static_cast<void>(w);
  }
  ::close(in_pipe[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      auto n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) out_open = false; else r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      auto n = ::read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) err_open = false; else r.err.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Starts `kovra-wz --console --config <config>` with standard input from
// /dev/null, its output in out.txt and err.txt of `dir`, and nothing in its
// environment but XDG_RUNTIME_DIR=<dir> and SSL_CERT_FILE=<ca>.
inline pid_t spawn_agent(const TempDir& dir, const std::filesystem::path& config, const std::filesystem::path& ca) {
  std::string xdg = "XDG_RUNTIME_DIR=" + dir.path().string();
  std::string cert = "SSL_CERT_FILE=" + ca.string();
  std::string c = config.string();
  std::string out = (dir.path() / "out.txt").string();
  std::string err = (dir.path() / "err.txt").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    char* argv[] = {const_cast<char*>(KOVRA_WZ_EXE), const_cast<char*>("--console"), const_cast<char*>("--config"),
                    c.data(), nullptr};
    char* envp[] = {xdg.data(), cert.data(), nullptr};
    ::execve(KOVRA_WZ_EXE, argv, envp);
    ::_exit(127);
  }
  return pid;
}

// The child's exit code within `limit`: -1 when a signal ended it, -2 when
// it had to be killed.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The texts of the log lines, without their stamp and pid.
inline std::vector<std::string> log_texts(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(read_file(log))) {
    auto p = line.find(" pid=");
    if (p == std::string::npos) continue;
    auto sp = line.find(' ', p + 1);
    out.push_back(sp == std::string::npos ? std::string() : line.substr(sp + 1));
  }
  return out;
}

inline constexpr const char* kRootKey = "EDOcwk9OCnFzR4cZ1ELy_3StJ4eeQ4x-1SPYnIcXSdc";

}  // namespace kovra_wz::testing
