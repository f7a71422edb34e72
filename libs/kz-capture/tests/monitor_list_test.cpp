#include <gtest/gtest.h>

#include "kz/capture/backends.hpp"
#include "kz/platform/x11_screen.hpp"

namespace kz::capture {
namespace {

TEST(MonitorList, PrimaryFirstThenByLeftThenTopAndIndexedInThatOrder) {
  kz::platform::ScreenLayout layout{"Vendor", {
                                                  {"right", 1920, 0, 1280, 1024, false, 1},
                                                  {"left", -1280, 200, 1280, 1024, false, 2},
                                                  {"main", 0, 0, 1920, 1080, true, 1},
                                                  {"below", 1920, 1024, 800, 600, false, 1},
                                                  {"above", 1920, -600, 800, 600, false, 4},
                                              }};
  const auto list = monitors_in_order(layout);
  ASSERT_EQ(list.size(), 5U);
  const char* order[] = {"main", "left", "above", "right", "below"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].device_name, order[i]);
    EXPECT_EQ(list[i].index, i);
    EXPECT_EQ(list[i].adapter, "Vendor");
  }
  EXPECT_EQ(list[1], (MonitorInfo{"Vendor", "left", 1, -1280, 200, 1280, 1024, 2}));
}

}  // namespace
}  // namespace kz::capture
