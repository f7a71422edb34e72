#include "kz/base/thread_owner.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kz::base {
namespace {

using namespace std::chrono_literals;

// A body that runs until its stop token says otherwise.
auto until_stopped(std::latch& started, std::atomic<int>& ended) {
  return [&](std::stop_token stop) {
    started.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
}

TEST(ThreadOwner, StopAndJoinEndsEveryThreadAndRefusesNewOnes) {
  ThreadOwner owner;
  std::latch started(3);
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(owner.start(until_stopped(started, ended)));
  started.wait();
  EXPECT_EQ(owner.running(), 3u);
  EXPECT_TRUE(owner.stop_and_join_for(10s));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(owner.running(), 0u);
  bool ran = false;
  EXPECT_FALSE(owner.start([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadOwner, OneStopSourceEndsOnlyItsThread) {
  ThreadOwner owner;
  std::latch started(2);
  std::atomic<int> ended = 0;
  auto first = owner.start(until_stopped(started, ended));
  auto second = owner.start(until_stopped(started, ended));
  ASSERT_TRUE(first && second);
  started.wait();
  first->request_stop();
  // The owner's count is the condition: wait for it with a bound, no sleep.
  std::promise<void> one_left;
  auto seen = one_left.get_future();
  ASSERT_TRUE(owner.start([&](std::stop_token stop) {
    while (!stop.stop_requested() && owner.running() != 2) std::this_thread::yield();
    one_left.set_value();
  }));
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(second->stop_requested());
  EXPECT_TRUE(owner.stop_and_join_for(10s));
  EXPECT_EQ(ended.load(), 2);
}

TEST(ThreadOwner, ABodyThatIgnoresItsStopIsReportedAndAThrowingOneStillEnds) {
  ThreadOwner owner;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch started(1);
  ASSERT_TRUE(owner.start([&, released](std::stop_token) {
    started.count_down();
    released.wait();  // deaf to the stop token
  }));
  ASSERT_TRUE(owner.start([](std::stop_token) { throw std::runtime_error("falhou"); }));
  started.wait();
  EXPECT_FALSE(owner.stop_and_join_for(20ms));
  EXPECT_EQ(owner.running(), 1u);  // the thrower ended, the deaf one did not
  release.set_value();
  EXPECT_TRUE(owner.stop_and_join_for(10s));
}

}  // namespace
}  // namespace kz::base
