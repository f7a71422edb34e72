#include "kz/base/thread_owner.hpp"

#include <system_error>

namespace kz::base {

ThreadOwner::~ThreadOwner() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(shared_->mutex);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& e : threads) e.thread.request_stop();
  // jthread joins as the list goes.
}

std::optional<std::stop_source> ThreadOwner::start(std::move_only_function<void(std::stop_token)> body) {
  std::lock_guard lock(shared_->mutex);
  if (stopping_) return std::nullopt;
  reap_locked();
  auto done = std::make_shared<bool>(false);
  try {
    // The body's end is counted under the lock, so a waiter never misses it.
    std::jthread thread([shared = shared_, done, body = std::move(body)](std::stop_token stop) mutable {
      try {
        body(stop);
      } catch (...) {
        // A body that throws ends its thread like one that returns.
      }
      std::lock_guard ended_lock(shared->mutex);
      *done = true;
      --shared->running;
      shared->ended.notify_all();
    });
    ++shared_->running;
    std::stop_source source = thread.get_stop_source();
    threads_.push_back(Entry{std::move(thread), std::move(done)});
    return source;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool ThreadOwner::stop_and_join_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  stopping_ = true;
  for (auto& e : threads_) e.thread.request_stop();
  const bool all = shared_->ended.wait_for(lock, limit, [this] { return shared_->running == 0; });
  if (!all) return false;
  std::list<Entry> threads;
  threads.swap(threads_);
  lock.unlock();
  for (auto& e : threads) e.thread.join();
  return true;
}

std::size_t ThreadOwner::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void ThreadOwner::reap_locked() {
  // A done thread has only its last unlock and return left: joining is quick.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kz::base
