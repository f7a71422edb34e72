// The transport through its handle, on 127.0.0.1: request/reply round trips
// (Stats) and a 150 KB access unit from write_video to SRTP datagrams on the
// socket, beside the engine's own MediaWriter::write of the same unit on a
// connected engine pair in memory (packetize + protect, no socket). The
// receiving transport runs on a thread of its own and drains its events; for
// the video it is paused once connected, so that its feedback (receiver
// reports, NACKs of what its full socket dropped) is not counted as the
// sending path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "kz/rtc/engine.hpp"
#include "kz/transport/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace kz::transport;

std::vector<std::uint8_t> make_unit(std::size_t size) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> u;
  auto nal = [&](std::uint8_t header, std::size_t n) {
    u.insert(u.end(), {0, 0, 0, 1, header});
    for (std::size_t i = 1; i < n; ++i) u.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  };
  nal(0x67, 12);
  nal(0x68, 4);
  nal(0x65, size);
  return u;
}

template <typename F>
void run_here(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.restart();
  while (!done) io.run_one();
}

// The sending (answering) transport runs on the benchmark's thread; the
// receiving (offering) one on its own thread.
struct LoopbackPair {
  asio::io_context here;
  asio::io_context there;
  asio::executor_work_guard<asio::io_context::executor_type> keep{there.get_executor()};
  std::optional<TransportHandle> sender;
  std::optional<TransportHandle> receiver;
  std::thread thread;

  LoopbackPair() {
    TransportConfig a;
    a.local_ips = {asio::ip::make_address("127.0.0.1")};
    TransportConfig b = a;
    b.offer_video = OfferVideoDirection::RecvOnly;
    auto s = start_transport(here.get_executor(), std::move(a));
    auto r = start_transport(there.get_executor(), std::move(b));
    if (!s || !r) std::abort();
    sender.emplace(std::move(*s));
    receiver.emplace(std::move(*r));
    thread = std::thread([this] { there.run(); });
    run_here(here, [this]() -> asio::awaitable<void> {
      // Named results: GCC 12 destroys temporaries of a co_await expression twice.
      auto offer = co_await receiver->create_offer();
      if (!offer) std::abort();
      auto answer = co_await sender->accept_offer(*offer);
      if (!answer) std::abort();
      auto accepted = co_await receiver->accept_answer(*answer);
      auto bound_here = co_await receiver->bind_remote_fingerprint(sender->local_fingerprint().bytes);
      auto bound_there = co_await sender->bind_remote_fingerprint(receiver->local_fingerprint().bytes);
      if (!accepted || !bound_here || !bound_there) std::abort();
      for (;;) {
        auto e = co_await sender->next_event();
        if (!e) std::abort();
        if (e->is<TransportEvent::Connected>()) break;
      }
    });
    // The receiver takes its events away on its own thread.
    asio::co_spawn(
        there,
        [this]() -> asio::awaitable<void> {
          while (co_await receiver->next_event()) {
          }
        },
        asio::detached);
  }
  // Stops the receiving side's thread: what the sender writes then ends in
  // the receiving socket's buffer, and no feedback comes back to it.
  void pause_receiver() {
    there.stop();
    thread.join();
  }
  ~LoopbackPair() {
    if (!thread.joinable()) {
      there.restart();
      thread = std::thread([this] { there.run(); });
    }
    run_here(here, [this]() -> asio::awaitable<void> {
      auto closed = co_await sender->close();
      (void)closed;
    });
    keep.reset();
    sender.reset();
    asio::post(there, [this] { receiver.reset(); });
    thread.join();
  }
};

void BM_HandleStatsRoundTrip(benchmark::State& state) {
  LoopbackPair pair;
  run_here(pair.here, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto s = co_await pair.sender->stats();
      if (!s) std::abort();
      benchmark::DoNotOptimize(s->frames_sent);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleStatsRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_HandleWriteVideo150k(benchmark::State& state) {
  LoopbackPair pair;
  pair.pause_receiver();
  const auto unit = make_unit(150'000);
  std::uint64_t t = 0;
  run_here(pair.here, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto w = co_await pair.sender->write_video(t += 3'000, unit);
      if (!w) std::abort();
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_HandleWriteVideo150k)->Unit(benchmark::kMicrosecond);

// The yardstick: MediaWriter::write of the same unit on a connected engine,
// its datagrams taken from poll_output and dropped.
void BM_EngineWrite150k(benchmark::State& state) {
  using namespace kz::rtc;
  const SocketAddr ka{IpAddr::v4(127, 0, 0, 1), 40001}, kb{IpAddr::v4(127, 0, 0, 2), 40002};
  Engine a = Engine::create().value();
  Engine b = Engine::create().value();
  (void)a.add_local_candidate(*make_host_candidate(ka, "udp"));
  (void)b.add_local_candidate(*make_host_candidate(kb, "udp"));
  ChangeSet changes;
  (void)changes.add_video(MediaDirection::RecvOnly);
  auto pending = b.create_offer(changes).value();
  auto answer = a.accept_offer(pending->offer).value();
  if (!b.accept_answer(std::move(*pending), answer)) std::abort();
  Instant now = Instant{} + std::chrono::hours(1);
  auto exchange = [&](bool deliver_from_a) {
    Instant next = Instant::max();
    for (bool moved = true; moved;) {
      moved = false;
      for (Engine* e : {&a, &b}) {
        Engine* other = e == &a ? &b : &a;
        for (;;) {
          auto o = e->poll_output();
          if (!o) std::abort();
          if (auto* to = std::get_if<Timeout>(&*o)) {
            next = std::min(next, to->at);
            break;
          }
          if (auto* tr = std::get_if<Transmit>(&*o); tr && (deliver_from_a || e == &b)) {
            (void)other->handle_input(now, Receive{tr->source, tr->destination, tr->bytes});
            moved = true;
          }
        }
      }
    }
    return next;
  };
  for (int rounds = 0; a.dtls_state() != DtlsState::Connected || b.dtls_state() != DtlsState::Connected;) {
    now = std::max(now, exchange(true));
    (void)a.handle_timeout(now);
    (void)b.handle_timeout(now);
    if (++rounds > 10000) std::abort();
  }
  auto writer = a.media_writer(a.negotiated()->video->mid);
  if (!writer) std::abort();
  const std::uint8_t pt = writer->payload_types().front();
  const auto unit = make_unit(150'000);
  std::uint64_t t = 0;
  for (auto _ : state) {
    if (!writer->write(pt, now, t += 3'000, unit)) std::abort();
    for (;;) {
      auto o = a.poll_output();
      if (!o) std::abort();
      if (std::holds_alternative<Timeout>(*o)) break;
      benchmark::DoNotOptimize(&*o);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_EngineWrite150k)->Unit(benchmark::kMicrosecond);

}  // namespace
