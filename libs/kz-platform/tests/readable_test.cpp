#include "kz/platform/readable.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kz::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(WaitReadable, DataEndOfInputAndStop) {
  {  // data waiting
    Pipe p;
    ASSERT_EQ(::write(p.fds[1], "e\n", 2), 2);
    std::stop_source never;
    EXPECT_TRUE(wait_readable(p.fds[0], never.get_token()));
  }
  {  // the writer gone: the read will see the end, so it is readable
    Pipe p;
    p.close_writer();
    std::stop_source never;
    EXPECT_TRUE(wait_readable(p.fds[0], never.get_token()));
  }
  {  // a stop asked before the call: no wait at all, even with data
    Pipe p;
    ASSERT_EQ(::write(p.fds[1], "e\n", 2), 2);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(wait_readable(p.fds[0], stop.get_token()));
  }
}

TEST(WaitReadable, StopFromAnotherThreadEndsAWaitOnSilence) {
  Pipe p;
  std::stop_source stop;
  std::promise<void> entered;
  auto waited = std::async(std::launch::async, [&] {
    entered.set_value();
    return wait_readable(p.fds[0], stop.get_token());
  });
  entered.get_future().wait();
  stop.request_stop();  // before or during the poll: either way it must return
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

}  // namespace
}  // namespace kz::platform
