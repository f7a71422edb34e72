#include "kz/tools/technician_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kz/tools/control_channel.hpp"
#include "kz/tools/operator_play.hpp"

namespace kz::tools {

namespace {

namespace proto = kz::proto;

// The page never sends more than an SDP text and a report.
constexpr std::size_t kMaxRequest = 256 * 1024;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string response(int status, std::string_view type, std::string_view body) {
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 404 ? "Not Found"
                       : status == 409 ? "Conflict"
                                       : "Bad Request";
  std::string r = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nCache-Control: no-store\r\nConnection: close\r\n"
                              "Content-Length: {}\r\n\r\n",
                              status, reason, type, body.size());
  r += body;
  return r;
}

// The value of `key` in a query ("a=1&b=2"); nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::size_t query_number(std::string_view target, std::string_view key) {
  auto v = query_value(target, key);
  return v ? std::strtoul(v->c_str(), nullptr, 10) : 0;
}

std::string lines_from(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < lines.size(); ++k) out += lines[k] + "\n";
  return out;
}

}  // namespace

struct TechnicianServer::State {
  TechnicianOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::string> drives;
  std::optional<std::string> stats;
  // The session in play (numbered from 1).
  unsigned session = 0;
  bool running = false;
  unsigned done = 0;
  std::optional<std::string> answer;
  std::vector<std::string> agent_candidates;  // "mid\tcandidate"
  std::vector<PeerCandidate> page_candidates;
  bool end_requested = false;

  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::jthread server;
  std::jthread play;

  void tell(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      events.push_back(line);
    }
    changed.notify_all();
    if (options.say) options.say(line);
  }
  void serve(std::stop_token stop);
  std::string handle(const std::string& method, const std::string& target, const std::string& body);
  void run_session(std::stop_token stop, unsigned number, std::string public_id, std::string code,
                   std::string offer);
};

namespace {

// The page as the operator's WebRTC peer, through the server's state; what
// belongs to an earlier session is dropped.
class PagePeer final : public OperatorPeer {
 public:
  PagePeer(TechnicianServer::State& s, unsigned session) : s_(s), session_(session) {}
  void on_answer(const std::string& sdp) override {
    std::lock_guard lock(s_.mutex);
    if (s_.session == session_) s_.answer = sdp;
  }
  void on_agent_candidate(const proto::IceCandidate& candidate) override {
    std::string mid = candidate.sdp_mid ? candidate.sdp_mid->text() : "0";
    std::lock_guard lock(s_.mutex);
    if (s_.session == session_) s_.agent_candidates.push_back(mid + "\t" + candidate.candidate.text());
  }
  std::vector<PeerCandidate> take_candidates() override {
    std::lock_guard lock(s_.mutex);
    if (s_.session != session_) return {};
    return std::exchange(s_.page_candidates, {});
  }

 private:
  TechnicianServer::State& s_;
  unsigned session_;
};

}  // namespace

void TechnicianServer::State::run_session(std::stop_token stop, unsigned number, std::string public_id,
                                          std::string code, std::string offer) {
  ControlChannel channel(options.origin, options.ca_file);
  int rc = 1;
  auto pk = requesting_agent_key(channel);
  if (!pk) {
    tell("erro: o agente não pediu um ID ao serviço");
  } else {
    ControlPlaneKeys keys;
    keys.signer = options.signer.clone();
    OperatorSettings settings;
    settings.audience = options.audience.empty() ? options.origin : options.audience;
    settings.public_id = std::move(public_id);
    settings.agent_pk = *pk;
    settings.typed_code = std::move(code);
    settings.permissions = options.permissions;
    settings.offer_sdp = std::move(offer);
    PagePeer peer(*this, number);
    PlayScript script;
    script.timeout = options.session_timeout;
    script.poll = options.poll;
    script.peer = &peer;
    script.say = [this](const std::string& line) { tell(line); };
    script.end_when = [this, &stop](const OperatorProgress&) {
      std::lock_guard lock(mutex);
      return end_requested || stop.stop_requested();
    };
    ControlChannelLink link(channel);
    rc = play_engagement(link, keys, settings, script);
  }
  {
    std::lock_guard lock(mutex);
    running = false;
    ++done;
  }
  tell(fmt::format("sessão terminou: {}", rc));
}

std::string TechnicianServer::State::handle(const std::string& method, const std::string& target,
                                            const std::string& body) {
  std::unique_lock lock(mutex);
  const bool this_session = query_number(target, "session") == session && session != 0;
  if (method == "GET" && (target == "/" || target.starts_with("/?") || target.starts_with("/index.html"))) {
    return response(200, "text/html; charset=utf-8", technician_page());
  }
  if (method == "POST" && target == "/connect") {
    if (running) return response(409, "text/plain; charset=utf-8", "uma sessão já está em andamento");
    const auto nl1 = body.find('\n');
    const auto nl2 = nl1 == std::string::npos ? nl1 : body.find('\n', nl1 + 1);
    if (nl2 == std::string::npos) return response(400, "text/plain", "ID, código e oferta");
    std::string id = body.substr(0, nl1), code = body.substr(nl1 + 1, nl2 - nl1 - 1), offer = body.substr(nl2 + 1);
    if (play.joinable()) {
      lock.unlock();
      play.join();  // it has told its end already
      lock.lock();
    }
    running = true;
    ++session;
    answer.reset();
    agent_candidates.clear();
    page_candidates.clear();
    end_requested = false;
    const unsigned number = session;
    play = std::jthread([this, number, id = std::move(id), code = std::move(code),
                         offer = std::move(offer)](std::stop_token stop) mutable {
      run_session(stop, number, std::move(id), std::move(code), std::move(offer));
    });
    return response(200, "text/plain", std::to_string(number));
  }
  if (method == "GET" && target.starts_with("/answer?")) {
    return this_session && answer ? response(200, "application/sdp", *answer) : response(204, "text/plain", "");
  }
  if (method == "GET" && target.starts_with("/remote-candidates?")) {
    const std::string lines = this_session ? lines_from(agent_candidates, query_number(target, "from")) : "";
    return lines.empty() ? response(204, "text/plain", "") : response(200, "text/plain", lines);
  }
  if (method == "POST" && target.starts_with("/candidate?")) {
    const auto t1 = body.find('\t');
    const auto t2 = t1 == std::string::npos ? t1 : body.find('\t', t1 + 1);
    if (!this_session || t2 == std::string::npos) return response(400, "text/plain", "");
    page_candidates.push_back({body.substr(t2 + 1), body.substr(0, t1),
                               std::strtoull(body.substr(t1 + 1, t2 - t1 - 1).c_str(), nullptr, 10)});
    return response(204, "text/plain", "");
  }
  if (method == "POST" && target.starts_with("/end")) {
    if (this_session) end_requested = true;
    return response(204, "text/plain", "");
  }
  if (method == "GET" && target.starts_with("/events?")) {
    const std::string lines = lines_from(events, query_number(target, "from"));
    return lines.empty() ? response(204, "text/plain", "") : response(200, "text/plain; charset=utf-8", lines);
  }
  if (method == "GET" && target.starts_with("/drive?")) {
    const std::string lines = lines_from(drives, query_number(target, "from"));
    return lines.empty() ? response(204, "text/plain", "") : response(200, "text/plain; charset=utf-8", lines);
  }
  if (method == "POST" && target == "/drive") {
    for (std::size_t start = 0; start < body.size();) {
      auto nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      if (nl > start) drives.push_back(body.substr(start, nl - start));
      start = nl + 1;
    }
    return response(204, "text/plain", "");
  }
  if (method == "POST" && target == "/stats") {
    stats = body;
    return response(204, "text/plain", "");
  }
  if (method == "GET" && target == "/stats") {
    return response(200, "text/plain", stats.value_or(""));
  }
  if (method == "POST" && target == "/log") {
    lock.unlock();
    if (options.say) options.say("página: " + body);
    return response(204, "text/plain", "");
  }
  return response(404, "text/plain", "not found");
}

void TechnicianServer::State::serve(std::stop_token stop) {
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    std::vector<Client> keep;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) keep.push_back({fd, {}});
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool finished = false;
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          finished = !(n < 0 && (errno == EAGAIN || errno == EINTR));
        } else {
          c.in.append(buf, static_cast<std::size_t>(n));
        }
      }
      const std::size_t head_end = c.in.find("\r\n\r\n");
      if (!finished && c.in.size() > kMaxRequest) {
        write_all(c.fd, response(400, "text/plain", "too large"));
        finished = true;
      } else if (!finished && head_end != std::string::npos) {
        std::string head = c.in.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        if (c.in.size() >= head_end + 4 + length) {
          const std::string_view line(c.in.data(), c.in.find("\r\n"));
          const std::size_t sp1 = line.find(' ');
          const std::size_t sp2 = line.find(' ', sp1 + 1);
          const std::string method(line.substr(0, sp1));
          const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
          const std::string reply = handle(method, target, c.in.substr(head_end + 4, length));
          changed.notify_all();
          write_all(c.fd, reply);
          finished = true;
        }
      }
      if (finished) {
        ::close(c.fd);
      } else {
        keep.push_back(std::move(c));
      }
    }
    clients = std::move(keep);
  }
  for (auto& c : clients) ::close(c.fd);
}

TechnicianServer::TechnicianServer(TechnicianOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

TechnicianServer::~TechnicianServer() {
  auto& s = *state_;
  if (s.play.joinable()) {
    s.play.request_stop();
    s.play.join();
  }
  if (s.server.joinable()) {
    s.server.request_stop();
    if (s.wake[1] >= 0) (void)!::write(s.wake[1], "x", 1);
    s.server.join();
  }
  for (int fd : {s.listen_fd, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> TechnicianServer::start() {
  auto& s = *state_;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(s.options.port);
  socklen_t len = sizeof addr;
  const int one = 1;
  if (s.listen_fd >= 0) ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 32) != 0 || ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.wake, O_CLOEXEC) != 0) {
    return std::string("127.0.0.1: ") + std::strerror(errno);
  }
  s.port = ntohs(addr.sin_port);
  s.server = std::jthread([state = state_](std::stop_token stop) { state->serve(stop); });
  return std::nullopt;
}

std::uint16_t TechnicianServer::port() const { return state_->port; }
std::string TechnicianServer::url() const { return fmt::format("http://127.0.0.1:{}/", state_->port); }

void TechnicianServer::drive(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    state_->drives.push_back(std::move(line));
  }
  state_->changed.notify_all();
}

std::optional<std::string> TechnicianServer::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

std::vector<std::string> TechnicianServer::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

unsigned TechnicianServer::sessions_done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool TechnicianServer::wait_events(std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool(const std::vector<std::string>&)>& pred) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [&] { return pred(state_->events); });
}

}  // namespace kz::tools
