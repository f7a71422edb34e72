// The cross-thread half of a window thread's queue, and its timers. Both know
// nothing of X: the window system polls wake_fd() beside the X connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kz/platform/messages.hpp"

namespace kz::platform {

// Messages posted from any thread: lock, push, wake an eventfd.
class PostQueue {
 public:
  // nullptr when no eventfd can be made.
  static std::shared_ptr<PostQueue> create();
  ~PostQueue();
  PostQueue(const PostQueue&) = delete;
  PostQueue& operator=(const PostQueue&) = delete;

  // false when the queue is closed or the window is not (any more) registered;
  // window 0 addresses the thread itself.
  bool post(const Message& message);
  // Owner side: the next posted message, if any, in posting order.
  std::optional<Message> take();
  // Readable while messages wait; take() re-arms it.
  int wake_fd() const noexcept { return fd_; }

  void add_window(WindowId window);
  void remove_window(WindowId window);
  // Refuses every later post (the owning thread is done).
  void close();

 private:
  explicit PostQueue(int fd) : fd_(fd) {}
  void drain_fd_locked();

  int fd_;
  std::mutex mutex_;
  std::deque<Message> messages_;
  std::set<WindowId> windows_;
  bool open_ = true;
};

// Periodic timers keyed by (window, id), as SetTimer keeps them: setting an
// existing one restarts it, and a late wake-up yields one tick, not a burst.
class TimerTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Tick {
    WindowId window;
    std::uint64_t id;
  };

  void set(WindowId window, std::uint64_t id, std::chrono::milliseconds interval, Clock::time_point now);
  void kill(WindowId window, std::uint64_t id);
  void kill_window(WindowId window);
  std::optional<Clock::time_point> next_deadline() const;
  // The timer due first at now, rescheduled to now + its interval.
  std::optional<Tick> take_due(Clock::time_point now);
  bool empty() const noexcept { return timers_.empty(); }

 private:
  struct Timer {
    WindowId window;
    std::uint64_t id;
    std::chrono::milliseconds interval;
    Clock::time_point due;
  };
  std::vector<Timer> timers_;
};

}  // namespace kz::platform
