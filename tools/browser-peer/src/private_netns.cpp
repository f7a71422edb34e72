#include "kz/browser/private_netns.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace kz::browser {

namespace {

constexpr const char* kEnter = "ip link set lo up && exec \"$0\" \"$@\"";

std::vector<std::string> unshare_prefix() {
  return {"unshare", ::geteuid() == 0 ? "-n" : "-rn", "--", "/bin/sh", "-c"};
}

// Whether a namespace can be made here at all, by trying one.
bool namespace_works() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<std::string> args = unshare_prefix();
    args.emplace_back("ip link set lo up");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void enter_private_netns(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return;
  }
  const char* inside = std::getenv("KZ_BROWSER_NETNS");
  if (inside != nullptr && std::string_view(inside) == "1") return;
  if (namespace_works()) {
    ::setenv("KZ_BROWSER_NETNS", "1", 1);
    std::vector<std::string> args = unshare_prefix();
    args.emplace_back(kEnter);
    // The binary's own path: /proc/self/exe would name the shell by then.
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.emplace_back(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> next;
    for (auto& a : args) next.push_back(a.data());
    next.push_back(nullptr);
    ::execvp(next[0], next.data());
    ::unsetenv("KZ_BROWSER_NETNS");
  }
  ::setenv("KZ_BROWSER_NETNS_FAILURE", "unshare -n with ip link set lo up failed", 1);
}

}  // namespace kz::browser
