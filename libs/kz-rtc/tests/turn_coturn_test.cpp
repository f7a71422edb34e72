// The TURN client against a real coturn on 127.0.0.1, started and stopped by
// the test: allocate, permission, UDP both ways to a plain socket of the
// test, release and re-allocate on the same 5-tuple, wrong password.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kz/rtc/turn.hpp"

extern char** environ;

namespace kz::rtc::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

int udp_socket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
sockaddr_in to_sockaddr(const SocketAddr& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  std::memcpy(&a.sin_addr, s.ip.bytes.data(), 4);
  return a;
}
SocketAddr loopback(std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, 1), port}; }

// A free UDP port, by asking the kernel for one.
std::uint16_t free_port() {
  const int fd = udp_socket();
  const auto p = port_of(fd);
  ::close(fd);
  return p;
}

class Coturn {
 public:
  explicit Coturn(std::vector<std::string> extra = {}) {
    port_ = free_port();
    const std::uint16_t base = static_cast<std::uint16_t>(40000 + (::getpid() % 2000) * 10);
    std::vector<std::string> args{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port_), "--lt-cred-mech", "--user=U:P",
                                  "--realm=R", "--no-tls", "--no-dtls", "--no-tcp-relay", "--allow-loopback-peers",
                                  "--no-cli", "--min-port=" + std::to_string(base),
                                  "--max-port=" + std::to_string(base + 9), "--log-file=stdout", "--no-stdout-log"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  SocketAddr address() const { return loopback(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs one client on one socket with the real clock until `done` holds or
// the bound passes. The server's readiness is probed by the client's own
// retransmitted Allocate; nothing sleeps.
struct Driver {
  int fd;
  Client client;
  Clock::time_point epoch = Clock::now();
  std::vector<Event> events;
  std::vector<Bytes> received;
  bool closed = false;

  Driver(int socket_fd, SocketAddr server, std::string_view password, Settings s = {})
      : fd(socket_fd), client(loopback(port_of(socket_fd)), server, Credentials("U", password), std::move(s)) {}
  Nanos now() const {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count());
  }
  void flush() {
    while (auto d = client.next_transmit()) {
      const auto to = to_sockaddr(d->destination);
      (void)::sendto(fd, d->data.data(), d->data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  bool run(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto until = Clock::now() + bound;
    while (!done() && Clock::now() < until) {
      const auto p = client.poll(now());
      if (std::holds_alternative<Closed>(p)) closed = true;
      flush();
      while (auto e = client.next_event()) events.push_back(std::move(*e));
      if (done()) break;
      int wait_ms = 50;
      if (const auto* w = std::get_if<WaitUntil>(&p)) {
        const auto left = static_cast<std::int64_t>(w->at) - static_cast<std::int64_t>(now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left / 1'000'000 + 1, 1, 50));
      }
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, wait_ms) > 0) {
        Bytes buf(2048);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          buf.resize(static_cast<std::size_t>(n));
          const auto r = client.receive(buf, now());
          if (const auto* pd = std::get_if<PeerData>(&r))
            received.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(pd->offset),
                                  buf.begin() + static_cast<std::ptrdiff_t>(pd->offset + pd->length));
        }
      }
    }
    return done();
  }
  bool has_event(auto pred) const {
    for (const auto& e : events)
      if (pred(e)) return true;
    return false;
  }
};

bool peer_receive(int fd, Bytes& out, sockaddr_in& from, int bound_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, bound_ms) <= 0) return false;
  out.resize(2048);
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

TEST(TurnCoturn, AllocatePermitRelayBothWaysReleaseAndWrongPassword) {
  Coturn server;
  ASSERT_TRUE(server.started()) << "turnserver could not be started";

  const int fd = udp_socket();
  ASSERT_GE(fd, 0);
  const std::uint16_t local_port = port_of(fd);
  {
    Driver d(fd, server.address(), "P");
    auto allocated = [&] { return d.client.relayed().has_value() || d.closed; };
    ASSERT_TRUE(d.run(allocated, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(d.client.relayed()) << "no allocation";
    const SocketAddr relayed = *d.client.relayed();

    const int peer = udp_socket();
    ASSERT_GE(peer, 0);
    const SocketAddr peer_addr = loopback(port_of(peer));
    ASSERT_TRUE(d.client.create_permission(Transport::Udp, peer_addr.ip, d.now()));
    ASSERT_TRUE(d.run([&] { return d.client.has_permission(Transport::Udp, peer_addr.ip); }));

    // Several rounds: the first goes as a Send indication and asks for a
    // channel, the later ones travel as ChannelData once it is bound.
    for (std::uint8_t round = 0; round < 3; ++round) {
      const Bytes out{0xAB, round, 3, 4};
      auto dgram = d.client.send_to(Transport::Udp, peer_addr, out, d.now());
      ASSERT_TRUE(dgram && *dgram);
      const auto to = to_sockaddr((*dgram)->destination);
      ASSERT_GT(::sendto(fd, (*dgram)->data.data(), (*dgram)->data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                0);
      Bytes got;
      sockaddr_in from{};
      ASSERT_TRUE(peer_receive(peer, got, from, 3000)) << "round " << int(round);
      EXPECT_EQ(got, out);
      EXPECT_EQ(ntohs(from.sin_port), relayed.port);

      const Bytes back{0xCD, round};
      const auto rel = to_sockaddr(relayed);
      ASSERT_GT(::sendto(peer, back.data(), back.size(), 0, reinterpret_cast<const sockaddr*>(&rel), sizeof rel), 0);
      const std::size_t before = d.received.size();
      ASSERT_TRUE(d.run([&] { return d.received.size() > before; }));
      EXPECT_EQ(d.received.back(), back);
      // Let the channel binding finish before the next round.
      (void)d.run([] { return false; }, std::chrono::milliseconds(100));
    }

    d.client.remove(d.now());
    ASSERT_TRUE(d.run([&] { return d.closed; }));
    ::close(peer);
  }
  {
    // Released: the same 5-tuple gets a new allocation. coturn frees the old
    // one just after it answers the release (a 437 meanwhile), so probe, bounded;
    // without the release the old allocation would hold for its 600 s.
    bool reallocated = false;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!reallocated && Clock::now() < until) {
      Driver again(fd, server.address(), "P");
      (void)again.run([&] { return again.client.relayed().has_value() || again.closed; });
      reallocated = again.client.relayed().has_value();
      if (reallocated) {
        again.client.remove(again.now());
        (void)again.run([&] { return again.closed; });
      }
    }
    EXPECT_TRUE(reallocated);
  }
  ::close(fd);

  const int other = udp_socket();
  ASSERT_GE(other, 0);
  ASSERT_NE(port_of(other), local_port);
  Driver wrong(other, server.address(), "not-P");
  ASSERT_TRUE(wrong.run([&] { return wrong.closed; }, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(wrong.client.relayed());
  EXPECT_TRUE(wrong.has_event([](const Event& e) { return std::holds_alternative<AllocationFailed>(e); }));
  ::close(other);
}

// coturn caps the lifetime at 4 s; the client refreshes half-way, so the
// allocation is still there well after the first lifetime ran out.
TEST(TurnCoturn, RefreshKeepsAShortLifetimeAllocation) {
  Coturn server({"--max-allocate-lifetime=4"});
  ASSERT_TRUE(server.started());
  const int fd = udp_socket();
  ASSERT_GE(fd, 0);
  Driver d(fd, server.address(), "P");
  ASSERT_TRUE(d.run([&] { return d.client.relayed().has_value() || d.closed; }, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(d.client.relayed());
  (void)d.run([&] { return d.closed; }, std::chrono::milliseconds(6500));
  EXPECT_FALSE(d.closed);
  const IpAddr peer = IpAddr::v4(127, 0, 0, 1);
  ASSERT_TRUE(d.client.create_permission(Transport::Udp, peer, d.now()));
  EXPECT_TRUE(d.run([&] { return d.client.has_permission(Transport::Udp, peer) || d.closed; }));
  EXPECT_TRUE(d.client.has_permission(Transport::Udp, peer));
  ::close(fd);
}

}  // namespace
}  // namespace kz::rtc::turn
