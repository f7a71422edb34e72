// Two engines in memory, no network: from our offer through the peer's
// AcceptOffer to DTLS connected on both sides (ICE checks, DTLS handshake
// with ECDSA P-256, SRTP key export). Datagrams are handed over at once and
// the virtual clock jumps to the next deadline, so this is CPU time only.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kz/rtc/back_to_back.hpp"
#include "kz/rtc/engine.hpp"

namespace {

using namespace kz::rtc;

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};

// Drains both engines until neither has anything to send; returns the earliest deadline.
Instant exchange(Engine& a, Engine& b, Instant now) {
  auto next = exchange_back_to_back(a, b, now);
  if (!next) std::abort();
  return *next;
}

// A connected pair with the given SRTP profile.
struct Connected {
  Engine a;
  Engine b;
  Instant now = Instant{} + std::chrono::hours(1);
};

Connected connect(SrtpProfile profile) {
  EngineConfig config;
  config.dtls.srtp_profiles = {profile};
  Connected c{Engine::create(config).value(), Engine::create(config).value()};
  (void)c.a.add_local_candidate(*make_host_candidate(kA, "udp"));
  (void)c.b.add_local_candidate(*make_host_candidate(kB, "udp"));
  ChangeSet changes;
  changes.add_video(MediaDirection::SendOnly);
  auto pending = c.a.create_offer(changes).value();
  auto answer = c.b.accept_offer(pending->offer).value();
  if (!c.a.accept_answer(std::move(*pending), answer)) std::abort();
  for (int rounds = 0; c.a.dtls_state() != DtlsState::Connected || c.b.dtls_state() != DtlsState::Connected;) {
    c.now = std::max(c.now, exchange(c.a, c.b, c.now));
    (void)c.a.handle_timeout(c.now);
    (void)c.b.handle_timeout(c.now);
    if (++rounds > 10000) std::abort();
  }
  exchange(c.a, c.b, c.now);
  return c;
}

// A 1,200-byte RTP packet through Engine::write_rtp to the Transmit that
// carries it (compare bench_rtc_srtp's bare srtp_protect of the same size).
void BM_EngineWriteRtp(benchmark::State& state, SrtpProfile profile) {
  Connected c = connect(profile);
  std::vector<std::uint8_t> packet(1200, 0xAB);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[8] = 0x12;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    auto p = packet;
    ++seq;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    if (!c.a.write_rtp(std::move(p))) std::abort();
    auto out = c.a.poll_output();
    if (!out || !std::holds_alternative<Transmit>(*out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_EngineWriteRtp, gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(BM_EngineWriteRtp, cm_sha1_80, SrtpProfile::Aes128CmSha1_80);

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
