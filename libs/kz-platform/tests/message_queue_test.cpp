#include <poll.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kz/platform/message_queue.hpp"

namespace kz::platform {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(PostQueue, PostsFromFourThreadsArriveOnceEachInTheirOrder) {
  auto q = PostQueue::create();
  ASSERT_TRUE(q);
  q->add_window(7);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(q->post(Message{7, wm::kApp + 1, static_cast<std::uint64_t>(t), i}));
      }
    });
  }
  std::vector<std::int64_t> next(kThreads, 0);
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    pollfd p{q->wake_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    while (auto m = q->take()) {
      ASSERT_LT(m->wparam, static_cast<std::uint64_t>(kThreads));
      EXPECT_EQ(m->lparam, next[m->wparam]) << "thread " << m->wparam;
      next[m->wparam] = m->lparam + 1;
      ++got;
    }
  }
  for (auto& th : threads) th.join();
  while (q->take()) ++got;
  EXPECT_EQ(got, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
  EXPECT_FALSE(readable(q->wake_fd()));
}

TEST(PostQueue, TheWakeFdIsReadableExactlyWhileMessagesWait) {
  auto q = PostQueue::create();
  ASSERT_TRUE(q);
  EXPECT_FALSE(readable(q->wake_fd()));
  ASSERT_TRUE(q->post(Message{0, wm::kApp, 1, 0}));
  ASSERT_TRUE(q->post(Message{0, wm::kApp, 2, 0}));
  EXPECT_TRUE(readable(q->wake_fd()));
  EXPECT_EQ(q->take()->wparam, 1u);
  EXPECT_TRUE(readable(q->wake_fd()));
  EXPECT_EQ(q->take()->wparam, 2u);
  EXPECT_FALSE(readable(q->wake_fd()));
  EXPECT_FALSE(q->take());
}

TEST(PostQueue, PostsToGoneWindowsAndClosedQueuesFail) {
  auto q = PostQueue::create();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->post(Message{5, wm::kApp + 1, 0, 0})) << "never registered";
  q->add_window(5);
  q->add_window(6);
  ASSERT_TRUE(q->post(Message{5, wm::kApp + 1, 0, 0}));
  ASSERT_TRUE(q->post(Message{6, wm::kApp + 1, 0, 0}));
  q->remove_window(5);
  EXPECT_FALSE(q->post(Message{5, wm::kApp + 1, 0, 0}));
  auto m = q->take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->window, 6u) << "messages for a removed window are dropped with it";
  EXPECT_FALSE(q->take());
  q->close();
  EXPECT_FALSE(q->post(Message{6, wm::kApp + 1, 0, 0}));
  EXPECT_FALSE(q->post(Message{0, wm::kApp + 1, 0, 0}));
}

TEST(TimerTable, TicksOnTimeOnceAfterALateWakeUpAndRestartsWhenSetAgain) {
  using Clock = TimerTable::Clock;
  const Clock::time_point t0{};
  TimerTable timers;
  EXPECT_FALSE(timers.next_deadline());
  timers.set(1, 1, 250ms, t0);
  EXPECT_EQ(timers.next_deadline(), t0 + 250ms);
  EXPECT_FALSE(timers.take_due(t0 + 249ms));
  auto tick = timers.take_due(t0 + 250ms);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->window, 1u);
  EXPECT_EQ(tick->id, 1u);
  EXPECT_EQ(timers.next_deadline(), t0 + 500ms);
  // Woken a second late: one tick, and the next one interval after it.
  EXPECT_TRUE(timers.take_due(t0 + 1500ms));
  EXPECT_FALSE(timers.take_due(t0 + 1500ms));
  EXPECT_EQ(timers.next_deadline(), t0 + 1750ms);
  // Setting it again restarts the interval from then.
  timers.set(1, 1, 100ms, t0 + 1600ms);
  EXPECT_EQ(timers.next_deadline(), t0 + 1700ms);
  timers.kill(1, 1);
  EXPECT_TRUE(timers.empty());
}

TEST(TimerTable, TheEarliestDueTimerComesFirstAndWindowsLoseTheirTimers) {
  using Clock = TimerTable::Clock;
  const Clock::time_point t0{};
  TimerTable timers;
  timers.set(1, 10, 300ms, t0);
  timers.set(2, 20, 100ms, t0);
  timers.set(1, 11, 200ms, t0);
  std::vector<std::uint64_t> order;
  while (auto tick = timers.take_due(t0 + 300ms)) {
    order.push_back(tick->id);
    if (order.size() > 3) break;
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{20, 11, 10}));
  timers.kill_window(1);
  EXPECT_EQ(timers.next_deadline(), t0 + 400ms);
  EXPECT_FALSE(timers.take_due(t0 + 399ms));
  auto tick = timers.take_due(t0 + 400ms);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->id, 20u);
}

}  // namespace
}  // namespace kz::platform
