// A value one thread changes and another waits on: tests wait for the change
// itself, with a bound, instead of sleeping and looking again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kz::tools {

template <typename T>
class Observed {
 public:
  explicit Observed(T value = {}) : value_(value) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = value;
    }
    changed_.notify_all();
  }
  Observed& operator++() {
    {
      std::lock_guard lock(mutex_);
      ++value_;
    }
    changed_.notify_all();
    return *this;
  }

  // True once `holds(value)`; false when `limit` passed first.
  template <typename Pred>
  bool wait_for(Pred holds, std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds(value_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_;
};

}  // namespace kz::tools
