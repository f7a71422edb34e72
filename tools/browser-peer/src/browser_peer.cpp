#include "kz/browser/browser_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kz::browser {

namespace {

// Requests larger than this are refused: the page never sends more than an
// SDP text and a stats report.
constexpr std::size_t kMaxRequest = 256 * 1024;

}  // namespace

std::optional<std::string> find_chromium() {
  if (const char* env = std::getenv("KZ_CHROMIUM"); env != nullptr && *env != '\0') {
    if (::access(env, X_OK) == 0) return std::string(env);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string response(int status, std::string_view type, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : status == 404 ? "Not Found" : "Bad Request";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  r += "Content-Type: " + std::string(type) + "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace

std::optional<std::string> browser_unavailable() {
  if (!find_chromium()) {
    return "chromium is not installed (scripts/bootstrap installs it): browser tests skipped";
  }
  if (const char* ns = std::getenv("KZ_BROWSER_NETNS"); ns == nullptr || std::string_view(ns) != "1") {
    const char* why = std::getenv("KZ_BROWSER_NETNS_FAILURE");
    return std::string("no private network namespace with only lo (needs root or user namespaces") +
           (why != nullptr ? std::string(": ") + why : std::string()) + "): browser tests skipped";
  }
  return std::nullopt;
}

std::string BrowserStats::get(std::string_view key) const {
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string() : it->second;
}

std::uint64_t BrowserStats::number(std::string_view key) const {
  const std::string v = get(key);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(v.c_str(), nullptr, 10);
}

BrowserStats BrowserStats::parse(std::string_view text) {
  BrowserStats s;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq > 0) s.values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return s;
}

struct BrowserPeer::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string page;
  std::optional<std::string> offer;
  std::optional<std::string> answer;
  std::vector<BrowserCandidate> candidates;
  bool candidates_complete = false;
  std::vector<std::string> remote_candidates;  // "mid\tcandidate"
  std::optional<BrowserStats> stats;
  std::vector<std::string> logs;
  std::vector<std::string> commands;
};

BrowserPeer::BrowserPeer(BrowserOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

BrowserPeer::~BrowserPeer() {
  stop_browser();
  if (server_.joinable()) {
    server_.request_stop();
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    server_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!profile_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
  }
}

void BrowserPeer::stop_browser() {
  if (browser_pid_ <= 0) return;
  ::kill(-browser_pid_, SIGKILL);
  ::kill(browser_pid_, SIGKILL);
  int status = 0;
  while (::waitpid(browser_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  browser_pid_ = -1;
}

bool BrowserPeer::start() {
  auto chromium = find_chromium();
  if (!chromium) {
    failure_ = "chromium not found";
    return false;
  }
  shared_->page = options_.page;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    failure_ = std::string("relay socket: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  server_ = std::jthread([this](std::stop_token stop) { serve(stop); });

  char tmpl[] = "/tmp/kz-chromium-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    failure_ = std::string("profile directory: ") + std::strerror(errno);
    return false;
  }
  profile_dir_ = tmpl;
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/page.html";
  if (!options_.query.empty()) url += "?" + options_.query;
  std::vector<std::string> args = {*chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--user-data-dir=" + profile_dir_,
                                   "--use-fake-ui-for-media-stream",
                                   "--allow-loopback-in-peer-connection",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync"};
  // Chromium refuses to run as root with its sandbox.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.insert(args.end(), options_.extra_flags.begin(), options_.extra_flags.end());
  args.push_back(url);
  const std::string log_path = profile_dir_ + "/chromium.log";

  const pid_t pid = ::fork();
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  browser_pid_ = pid;
  return true;
}

void BrowserPeer::serve(std::stop_token stop) {
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    std::vector<Client> keep;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) keep.push_back({fd, {}});
    }
    // Only the clients that were polled have an entry in fds.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short ev = fds[i + 2].revents;
      bool done = false;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = !(n < 0 && (errno == EAGAIN || errno == EINTR));
        } else {
          c.in.append(buf, static_cast<std::size_t>(n));
        }
      }
      const std::size_t head_end = c.in.find("\r\n\r\n");
      if (!done && c.in.size() > kMaxRequest) {
        write_all(c.fd, response(400, "text/plain", "too large"));
        done = true;
      } else if (!done && head_end != std::string::npos) {
        std::string_view head(c.in.data(), head_end);
        std::size_t length = 0;
        for (std::string_view key : {"Content-Length:", "content-length:"}) {
          if (auto at = head.find(key); at != std::string_view::npos) {
            length = std::strtoul(std::string(head.substr(at + key.size(), 16)).c_str(), nullptr, 10);
          }
        }
        if (c.in.size() >= head_end + 4 + length) {
          const std::string body = c.in.substr(head_end + 4, length);
          const std::string_view line = head.substr(0, head.find("\r\n"));
          const std::size_t sp1 = line.find(' ');
          const std::size_t sp2 = line.find(' ', sp1 + 1);
          const std::string method(line.substr(0, sp1));
          const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
          std::string reply;
          {
            std::lock_guard lock(shared_->mutex);
            Shared& s = *shared_;
            if (method == "GET" && target.starts_with("/page.html")) {
              reply = response(200, "text/html; charset=utf-8", s.page);
            } else if (method == "POST" && target == "/offer") {
              s.offer = body;
              reply = response(204, "text/plain", "");
            } else if (method == "GET" && target == "/answer") {
              reply = s.answer ? response(200, "application/sdp", *s.answer) : response(204, "text/plain", "");
            } else if (method == "POST" && target == "/candidate") {
              if (body == "end-of-candidates") {
                s.candidates_complete = true;
              } else {
                const std::size_t t1 = body.find('\t');
                const std::size_t t2 = body.find('\t', t1 + 1);
                if (t1 != std::string::npos && t2 != std::string::npos) {
                  s.candidates.push_back({body.substr(0, t1), std::atoi(body.substr(t1 + 1, t2 - t1 - 1).c_str()),
                                          body.substr(t2 + 1)});
                }
              }
              reply = response(204, "text/plain", "");
            } else if (method == "GET" && target.starts_with("/remote-candidates?from=")) {
              const std::size_t from = std::strtoul(target.c_str() + 24, nullptr, 10);
              std::string lines;
              for (std::size_t k = from; k < s.remote_candidates.size(); ++k) lines += s.remote_candidates[k] + "\n";
              reply = lines.empty() ? response(204, "text/plain", "") : response(200, "text/plain", lines);
            } else if (method == "GET" && target.starts_with("/commands?from=")) {
              const std::size_t from = std::strtoul(target.c_str() + 15, nullptr, 10);
              std::string lines;
              for (std::size_t k = from; k < s.commands.size(); ++k) lines += s.commands[k] + "\n";
              reply = lines.empty() ? response(204, "text/plain", "") : response(200, "text/plain", lines);
            } else if (method == "POST" && target == "/stats") {
              s.stats = BrowserStats::parse(body);
              reply = response(204, "text/plain", "");
            } else if (method == "POST" && target == "/log") {
              s.logs.push_back(body);
              reply = response(204, "text/plain", "");
            } else {
              reply = response(404, "text/plain", "not found");
            }
          }
          shared_->changed.notify_all();
          write_all(c.fd, reply);
          done = true;
        }
      }
      if (done) {
        ::close(c.fd);
      } else {
        keep.push_back(std::move(c));
      }
    }
    clients = std::move(keep);
  }
  for (auto& c : clients) ::close(c.fd);
}

std::optional<std::string> BrowserPeer::wait_offer(SteadyTime deadline) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_until(lock, deadline, [&] { return shared_->offer.has_value(); });
  return shared_->offer;
}

void BrowserPeer::post_answer(std::string sdp) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->answer = std::move(sdp);
  }
  shared_->changed.notify_all();
}

void BrowserPeer::add_remote_candidate(std::string mid, std::string candidate) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->remote_candidates.push_back(mid + "\t" + candidate);
  }
  shared_->changed.notify_all();
}

std::vector<BrowserCandidate> BrowserPeer::candidates() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->candidates;
}

bool BrowserPeer::candidates_complete() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->candidates_complete;
}

bool BrowserPeer::wait_candidate(SteadyTime deadline, const std::function<bool(const BrowserCandidate&)>& pred) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_until(lock, deadline, [&] {
    for (const auto& c : shared_->candidates) {
      if (pred(c)) return true;
    }
    return false;
  });
}

std::optional<std::string> BrowserPeer::wait_log(SteadyTime deadline, std::string_view prefix) {
  std::unique_lock lock(shared_->mutex);
  std::optional<std::string> found;
  shared_->changed.wait_until(lock, deadline, [&] {
    for (const auto& l : shared_->logs) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<BrowserStats> BrowserPeer::wait_stats(SteadyTime deadline,
                                                    const std::function<bool(const BrowserStats&)>& pred) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_until(lock, deadline, [&] { return shared_->stats && pred(*shared_->stats); });
  return shared_->stats;
}

std::optional<BrowserStats> BrowserPeer::last_stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats;
}

void BrowserPeer::command(std::string line) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->commands.push_back(std::move(line));
  }
  shared_->changed.notify_all();
}

void BrowserPeer::send_text(std::string_view label, std::string_view text) {
  command("send " + std::string(label) + " text " + std::string(text));
}

void BrowserPeer::send_bytes(std::string_view label, std::size_t n) {
  command("send " + std::string(label) + " bytes " + std::to_string(n));
}

void BrowserPeer::open_channel(std::string_view label) { command("open " + std::string(label)); }

void BrowserPeer::request_key_frame() { command("keyframe"); }

std::vector<std::string> BrowserPeer::logs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->logs;
}

std::string BrowserPeer::browser_output() const {
  if (profile_dir_.empty()) return {};
  std::string out = read_file(profile_dir_ + "/chromium.log");
  if (out.size() > 4000) out = "..." + out.substr(out.size() - 4000);
  return out;
}

}  // namespace kz::browser
