// Queues, a command channel, a watched value and a task handle for coroutines
// that wait on several sources at once. Every source notifies the Wakers
// subscribed to it; a waiting coroutine tries each source without blocking
// (in random order) and then waits on its one Waker. A notification that
// arrives while nobody waits is kept, so no item is ever lost between the
// check and the wait, and no receive is ever raced against another and
// dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kz::base {

// Wakes one waiting coroutine; notify() may be called from any thread.
class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Waker(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void notify() {
    std::lock_guard lock(mutex_);
    notified_ = true;
    timer_.cancel();
  }

  // Returns when notified (also by a notify that came before the call) or at
  // the deadline, whichever is first. Spurious returns are allowed: callers
  // re-check their sources.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline) {
    namespace asio = boost::asio;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, deadline](auto handler) {
          std::lock_guard lock(mutex_);
          if (notified_) {
            auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          timer_.expires_at(deadline);
          timer_.async_wait(std::move(handler));
        },
        token);
    std::lock_guard lock(mutex_);
    notified_ = false;
  }

  boost::asio::awaitable<void> wait() { return wait_until(Clock::time_point::max()); }

 private:
  std::mutex mutex_;
  bool notified_ = false;
  boost::asio::steady_timer timer_;
};

// The fair wait on several sources, used by every loop that serves more than
// one. Each `take` tries its source without blocking and returns what it
// took; the caller handles that result at once, so nothing taken is lost.
// Every pass starts at a random source, so a busy one cannot starve the
// others. When no source has anything, waits on `waker` (which each source
// notifies: subscribe it before the call) until `deadline`, then passes again.
//
//   std::array<std::function<std::optional<Input>()>, 2> takes = {take_event, take_command};
//   Input next = co_await kz::base::wait_fair<Input>(*waker, takes);
template <typename R>
using FairTake = std::function<std::optional<R>()>;

namespace detail {
inline std::size_t fair_start(std::size_t n) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  return n == 0 ? 0 : coin() % n;
}
}  // namespace detail

template <typename R>
boost::asio::awaitable<R> wait_fair(Waker& waker, std::span<const FairTake<R>> takes,
                                    Waker::Clock::time_point deadline = Waker::Clock::time_point::max()) {
  for (;;) {
    const std::size_t start = detail::fair_start(takes.size());
    for (std::size_t turn = 0; turn < takes.size(); ++turn) {
      if (auto taken = takes[(start + turn) % takes.size()]()) co_return std::move(*taken);
    }
    co_await waker.wait_until(deadline);
  }
}

namespace detail {

// The Wakers interested in one source. Weak references: a source never keeps
// a waiting coroutine alive.
class Watchers {
 public:
  void add(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    list_.push_back(waker);
  }
  void remove(const Waker* waker) {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [waker](const std::weak_ptr<Waker>& w) {
      auto p = w.lock();
      return !p || p.get() == waker;
    });
  }
  void notify_all() {
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : list_)
        if (auto p = w.lock()) live.push_back(std::move(p));
    }
    for (auto& p : live) p->notify();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waker>> list_;
};

}  // namespace detail

// While alive, the Waker is notified by every change of the source.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<detail::Watchers> watchers, const std::shared_ptr<Waker>& waker)
      : watchers_(std::move(watchers)), waker_(waker.get()) {
    watchers_->add(waker);
  }
  Subscription(Subscription&& o) noexcept
      : watchers_(std::move(o.watchers_)), waker_(std::exchange(o.waker_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      watchers_ = std::move(o.watchers_);
      waker_ = std::exchange(o.waker_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (watchers_ && waker_) watchers_->remove(waker_);
    watchers_.reset();
    waker_ = nullptr;
  }

 private:
  std::shared_ptr<detail::Watchers> watchers_;
  const Waker* waker_ = nullptr;
};

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Item, Empty, Closed };

namespace detail {

template <typename T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Notified on every push, pop and close, whichever side waits.
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();
};

}  // namespace detail

template <typename T>
class Receiver;

// Sending side; copies count as further senders. The queue is closed for the
// receiver once the last sender is gone and the items are taken.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      reset();
      Sender tmp(o.core_);
      core_ = std::exchange(tmp.core_, nullptr);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Moves from `item` only when it was queued.
  SendStatus try_send(T& item) {
    if (!core_) return SendStatus::Closed;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return SendStatus::Full;
      core_->items.push_back(std::move(item));
    }
    core_->watchers->notify_all();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& item) { return try_send(item); }

  // Waits for room; false when the receiver is gone (the item is dropped).
  boost::asio::awaitable<bool> send(T item) {
    auto waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
    auto sub = subscribe(waker);
    for (;;) {
      switch (try_send(item)) {
        case SendStatus::Sent: co_return true;
        case SendStatus::Closed: co_return false;
        case SendStatus::Full: break;
      }
      co_await waker->wait();
    }
  }

  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  Subscription subscribe(const std::shared_ptr<Waker>& waker) const {
    return core_ ? Subscription(core_->watchers, waker) : Subscription();
  }

  // Drops this sender now.
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->watchers->notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> item;
};

// Receiving side, one per queue. Dropping it closes the queue for senders and
// discards what is left.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }

  RecvResult<T> try_recv() {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    RecvResult<T> out;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->items.empty()) {
        out.status = RecvStatus::Item;
        out.item.emplace(std::move(core_->items.front()));
        core_->items.pop_front();
      } else {
        out.status = core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        return out;
      }
    }
    core_->watchers->notify_all();
    return out;
  }

  // The next item, or none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
    auto sub = subscribe(waker);
    for (;;) {
      auto r = try_recv();
      if (r.status == RecvStatus::Item) co_return std::move(r.item);
      if (r.status == RecvStatus::Closed) co_return std::nullopt;
      co_await waker->wait();
    }
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  Subscription subscribe(const std::shared_ptr<Waker>& waker) const {
    return core_ ? Subscription(core_->watchers, waker) : Subscription();
  }

  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->watchers->notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// capacity 0: unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// Many senders that never block, one receiver that awaits. After close()
// every send is a no-op, so a late sender cannot reach a receiver that is
// going away.
template <typename T>
class CommandChannel {
 public:
  explicit CommandChannel(boost::asio::any_io_executor ex) : waker_(std::move(ex)) {}

  void send(T command) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(command));
    }
    waker_.notify();
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  // One receiving coroutine at a time.
  boost::asio::awaitable<T> receive() {
    for (;;) {
      if (auto c = try_receive()) co_return std::move(*c);
      co_await waker_.wait();
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
  Waker waker_;
};

// A cheap, copyable sending side; a default one sends nowhere.
template <typename T>
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<CommandChannel<T>> ch) : ch_(std::move(ch)) {}
  void send(T command) const {
    if (ch_) ch_->send(std::move(command));
  }

 private:
  std::shared_ptr<CommandChannel<T>> ch_;
};

// A watched value with one writer. Readers see the value, a version that
// grows with every write, and whether the writer still exists.
namespace detail {
template <typename T>
struct WatchCore {
  std::mutex mutex;
  T value{};
  std::uint64_t version = 0;
  bool writer_alive = true;
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();
};
}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  WatchSender(WatchSender&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { reset(); }

  void set(T value) {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->value = std::move(value);
      ++core_->version;
    }
    core_->watchers->notify_all();
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->writer_alive = false;
    }
    core_->watchers->notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <typename T>
class WatchReceiver {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
    bool writer_alive;
  };

  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  Snapshot snapshot() const {
    std::lock_guard lock(core_->mutex);
    return {core_->value, core_->version, core_->writer_alive};
  }
  Subscription subscribe(const std::shared_ptr<Waker>& waker) const {
    return Subscription(core_->watchers, waker);
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>();
  core->value = std::move(initial);
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

// Completion of a spawned task: awaited from a coroutine or from a plain thread.
class TaskHandle {
 public:
  TaskHandle() = default;

  static TaskHandle create() {
    TaskHandle h;
    h.core_ = std::make_shared<Core>();
    return h;
  }

  bool valid() const noexcept { return core_ != nullptr; }

  void mark_finished() const {
    {
      std::lock_guard lock(core_->mutex);
      core_->finished = true;
    }
    core_->cv.notify_all();
    core_->watchers->notify_all();
  }
  bool finished() const {
    std::lock_guard lock(core_->mutex);
    return core_->finished;
  }
  boost::asio::awaitable<void> wait() const {
    auto waker = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
    Subscription sub(core_->watchers, waker);
    while (!finished()) co_await waker->wait();
  }
  // For plain threads only: never call it from a thread that runs the task.
  void wait_blocking() const {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [this] { return core_->finished; });
  }
  template <typename Rep, typename Period>
  bool wait_blocking_for(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(core_->mutex);
    return core_->cv.wait_for(lock, limit, [this] { return core_->finished; });
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::shared_ptr<detail::Watchers> watchers = std::make_shared<detail::Watchers>();
  };
  std::shared_ptr<Core> core_;
};

}  // namespace kz::base
