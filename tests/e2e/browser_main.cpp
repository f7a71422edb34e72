// The browser engagements run inside a private network namespace with only lo.
#include <gtest/gtest.h>

#include "kz/browser/private_netns.hpp"

int main(int argc, char** argv) {
  kz::browser::enter_private_netns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
