// Two engines on the simulated network: each peer drains its engine after
// every input and keeps what it reported, refused and failed with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kz/rtc/engine.hpp"
#include "sim_net.hpp"

namespace kz::rtc::test {

class EnginePeer : public SimPeer {
 public:
  EnginePeer(std::vector<SocketAddr> addresses, EngineConfig config = {})
      : engine(Engine::create(std::move(config)).value()), addresses_(std::move(addresses)) {
    for (const auto& a : addresses_) EXPECT_TRUE(engine.add_local_candidate(*make_host_candidate(a, "udp")));
  }
  bool owns(const SocketAddr& a) const override {
    return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
  }
  void receive(Instant now, const SimDatagram& d) override {
    auto r = engine.handle_input(now, Receive{d.source, d.destination, d.bytes});
    if (!r) refused.push_back(r.error().display());
  }
  void timeout(Instant now) override {
    auto r = engine.handle_timeout(now);
    if (!r) failures.push_back(r.error().display());
  }
  std::optional<Instant> deadline() const override { return next_; }
  std::vector<SimDatagram> drain() override {
    std::vector<SimDatagram> out;
    for (;;) {
      auto o = engine.poll_output();
      if (!o) {
        failures.push_back(o.error().display());
        errors.push_back(o.error());
        continue;
      }
      if (auto* t = std::get_if<Timeout>(&*o)) {
        next_ = t->at == Instant::max() ? std::nullopt : std::optional(t->at);
        return out;
      }
      if (auto* t = std::get_if<Transmit>(&*o)) {
        EXPECT_TRUE(owns(t->source)) << t->source.to_string();
        out.push_back({t->source, t->destination, std::move(t->bytes)});
        continue;
      }
      events.push_back(std::get<EngineEvent>(std::move(*o)));
    }
  }

  template <typename E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    }
    return out;
  }
  bool dtls_connected() const { return !events_of<EngineEvent::DtlsConnected>().empty(); }
  bool ice_in(IceConnectionState s) const {
    auto v = events_of<EngineEvent::IceStateChanged>();
    return !v.empty() && v.back().state == s;
  }

  Engine engine;
  std::vector<EngineEvent> events;
  std::vector<std::string> refused;
  std::vector<std::string> failures;
  std::vector<RtcError> errors;  // the same, with their kinds

 private:
  std::vector<SocketAddr> addresses_;
  std::optional<Instant> next_;
};

inline SocketAddr sim_addr(const char* ip, std::uint16_t port) { return SocketAddr{*IpAddr::parse(ip), port}; }

// Offer from `offerer` (video send-only and the two channels), answer from
// `answerer`. With `offerer_is_dtls_client` the offer says setup:active.
inline void negotiate(EnginePeer& offerer, EnginePeer& answerer, bool offerer_is_dtls_client = false,
                      const AnswerOptions& options = {}) {
  ChangeSet changes;
  changes.add_video(MediaDirection::SendOnly);
  changes.add_channel({"kz-ctl"});
  changes.add_channel({"kz-bulk"});
  auto pending = offerer.engine.create_offer(changes);
  ASSERT_TRUE(pending && *pending) << (pending ? "empty" : pending.error().display());
  // Through text both ways, as signalling carries it.
  auto offer = parse_sdp(write_sdp((*pending)->offer));
  ASSERT_TRUE(offer) << offer.error().display();
  if (offerer_is_dtls_client) {
    for (auto& m : offer->media) {
      for (auto& a : m.attributes.list) {
        if (a.name == "setup") a.value = "active";
      }
    }
  }
  auto answer = answerer.engine.accept_offer(*offer, options);
  ASSERT_TRUE(answer) << answer.error().display();
  auto answer_text = parse_sdp(write_sdp(*answer));
  ASSERT_TRUE(answer_text) << answer_text.error().display();
  auto accepted = offerer.engine.accept_answer(std::move(**pending), *answer_text);
  ASSERT_TRUE(accepted) << accepted.error().display();
}

}  // namespace kz::rtc::test
