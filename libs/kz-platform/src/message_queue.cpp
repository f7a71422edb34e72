#include "kz/platform/message_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kz::platform {

std::shared_ptr<PostQueue> PostQueue::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<PostQueue>(new PostQueue(fd));
}

PostQueue::~PostQueue() {
  if (fd_ >= 0) ::close(fd_);
}

bool PostQueue::post(const Message& message) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  if (message.window != 0 && !windows_.contains(message.window)) return false;
  messages_.push_back(message);
  std::uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread posts; EAGAIN then still
  // leaves it readable, which is all the wake-up needs.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  return true;
}

void PostQueue::drain_fd_locked() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

std::optional<Message> PostQueue::take() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) {
    drain_fd_locked();
    return std::nullopt;
  }
  Message m = messages_.front();
  messages_.pop_front();
  if (messages_.empty()) drain_fd_locked();
  return m;
}

void PostQueue::add_window(WindowId window) {
  std::lock_guard lock(mutex_);
  windows_.insert(window);
}

void PostQueue::remove_window(WindowId window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  std::erase_if(messages_, [window](const Message& m) { return m.window == window; });
}

void PostQueue::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  messages_.clear();
  windows_.clear();
  drain_fd_locked();
}

void TimerTable::set(WindowId window, std::uint64_t id, std::chrono::milliseconds interval, Clock::time_point now) {
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  for (auto& t : timers_) {
    if (t.window == window && t.id == id) {
      t.interval = interval;
      t.due = now + interval;
      return;
    }
  }
  timers_.push_back({window, id, interval, now + interval});
}

void TimerTable::kill(WindowId window, std::uint64_t id) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; });
}

void TimerTable::kill_window(WindowId window) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
}

std::optional<TimerTable::Clock::time_point> TimerTable::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  auto it = std::min_element(timers_.begin(), timers_.end(),
                             [](const Timer& a, const Timer& b) { return a.due < b.due; });
  return it->due;
}

std::optional<TimerTable::Tick> TimerTable::take_due(Clock::time_point now) {
  Timer* best = nullptr;
  for (auto& t : timers_) {
    if (t.due <= now && (best == nullptr || t.due < best->due)) best = &t;
  }
  if (best == nullptr) return std::nullopt;
  best->due = now + best->interval;
  return Tick{best->window, best->id};
}

}  // namespace kz::platform
