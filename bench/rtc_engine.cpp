// Two engines in memory, no network: from our offer through the peer's
// AcceptOffer to DTLS connected on both sides (ICE checks, DTLS handshake
// with ECDSA P-256, SRTP key export). Datagrams are handed over at once and
// the virtual clock jumps to the next deadline, so this is CPU time only.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kz/rtc/engine.hpp"

namespace {

using namespace kz::rtc;

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};

// Drains both engines until neither has anything to send; returns the earliest deadline.
Instant exchange(Engine& a, Engine& b, Instant now) {
  for (;;) {
    bool moved = false;
    Instant next = Instant::max();
    for (Engine* e : {&a, &b}) {
      Engine* other = e == &a ? &b : &a;
      for (;;) {
        auto o = e->poll_output();
        if (!o) std::abort();
        if (auto* t = std::get_if<Timeout>(&*o)) {
          next = std::min(next, t->at);
          break;
        }
        if (auto* t = std::get_if<Transmit>(&*o)) {
          (void)other->handle_input(now, Receive{t->source, t->destination, t->bytes});
          moved = true;
        }
      }
    }
    if (!moved) return next;
  }
}

void BM_AcceptOfferToDtlsConnected(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Certificates are made when each engine is created, before the offer.
    Engine a = Engine::create().value();
    Engine b = Engine::create().value();
    (void)a.add_local_candidate(*make_host_candidate(kA, "udp"));
    (void)b.add_local_candidate(*make_host_candidate(kB, "udp"));
    ChangeSet changes;
    changes.add_video(MediaDirection::SendOnly);
    changes.add_channel({"kz-ctl"});
    changes.add_channel({"kz-bulk"});
    auto pending = a.create_offer(changes).value();
    const std::string offer_text = write_sdp(pending->offer);
    state.ResumeTiming();

    Instant now = Instant{} + std::chrono::hours(1);
    auto offer = parse_sdp(offer_text).value();
    auto answer = b.accept_offer(offer).value();
    if (!a.accept_answer(std::move(*pending), parse_sdp(write_sdp(answer)).value())) std::abort();
    int rounds = 0;
    while (a.dtls_state() != DtlsState::Connected || b.dtls_state() != DtlsState::Connected) {
      const Instant next = exchange(a, b, now);
      now = std::max(now, next);
      (void)a.handle_timeout(now);
      (void)b.handle_timeout(now);
      if (++rounds > 10000) std::abort();
    }
    benchmark::DoNotOptimize(a.srtp_keys());
  }
}
BENCHMARK(BM_AcceptOfferToDtlsConnected)->Unit(benchmark::kMillisecond);

}  // namespace
