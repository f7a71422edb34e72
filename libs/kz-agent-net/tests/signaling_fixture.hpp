// The agent's signalling connection against the service double, both on
// 127.0.0.1, with the agent on an io_context of its own (one thread, so the
// test's coroutines never race the task).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kz/net/signaling.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"

namespace kz::net::testing {

using namespace std::chrono_literals;

inline constexpr auto kWaitLimit = 10s;

class SignalingFixture {
 public:
  SignalingFixture() {
    auto started = kz::tools::ServiceDouble::start();
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    signaling = kz::tools::SignalingDouble::install(*service);
  }

  ~SignalingFixture() {
    stop_agent();
    service->stop();
  }

  // Durations shortened so a scenario takes milliseconds; reconnect off so the
  // event sequence ends with Stopped.
  SignalingConfig config() const {
    SignalingConfig c;
    c.url = boost::urls::url(
        boost::urls::parse_uri("wss://127.0.0.1:" + std::to_string(service->port()) + "/v1/signaling/agent").value());
    c.tls.native_roots = false;
    c.tls.extra_roots.push_back(service->ca_der());
    c.connect_timeout = 3s;
    c.heartbeat_interval = 5s;
    c.idle_timeout = 12s;
    c.backoff = BackoffConfig{10ms, 40ms, 2};
    // The run's own value: a shorter one makes a loaded machine cut closing
    // handshakes short, and the peer then misses the agent's close code.
    c.close_timeout = 2s;
    c.reconnect = false;
    return c;
  }

  // Spawns the connection; `collect` starts a reader that stores every event.
  std::expected<void, NetError> start(SignalingConfig c, std::string token = "wz1.123456789.token",
                                      bool collect = true) {
    auto h = spawn_signalling_connection(io_.get_executor(), std::move(c), kz::base::SecretString(token));
    if (!h) return std::unexpected(h.error());
    handle = std::move(*h);
    collecting_ = collect;
    if (collect) boost::asio::co_spawn(io_, collect_events(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  // Runs a coroutine on the agent's io_context and waits for its result.
  template <typename T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    auto f = boost::asio::co_spawn(io_, body(), boost::asio::use_future);
    if (f.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
  }

  // true when shutdown returned within the limit.
  bool shutdown(std::chrono::milliseconds limit = 5000ms) {
    if (!handle.valid()) return true;
    auto f = boost::asio::co_spawn(io_, handle.shutdown(), boost::asio::use_future);
    return f.wait_for(limit) == std::future_status::ready;
  }

  bool wait_events(const std::function<bool(const std::vector<SignalingEvent>&)>& done,
                   std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_stopped() {
    return wait_events([](const auto& e) { return !e.empty() && e.back().template is<SignalingEvent::Stopped>(); });
  }
  std::vector<SignalingEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count_of(const std::vector<SignalingEvent>& events, std::size_t index) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.value.index() == index;
    return n;
  }

  bool wait_double(const std::function<bool(const std::vector<kz::tools::SignalingConnection>&)>& done,
                   std::chrono::milliseconds limit = kWaitLimit) {
    return signaling->wait_for(done, limit);
  }

  void stop_agent() {
    if (!thread_.joinable()) return;
    shutdown();
    if (collecting_) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, kWaitLimit, [&] { return ended_; });
    }
    handle = SignalingHandle();
    work_.reset();
    // Give detached coroutines (abandoned attempts, readers) a moment to end, then stop.
    for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(5ms);
    io_.stop();
    thread_.join();
  }

  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::shared_ptr<kz::tools::SignalingDouble> signaling;
  SignalingHandle handle;

 private:
  boost::asio::awaitable<void> collect_events() {
    for (;;) {
      auto e = co_await handle.recv();
      {
        std::lock_guard lock(mutex_);
        if (e) events_.push_back(std::move(*e));
        else ended_ = true;
      }
      cv_.notify_all();
      if (!e) co_return;
    }
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SignalingEvent> events_;
  bool ended_ = false;
  bool collecting_ = false;
};

// Compact form of an event sequence for assertions: "Connected(1) Disconnected(Closed(1006)) Stopped".
inline std::string describe(const std::vector<SignalingEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    out += e.debug_string();
  }
  return out;
}

}  // namespace kz::net::testing
