#include "kz/base/channel.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kz::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto future = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("awaitable did not finish");
    io.run_one_for(10ms);
  }
  return future.get();
}

struct Taken {
  int source = 0;
  int item = 0;
};

// Two queues served by one fair wait, as the session and flow loops do.
struct TwoSources {
  std::pair<Sender<int>, Receiver<int>> a = make_queue<int>(0), b = make_queue<int>(0);

  asio::awaitable<Taken> next() {
    auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
    auto sub_a = a.second.subscribe(waker);
    auto sub_b = b.second.subscribe(waker);
    const std::array<FairTake<Taken>, 2> takes = {
        [&]() -> std::optional<Taken> {
          auto r = a.second.try_recv();
          if (r.status != RecvStatus::Item) return std::nullopt;
          return Taken{0, *r.item};
        },
        [&]() -> std::optional<Taken> {
          auto r = b.second.try_recv();
          if (r.status != RecvStatus::Item) return std::nullopt;
          return Taken{1, *r.item};
        },
    };
    co_return co_await wait_fair<Taken>(*waker, takes);
  }
};

TEST(WaitFair, NothingIsLostAndNeitherBusySourceStarves) {
  asio::io_context io;
  TwoSources s;
  constexpr int kEach = 400;
  for (int i = 0; i < kEach; ++i) {
    s.a.first.try_send(i);
    s.b.first.try_send(i);
  }
  std::array<std::vector<int>, 2> seen;
  int first_half_from_a = 0;
  for (int n = 0; n < 2 * kEach; ++n) {
    auto t = run(io, s.next());
    seen[t.source].push_back(t.item);
    if (n < kEach && t.source == 0) ++first_half_from_a;
  }
  // Every item exactly once, in its queue's order.
  for (const auto& items : seen) {
    ASSERT_EQ(items.size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(items[i], i);
  }
  // While both were full, both were served (a fixed order would give 400 or 0).
  EXPECT_GT(first_half_from_a, kEach / 4);
  EXPECT_LT(first_half_from_a, 3 * kEach / 4);
}

TEST(WaitFair, WaitsForASendFromAnotherThreadAndForItsDeadline) {
  asio::io_context io;
  TwoSources s;
  std::jthread sender([tx = s.b.first]() mutable { tx.try_send(7); });
  auto t = run(io, s.next());
  EXPECT_EQ(t.source, 1);
  EXPECT_EQ(t.item, 7);

  // A source that becomes ready with time alone is seen at the deadline.
  Waker waker(io.get_executor());
  const auto due = Waker::Clock::now() + 20ms;
  const std::array<FairTake<int>, 1> takes = {
      [&]() -> std::optional<int> { return Waker::Clock::now() >= due ? std::optional<int>(1) : std::nullopt; }};
  EXPECT_EQ(run(io, wait_fair<int>(waker, takes, due)), 1);
}

TEST(CommandChannel, SendsAfterCloseGoNowhere) {
  asio::io_context io;
  auto channel = std::make_shared<CommandChannel<std::string>>(io.get_executor());
  CommandSender<std::string> sender(channel);
  sender.send("um");
  EXPECT_EQ(run(io, channel->receive()), "um");
  channel->close();
  sender.send("dois");
  EXPECT_FALSE(channel->try_receive());
  CommandSender<std::string>{}.send("nenhum");  // a default sender is a no-op
}

}  // namespace
}  // namespace kz::base
