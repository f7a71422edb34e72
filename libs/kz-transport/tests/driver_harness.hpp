// The driver on a made-up clock, with sockets that only record what it sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kz/rtc/engine.hpp"
#include "kz/transport/driver.hpp"
#include "kz/transport/stun_binding.hpp"
#include "kz/transport/transport.hpp"

namespace kz::transport::test {

using namespace std::chrono_literals;
using E = TransportEvent;

inline Endpoint ep(const char* ip, std::uint16_t port) { return Endpoint(boost::asio::ip::make_address(ip), port); }

struct Sent {
  Endpoint local;
  Endpoint destination;
  Bytes data;
  Instant at;
};

class RecordingSockets final : public DatagramSockets {
 public:
  explicit RecordingSockets(std::vector<Endpoint> locals) : locals_(std::move(locals)) {}
  std::vector<Endpoint> locals() const override { return locals_; }
  bool has(const Endpoint& local) const override {
    return std::find(locals_.begin(), locals_.end(), local) != locals_.end();
  }
  std::error_code send(const Endpoint& local, const Endpoint& destination, std::span<const std::uint8_t> data) override {
    sent.push_back({local, destination, Bytes(data.begin(), data.end()), *now});
    return {};
  }
  std::vector<Sent> sent;
  const Instant* now = nullptr;

 private:
  std::vector<Endpoint> locals_;
};

inline const Instant t0 = Instant{} + 1000s;

struct Harness {
  Instant now = t0;
  std::shared_ptr<RecordingSockets> sockets;
  kz::base::Receiver<TransportEvent> events;
  std::unique_ptr<Driver> driver;

  explicit Harness(TransportLimits limits = {}, std::chrono::nanoseconds gathering = 3s,
                   std::vector<Endpoint> locals = {ep("127.0.0.1", 5000)},
                   std::optional<OfferVideoDirection> video = std::nullopt) {
    sockets = std::make_shared<RecordingSockets>(locals);
    sockets->now = &now;
    auto [tx, rx] = kz::base::make_queue<TransportEvent>(static_cast<std::size_t>(limits.event_queue));
    events = std::move(rx);
    TransportConfig config;
    config.limits = limits;
    auto engine = rtc::Engine::create(engine_config_for(config));
    EXPECT_TRUE(engine);
    for (const auto& l : locals) (void)engine->add_local_candidate(*rtc::make_host_candidate(to_rtc(l), "udp"));
    DriverSetup setup{limits, DtlsFingerprint{{7}}, gathering, 15s, video, std::move(*engine), sockets, std::move(tx), {}};
    driver = std::make_unique<Driver>(std::move(setup));
    driver->finish_step(now);
  }

  void command(TransportCommand c) {
    driver->handle_command(std::move(c), now);
    driver->finish_step(now);
  }
  // One command and its reply; nothing when the driver dropped the slot.
  template <typename T, typename Make>
  std::optional<TransportResult<T>> ask(Make make) {
    auto [tx, rx] = kz::base::make_queue<TransportResult<T>>(1);
    command(make(std::move(tx)));
    auto r = rx.try_recv();
    if (r.status != kz::base::RecvStatus::Item) return std::nullopt;
    return std::move(*r.item);
  }
  std::optional<TransportResult<void>> candidate(std::string text) {
    return ask<void>([&](ReplySender<void> r) { return TransportCommand::AddRemoteCandidate{text, std::move(r)}; });
  }
  std::optional<TransportResult<std::string>> accept_offer(std::string sdp) {
    return ask<std::string>([&](ReplySender<std::string> r) { return TransportCommand::AcceptOffer{sdp, std::move(r)}; });
  }
  void servers(std::vector<ResolvedIceServer> list) { command(TransportCommand::AddIceServers{std::move(list)}); }
  void datagram(Bytes data, Endpoint local, Endpoint source) {
    driver->handle_datagram({std::move(data), local, source}, now);
    driver->finish_step(now);
  }
  // Timer expiries in order until `until`.
  void run_until(Instant until) {
    for (int guard = 0; guard < 10'000; ++guard) {
      auto at = driver->wake_at();
      if (!at || *at > until || driver->engine_closed()) break;
      now = std::max(now, *at);
      driver->handle_timeout(now);
      driver->finish_step(now);
    }
    now = std::max(now, until);
  }
  std::vector<TransportEvent> drain() {
    std::vector<TransportEvent> out;
    for (;;) {
      auto r = events.try_recv();
      if (r.status != kz::base::RecvStatus::Item) return out;
      out.push_back(std::move(*r.item));
    }
  }
  std::vector<Instant> binding_requests_to(const Endpoint& server) const {
    std::vector<Instant> at;
    for (const auto& s : sockets->sent)
      if (s.destination == server && parse_binding_request(s.data)) at.push_back(s.at);
    return at;
  }
};

}  // namespace kz::transport::test
