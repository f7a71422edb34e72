// A network in memory on a virtual clock: peers own addresses, datagrams take
// a fixed latency, a seeded random loss and a filter may drop them. The loop
// always advances to the earliest delivery or peer deadline, so no test waits
// on a real clock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kz/rtc/net.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc::test {

struct SimDatagram {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

class SimPeer {
 public:
  virtual ~SimPeer() = default;
  virtual bool owns(const SocketAddr& address) const = 0;
  virtual void receive(Instant now, const SimDatagram& datagram) = 0;
  virtual void timeout(Instant now) = 0;
  virtual std::optional<Instant> deadline() const = 0;
  // Everything the peer wants to send now.
  virtual std::vector<SimDatagram> drain() = 0;
};

class SimNet {
 public:
  explicit SimNet(std::uint32_t seed = 1) : rng_(seed) {}

  Instant now = Instant{} + std::chrono::hours(1);
  Duration latency = std::chrono::milliseconds(5);
  double loss = 0.0;
  // Returns false to drop a datagram (a vanished peer, a blocked path).
  std::function<bool(const SimDatagram&)> filter;
  // Sees every datagram sent, before loss and filter.
  std::function<void(Instant, const SimDatagram&)> tap;
  std::size_t delivered = 0;
  std::size_t dropped = 0;

  void add(SimPeer& peer) { peers_.push_back(&peer); }

  void flush() {
    for (auto* p : peers_) {
      for (auto& d : p->drain()) send(std::move(d));
    }
  }

  // One step: the earliest delivery or deadline not after `limit`. False when
  // nothing is left to do before it.
  bool step(Instant limit) {
    flush();
    std::optional<Instant> next;
    if (!inflight_.empty()) next = inflight_.begin()->first;
    for (auto* p : peers_) {
      if (auto d = p->deadline(); d && (!next || *d < *next)) next = *d;
    }
    if (!next || *next > limit) return false;
    if (*next > now) {
      now = *next;
      spins_ = 0;
    } else if (++spins_ > 100000) {
      ADD_FAILURE() << "a peer keeps asking to be woken in the past";
      return false;
    }
    if (!inflight_.empty() && inflight_.begin()->first <= now) {
      auto node = inflight_.extract(inflight_.begin());
      for (auto* p : peers_) {
        if (p->owns(node.mapped().destination)) {
          ++delivered;
          p->receive(now, node.mapped());
        }
      }
    } else {
      for (auto* p : peers_) {
        if (auto d = p->deadline(); d && *d <= now) p->timeout(now);
      }
    }
    flush();
    return true;
  }

  // Runs until `done` holds (true) or the virtual time passes `within` (false).
  bool run_until(const std::function<bool()>& done, Duration within) {
    const Instant limit = now + within;
    while (!done()) {
      if (!step(limit)) {
        now = limit;
        return done();
      }
    }
    return true;
  }

  void run_for(Duration d) {
    const Instant limit = now + d;
    while (step(limit)) {
    }
    now = limit;
  }

 private:
  void send(SimDatagram d) {
    if (tap) tap(now, d);
    if ((filter && !filter(d)) || (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss)) {
      ++dropped;
      return;
    }
    inflight_.emplace(now + latency, std::move(d));
  }

  std::vector<SimPeer*> peers_;
  std::multimap<Instant, SimDatagram> inflight_;
  std::mt19937 rng_;
  std::size_t spins_ = 0;
};

}  // namespace kz::rtc::test
