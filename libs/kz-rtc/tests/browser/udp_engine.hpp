// The engine on one UDP socket on 127.0.0.1: the smallest driver there is,
// for tests against a real peer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kz/rtc/engine.hpp"

namespace kz::rtc {

class UdpEngine {
 public:
  explicit UdpEngine(EngineConfig config = {}) : engine(Engine::create(std::move(config)).value()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local = SocketAddr{IpAddr::v4(127, 0, 0, 1), ntohs(sa.sin_port)};
    EXPECT_TRUE(engine.add_local_candidate(*make_host_candidate(local, "udp")));
  }
  ~UdpEngine() { ::close(fd_); }

  // Waits at most `budget` for a datagram or the engine's deadline, handles it, drains.
  void step(Duration budget) {
    const Instant now = Clock::now();
    Duration wait = budget;
    if (next_ <= now) wait = Duration::zero();
    else if (next_ - now < wait) wait = next_ - now;
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&p, 1, ms) > 0) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        IpAddr ip;
        std::memcpy(ip.bytes.data(), &from.sin_addr, 4);
        auto r = engine.handle_input(Clock::now(), Receive{SocketAddr{ip, ntohs(from.sin_port)}, local,
                                                            std::span<const std::uint8_t>(buf, n)});
        if (!r) refused.push_back(r.error().display());
      }
    }
    if (next_ <= Clock::now()) (void)engine.handle_timeout(Clock::now());
    drain();
  }

  void drain() {
    for (;;) {
      auto o = engine.poll_output();
      if (!o) {
        failures.push_back(o.error().display());
        continue;
      }
      if (auto* t = std::get_if<Timeout>(&*o)) {
        next_ = t->at;
        return;
      }
      if (auto* t = std::get_if<Transmit>(&*o)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, t->destination.ip.bytes.data(), 4);
        to.sin_port = htons(t->destination.port);
        (void)::sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      auto& e = std::get<EngineEvent>(*o);
      if (auto* c = std::get_if<EngineEvent::DtlsConnected>(&e.value)) profile = c->profile;
      events.push_back(std::move(e));
    }
  }

  Engine engine;
  SocketAddr local;
  std::optional<SrtpProfile> profile;
  std::vector<EngineEvent> events;  // all the engine reported
  std::vector<std::string> refused;
  std::vector<std::string> failures;

 private:
  int fd_ = -1;
  Instant next_ = Instant::min();
};

}  // namespace kz::rtc
