// Data-channel throughput between two engines in memory on one core: 256 KiB
// binary messages on "kz-bulk" from one engine to the other, through SCTP,
// DTLS (AES-GCM) and back (SACKs), with datagrams handed over at once and a
// virtual clock that only moves when both engines are idle. Bytes/s is the
// figure; every message must arrive whole.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kz/rtc/back_to_back.hpp"
#include "kz/rtc/engine.hpp"

namespace {

using namespace kz::rtc;

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};

struct Pair {
  Engine a = Engine::create().value();
  Engine b = Engine::create().value();
  Instant now = Instant{} + std::chrono::hours(1);
  std::optional<std::uint16_t> bulk_a;  // the channel's id as each side saw it open
  std::optional<std::uint16_t> bulk_b;
  std::size_t received = 0;
  std::size_t received_bytes = 0;
  bool low = false;

  void on_event(Engine& e, EngineEvent& ev) {
    if (auto* o = std::get_if<EngineEvent::ChannelOpen>(&ev.value)) {
      if (o->label == "kz-bulk") (&e == &a ? bulk_a : bulk_b) = o->id;
    } else if (auto* d = std::get_if<EngineEvent::ChannelData>(&ev.value)) {
      ++received;
      received_bytes += d->data.size();
    } else if (std::holds_alternative<EngineEvent::ChannelBufferedAmountLow>(ev.value)) {
      low = true;
    }
  }

  // Hands datagrams over until both are quiet; returns the earliest deadline.
  Instant exchange() {
    auto next = exchange_back_to_back(a, b, now, [this](Engine& e, EngineEvent& ev) { on_event(e, ev); });
    if (!next) std::abort();
    return *next;
  }

  // Quiet, so let time pass to the next deadline (delayed SACKs, SCTP's tick).
  void advance() {
    now = std::max(now, exchange());
    (void)a.handle_timeout(now);
    (void)b.handle_timeout(now);
  }

  void connect() {
    (void)a.add_local_candidate(*make_host_candidate(kA, "udp"));
    (void)b.add_local_candidate(*make_host_candidate(kB, "udp"));
    ChangeSet changes;
    changes.add_channel({"kz-ctl"});
    changes.add_channel({"kz-bulk"});
    auto pending = a.create_offer(changes).value();
    auto answer = b.accept_offer(pending->offer).value();
    if (!a.accept_answer(std::move(*pending), answer)) std::abort();
    for (int rounds = 0; !bulk_a || !bulk_b; ++rounds) {
      advance();
      if (rounds > 100000) std::abort();
    }
  }
};

void BM_DataChannelThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Pair p;
  p.connect();
  std::vector<std::uint8_t> message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31);
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int rounds = 0;; ++rounds) {
      auto r = p.a.write_channel(*p.bulk_a, true, message);
      if (!r) std::abort();
      if (*r) break;
      p.advance();  // the buffer is full: move packets and time until it drains
      if (rounds > 100000) std::abort();
    }
    ++sent;
    p.exchange();
  }
  for (int rounds = 0; p.received < sent; ++rounds) {
    p.advance();
    if (rounds > 100000) std::abort();
  }
  if (p.received_bytes != sent * size) std::abort();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_DataChannelThroughput)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
