// Real transports on 127.0.0.1 in one process: an io_context run by the test
// thread with a bound on every wait, and helpers that collect a handle's
// events until a condition holds.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kz/base/log.hpp"
#include "kz/transport/transport.hpp"

namespace kz::transport::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline boost::asio::ip::address loopback() { return boost::asio::ip::make_address("127.0.0.1"); }

inline TransportConfig loopback_config() {
  TransportConfig c;
  c.local_ips = {loopback()};
  return c;
}

// Lines of one log target at debug level while alive.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  std::shared_ptr<spdlog::logger> log;
  spdlog::level::level_enum old;
  explicit LogCapture(std::string_view target = "kz_transport::driver")
      : log(base::logger(target)), old(log->level()) {
    sink->set_pattern("%l %v");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    log->sinks().pop_back();
    log->set_level(old);
  }
  bool has(const std::string& line) const {
    for (const auto& l : sink->last_formatted())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }
};

struct Loop {
  asio::io_context io;

  // Runs the coroutine to its end on this thread; fails the test past the bound.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> aw, std::chrono::milliseconds bound = 10s) {
    auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    const auto until = std::chrono::steady_clock::now() + bound;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "bounded wait passed";
        return std::nullopt;
      }
      io.run_one_for(5ms);
    }
    return f.get();
  }
  void run(asio::awaitable<void> aw, std::chrono::milliseconds bound = 10s) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    (void)run<bool>(wrapped(std::move(aw)), bound);
  }
  // Lets the transports' tasks run for a while (their ends, in-flight replies).
  void settle(std::chrono::milliseconds d = 50ms) {
    io.restart();
    io.run_for(d);
  }
};

using EventPredicate = std::function<bool(const TransportEvent&)>;

// Takes events into `seen` until one satisfies `until` (true), or the queue
// ends (false).
inline asio::awaitable<bool> collect(TransportHandle& h, std::vector<TransportEvent>& seen, EventPredicate until) {
  for (;;) {
    auto e = co_await h.next_event();
    if (!e) co_return false;
    seen.push_back(std::move(*e));
    if (until(seen.back())) co_return true;
  }
}

template <typename E>
EventPredicate is() {
  return [](const TransportEvent& e) { return e.is<E>(); };
}

template <typename E>
std::size_t count_of(const std::vector<TransportEvent>& v) {
  std::size_t n = 0;
  for (const auto& e : v) n += e.is<E>() ? 1 : 0;
  return n;
}

template <typename E>
std::optional<std::size_t> index_of(const std::vector<TransportEvent>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].is<E>()) return i;
  return std::nullopt;
}

// The offer/answer between our offering side (receive-only video, both
// channels) and the answering side, and both fingerprints bound.
inline asio::awaitable<bool> negotiate(TransportHandle& offerer, TransportHandle& answerer) {
  auto offer = co_await offerer.create_offer();
  EXPECT_TRUE(offer) << offer.error().display();
  if (!offer) co_return false;
  auto answer = co_await answerer.accept_offer(*offer);
  EXPECT_TRUE(answer) << answer.error().display();
  if (!answer) co_return false;
  auto accepted = co_await offerer.accept_answer(*answer);
  EXPECT_TRUE(accepted) << accepted.error().display();
  if (!accepted) co_return false;
  auto b1 = co_await offerer.bind_remote_fingerprint(answerer.local_fingerprint().bytes);
  auto b2 = co_await answerer.bind_remote_fingerprint(offerer.local_fingerprint().bytes);
  EXPECT_TRUE(b1 && b2);
  co_return b1 && b2;
}

// Forwards every LocalCandidate of `from` to `to` until `from` reports `until`.
inline asio::awaitable<bool> trickle(TransportHandle& from, TransportHandle& to, std::vector<TransportEvent>& seen,
                                     EventPredicate until) {
  for (;;) {
    auto e = co_await from.next_event();
    if (!e) co_return false;
    if (auto* c = e->get<TransportEvent::LocalCandidate>()) {
      const std::string text = c->candidate;
      auto added = co_await to.add_remote_candidate(text);
      (void)added;
    }
    seen.push_back(std::move(*e));
    if (until(seen.back())) co_return true;
  }
}

// Both sides' events until each reported `until` (or ended).
inline asio::awaitable<std::pair<bool, bool>> both(TransportHandle& a, std::vector<TransportEvent>& ea,
                                                    TransportHandle& b, std::vector<TransportEvent>& eb,
                                                    EventPredicate until) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [ra, rb] = co_await (trickle(a, b, ea, until) && trickle(b, a, eb, until));
  co_return std::pair{ra, rb};
}

}  // namespace kz::transport::test
