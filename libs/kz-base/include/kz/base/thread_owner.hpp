// The owner of a run's plain threads. Each thread gets a stop token; the
// owner asks them all to stop and joins them at the end, within a bound, so no
// thread outlives what it touches (the run's channels, the logger registry).
//
//   kz::base::ThreadOwner threads;
//   auto stop = threads.start([](std::stop_token st) { while (!st.stop_requested()) work(); });
//   ...
//   stop.request_stop();                        // this one only, not waited for
//   if (!threads.stop_and_join_for(2s)) ...     // one did not end in time
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kz::base {

class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  // Asks every thread to stop and joins them, without a bound.
  ~ThreadOwner();

  // Starts body on a thread of this owner and hands back its stop source.
  // Threads that have ended are joined here, so a long run keeps no corpses.
  // None once the owner is stopping (nothing is started then) or when no
  // thread could be made.
  [[nodiscard]] std::optional<std::stop_source> start(std::move_only_function<void(std::stop_token)> body);

  // Refuses new threads, asks every thread to stop and waits until all have
  // ended or `limit` has passed. True when all have ended (and are joined).
  [[nodiscard]] bool stop_and_join_for(std::chrono::milliseconds limit);

  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  struct Entry {
    std::jthread thread;
    std::shared_ptr<bool> done;  // guarded by Shared::mutex
  };

  void reap_locked();

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::list<Entry> threads_;  // guarded by shared_->mutex
  bool stopping_ = false;     // guarded by shared_->mutex
};

}  // namespace kz::base
