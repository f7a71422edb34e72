// A browser's offer to the transport's Connected event, against headless
// Chromium on 127.0.0.1 inside a private network namespace with only `lo`.
// Each repetition is one round with a fresh Chromium and page (its offer:
// receive-only video, "kz-ctl" and "kz-bulk") and a fresh transport; the clock
// runs from the AcceptOffer request to the Connected event: accept the offer,
// bind the fingerprint the page's SDP announced (the session binds the
// operator's signed value there), hand the page the answer and our
// candidates and the transport the page's candidates, wait for Connected.
// Chromium's start and its offer are outside the clock.
//
// The page asks the relay for the answer and our candidates every millisecond
// (poll_ms=1), so that the relay's polling adds little to the figure; the
// session's own signalling path is not part of it.
//
// Each round also records its phases: answer (the AcceptOffer reply), reach
// (until our ICE agent reports Checking: the answer and our candidates reach
// the page, it applies them and its first checks arrive), ice (until our ICE
// agent is connected) and dtls (until Connected: the handshake and the
// fingerprint check). The counters of those are in milliseconds; the
// program prints their medians and the largest at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kz/browser/browser_peer.hpp"
#include "kz/browser/private_netns.hpp"
#include "kz/rtc/sdp.hpp"
#include "kz/transport/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace kz::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;
// Every wait of a round is bounded by this.
constexpr auto kRoundLimit = 20s;

std::optional<Fingerprint32> announced_fingerprint(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    auto line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    auto parsed = kz::rtc::parse_sdp_fingerprint(line.substr(kPrefix.size()));
    if (!parsed || parsed->algorithm != "sha-256" || parsed->digest.size() != 32) continue;
    Fingerprint32 out{};
    std::copy(parsed->digest.begin(), parsed->digest.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Phases {
  double answer = 0, reach = 0, ice = 0, dtls = 0;
};
std::vector<Phases> g_phases;

struct Round {
  std::optional<std::string> failure;
  Clock::duration total{};
  Phases phases;
};

Round connect_once(kz::browser::BrowserPeer& page, const std::string& offer) {
  Round round;
  const auto fingerprint = announced_fingerprint(offer);
  if (!fingerprint) {
    round.failure = "the page's offer has no sha-256 fingerprint";
    return round;
  }
  asio::io_context io;
  TransportConfig config;
  config.local_ips = {asio::ip::make_address("127.0.0.1")};
  auto started = start_transport(io.get_executor(), std::move(config));
  if (!started) {
    round.failure = "start_transport: " + started.error().display();
    return round;
  }
  std::optional<TransportHandle> handle(std::move(*started));

  bool connected = false, waiter_done = false, forwarder_done = false, stop_forwarding = false;
  Clock::time_point t0, t_answer, t_checking, t_ice, t_connected;

  // The page's candidates to the transport, looked at every millisecond.
  auto forward = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    std::size_t seen = 0;
    while (!stop_forwarding) {
      auto cands = page.candidates();
      for (; seen < cands.size(); ++seen) {
        // Chromium's host candidates are mDNS names, which the transport
        // refuses; its checks make up for them, as in a session.
        auto added = co_await handle->add_remote_candidate(cands[seen].candidate);
        (void)added;
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    forwarder_done = true;
  };

  auto wait_connected = [&]() -> asio::awaitable<void> {
    t0 = Clock::now();
    // Named results: GCC 12 destroys temporaries of a co_await expression twice.
    auto answer = co_await handle->accept_offer(offer);
    if (!answer) {
      round.failure = "accept_offer: " + answer.error().display();
      waiter_done = true;
      co_return;
    }
    t_answer = Clock::now();
    auto bound = co_await handle->bind_remote_fingerprint(*fingerprint);
    if (!bound) {
      round.failure = "bind_remote_fingerprint: " + bound.error().display();
      waiter_done = true;
      co_return;
    }
    page.post_answer(*answer);
    asio::co_spawn(io, forward(), asio::detached);
    for (;;) {
      auto e = co_await handle->next_event();
      if (!e) {
        round.failure = "the transport ended before Connected";
        break;
      }
      if (auto* c = e->get<TransportEvent::LocalCandidate>()) {
        page.add_remote_candidate("0", c->candidate);
      } else if (auto* s = e->get<TransportEvent::IceState>()) {
        if (t_checking == Clock::time_point{} && s->state == IceConnectionState::Checking)
          t_checking = Clock::now();
        if (t_ice == Clock::time_point{} &&
            (s->state == IceConnectionState::Connected || s->state == IceConnectionState::Completed))
          t_ice = Clock::now();
      } else if (e->is<TransportEvent::Connected>()) {
        t_connected = Clock::now();
        connected = true;
        break;
      } else if (auto* closed = e->get<TransportEvent::Closed>()) {
        round.failure = "closed before Connected: " + closed->reason.debug_string();
        break;
      }
    }
    waiter_done = true;
  };
  asio::co_spawn(io, wait_connected(), asio::detached);
  const auto deadline = Clock::now() + kRoundLimit;
  while (!waiter_done && Clock::now() < deadline) io.run_one_for(10ms);

  // Closing ends the driver, which ends a waiter still on next_event.
  bool closed = false;
  stop_forwarding = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await handle->close();
        (void)r;
        closed = true;
      },
      asio::detached);
  const auto end_deadline = Clock::now() + 10s;
  while (!(closed && waiter_done && forwarder_done) && Clock::now() < end_deadline) io.run_one_for(10ms);
  handle.reset();
  io.run_for(2s);
  if (!connected) {
    if (!round.failure) round.failure = "no Connected within the round's limit";
    return round;
  }
  round.total = t_connected - t0;
  if (t_ice == Clock::time_point{}) t_ice = t_connected;
  if (t_checking == Clock::time_point{}) t_checking = t_ice;
  round.phases.answer = ms(t_answer - t0);
  round.phases.reach = ms(t_checking - t_answer);
  round.phases.ice = ms(t_ice - t_checking);
  round.phases.dtls = ms(t_connected - t_ice);
  return round;
}

void BM_ChromiumOfferToConnected(benchmark::State& state) {
  if (auto skip = kz::browser::browser_unavailable()) {
    state.SkipWithError(skip->c_str());
    return;
  }
  for (auto _ : state) {
    kz::browser::BrowserOptions options;
    options.query = "poll_ms=1&stats_ms=1000";
    kz::browser::BrowserPeer page(options);
    if (!page.start()) {
      state.SkipWithError(("chromium: " + page.failure()).c_str());
      break;
    }
    auto offer = page.wait_offer(Clock::now() + kRoundLimit);
    if (!offer) {
      state.SkipWithError("the page made no offer");
      break;
    }
    Round round = connect_once(page, *offer);
    if (round.failure) {
      state.SkipWithError(round.failure->c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(round.total).count());
    state.counters["answer_ms"] = round.phases.answer;
    state.counters["reach_ms"] = round.phases.reach;
    state.counters["ice_ms"] = round.phases.ice;
    state.counters["dtls_ms"] = round.phases.dtls;
    g_phases.push_back(round.phases);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
  return v[std::min(rank, v.size()) - 1];
}

BENCHMARK(BM_ChromiumOfferToConnected)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p90", [](const std::vector<double>& v) { return percentile(v, 0.9); })
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

void print_phases() {
  if (g_phases.empty()) return;
  auto median_of = [](double Phases::*field) {
    std::vector<double> v;
    for (const auto& p : g_phases) v.push_back(p.*field);
    return percentile(std::move(v), 0.5);
  };
  const std::pair<const char*, double> phases[] = {{"answer", median_of(&Phases::answer)},
                                                   {"answer and candidates reach the page", median_of(&Phases::reach)},
                                                   {"ICE checks", median_of(&Phases::ice)},
                                                   {"DTLS handshake", median_of(&Phases::dtls)}};
  std::printf("phases over %zu rounds, medians:", g_phases.size());
  for (const auto& [name, value] : phases) std::printf(" %s %.2f ms;", name, value);
  const auto* top = std::max_element(std::begin(phases), std::end(phases),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  std::printf(" the largest: %s\n", top->first);
}

}  // namespace

int main(int argc, char** argv) {
  // Chromium and the transport share a loopback of their own.
  kz::browser::enter_private_netns(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_phases();
  benchmark::Shutdown();
  return 0;
}
