// The run's end-command channel: many senders that never block, one receiver
// that awaits on the runtime. A pending wake-up is kept in a one-slot channel,
// so a command sent between a check and a wait is never missed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outcome.hpp"

namespace kovra_wz {

class CommandChannel {
 public:
  explicit CommandChannel(boost::asio::any_io_executor ex) : wake_(ex, 1) {}

  // Never blocks; a no-op after close().
  void send(RunCommand command) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(command);
    }
    wake_.try_send(boost::system::error_code{});
  }
  std::optional<RunCommand> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto c = queue_.front();
    queue_.pop_front();
    return c;
  }
  boost::asio::awaitable<RunCommand> receive() {
    for (;;) {
      if (auto c = try_receive()) co_return *c;
      boost::system::error_code ec;
      co_await wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::deque<RunCommand> queue_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A cheap, copyable sending side.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<CommandChannel> ch) : ch_(std::move(ch)) {}
  void send(RunCommand c) const {
    if (ch_) ch_->send(c);
  }

 private:
  std::shared_ptr<CommandChannel> ch_;
};

}  // namespace kovra_wz
