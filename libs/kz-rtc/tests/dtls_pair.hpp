// Two DTLS endpoints joined by an in-memory link on a virtual clock, with a
// seeded loss pattern: the harness the DTLS and SRTP tests share.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kz/rtc/dtls.hpp"

namespace kz::rtc::testing {

inline Instant t0() { return Instant{} + std::chrono::hours(1); }

struct DtlsPair {
  DtlsCertificate client_cert = DtlsCertificate::generate().value();
  DtlsCertificate server_cert = DtlsCertificate::generate().value();
  DtlsEndpoint client;
  DtlsEndpoint server;
  Instant now = t0();
  double loss = 0.0;
  std::mt19937 rng{1};
  std::size_t sent = 0;
  std::size_t dropped = 0;
  std::size_t largest = 0;
  std::size_t timeouts_fired = 0;

  explicit DtlsPair(DtlsOptions client_options = {}, DtlsOptions server_options = {})
      : client(DtlsEndpoint::create(client_cert, DtlsRole::Client, std::move(client_options)).value()),
        server(DtlsEndpoint::create(server_cert, DtlsRole::Server, std::move(server_options)).value()) {}

  bool lose() { return loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss; }

  // Moves every waiting datagram across; true if any moved.
  bool shuttle() {
    bool moved = false;
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      any |= carry(client, server);
      any |= carry(server, client);
      if (!any) break;
      moved = true;
    }
    return moved;
  }

  bool carry(DtlsEndpoint& from, DtlsEndpoint& to) {
    bool any = false;
    while (auto d = from.poll_datagram()) {
      any = true;
      ++sent;
      largest = std::max(largest, d->size());
      if (lose()) {
        ++dropped;
        continue;
      }
      (void)to.handle_datagram(now, *d);
    }
    return any;
  }

  std::optional<Instant> next_timeout() const {
    auto a = client.timeout();
    auto b = server.timeout();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
  }

  bool both(DtlsState s) const { return client.state() == s && server.state() == s; }
  bool settled() const {
    auto done = [](DtlsState s) { return s == DtlsState::Connected || s == DtlsState::Failed || s == DtlsState::Closed; };
    return done(client.state()) && done(server.state());
  }

  // Runs until both sides are done or nothing is left to do; bounded.
  void run() {
    server.start(now);
    client.start(now);
    for (int step = 0; step < 400 && !settled(); ++step) {
      if (shuttle()) continue;
      auto t = next_timeout();
      if (!t) break;
      now = std::max(now, *t);
      ++timeouts_fired;
      client.handle_timeout(now);
      server.handle_timeout(now);
    }
    shuttle();
  }
};

}  // namespace kz::rtc::testing
