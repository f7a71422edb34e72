// Events as Windows input records: absolute positions over the virtual
// desktop, button and wheel flags, scan-code keys, the tag on every record,
// and one SendInput per message.
#include <gtest/gtest.h>

#include <limits>

#include "kz/input/inject.hpp"
#include "record_api.hpp"

namespace kz::input {
namespace {

namespace p = kz::platform;
using E = InputEvent;
using test::RecordApi;

struct MoveRow {
  const char* name;
  MonitorRect monitor;
  int vleft, vtop, vwidth, vheight;
  double x, y;
  std::int32_t dx, dy;
};

TEST(InputEventToWin32, MovesAreAbsoluteOverTheVirtualDesktop) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<MoveRow> rows = {
      {"one monitor, right and bottom edge", {0, 0, 1920, 1080}, 0, 0, 1920, 1080, 1.0, 1.0, 65535, 65535},
      {"one monitor, top-left corner", {0, 0, 1920, 1080}, 0, 0, 1920, 1080, 0.0, 0.0, 0, 0},
      {"right of a monitor at -1920, left edge", {0, 0, 1920, 1080}, -1920, 0, 3840, 1080, 0.0, 0.0, 32776, 0},
      {"right of a monitor at -1920, centre", {0, 0, 1920, 1080}, -1920, 0, 3840, 1080, 0.5, 0.5, 49156, 32768},
      {"second monitor below, bottom-right", {0, 1080, 1280, 720}, 0, 0, 1920, 1800, 1.0, 1.0, 43679, 65535},
      {"zero width and height are stored as 1", make_monitor_rect(100, 50, 0, 0), 0, 0, 1920, 1080, 1.0, 1.0,
       3415, 3037},
      {"a one-pixel desktop divides by 1", {1, 1, 1, 1}, 0, 0, 1, 1, 0.5, 0.5, 65535, 65535},
      {"halves round away from zero", {0, 0, 2, 2}, 0, 1, 65536, 65536, 0.5, 0.5, 1, -1},
      {"far outside the desktop saturates", {2'000'000'000, -2'000'000'000, 1, 1}, 0, 0, 2, 2, 0.0, 0.0, kMax,
       kMin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordApi api;
    api.vleft = row.vleft;
    api.vtop = row.vtop;
    api.vwidth = row.vwidth;
    api.vheight = row.vheight;
    auto r = input_event_to_win32(row.monitor, E::Move{row.x, row.y}, api);
    ASSERT_EQ(r.type, p::INPUT_MOUSE);
    EXPECT_EQ(r.mi.dx, row.dx);
    EXPECT_EQ(r.mi.dy, row.dy);
    EXPECT_EQ(r.mi.mouseData, 0u);
    EXPECT_EQ(r.mi.dwFlags, 0xC001u);
    EXPECT_EQ(r.mi.time, 0u);
    EXPECT_EQ(r.mi.dwExtraInfo, 0x4B5A4F4Cu);
  }
  EXPECT_EQ(make_monitor_rect(-5, 7, 0, 0), (MonitorRect{-5, 7, 1, 1}));
  EXPECT_EQ(make_monitor_rect(-5, 7, 1920, 1080), (MonitorRect{-5, 7, 1920, 1080}));
}

TEST(InputEventToWin32, ButtonsWheelAndKeys) {
  struct Row {
    const char* name;
    InputEvent event;
    p::Input record;
  };
  auto mouse = [](std::uint32_t data, std::uint32_t flags) {
    return p::Input::mouse({0, 0, data, flags, 0, kInjectionTag});
  };
  auto keybd = [](std::uint16_t scan, std::uint32_t flags) {
    return p::Input::keyboard({0, scan, flags, 0, kInjectionTag});
  };
  const std::vector<Row> rows = {
      {"left press", E::Button{0, true}, mouse(0, 0x0002)},
      {"left release", E::Button{0, false}, mouse(0, 0x0004)},
      {"middle press", E::Button{1, true}, mouse(0, 0x0020)},
      {"middle release", E::Button{1, false}, mouse(0, 0x0040)},
      {"right press", E::Button{2, true}, mouse(0, 0x0008)},
      {"right release", E::Button{2, false}, mouse(0, 0x0010)},
      {"any other button is the right one", E::Button{7, true}, mouse(0, 0x0008)},
      {"horizontal wins over vertical", E::Wheel{3, -2}, mouse(360, 0x1000)},
      {"horizontal to the left", E::Wheel{-1, 5}, mouse(static_cast<std::uint32_t>(-120), 0x1000)},
      {"vertical down", E::Wheel{0, -2}, mouse(static_cast<std::uint32_t>(-240), 0x0800)},
      {"no steps is a vertical record of 0", E::Wheel{0, 0}, mouse(0, 0x0800)},
      {"Enter press", E::Key{true, false, 0x1C}, keybd(0x1C, 0x0008)},
      {"NumpadEnter release", E::Key{false, true, 0x1C}, keybd(0x1C, 0x000B)},
      {"ArrowUp press", E::Key{true, true, 0x48}, keybd(0x48, 0x0009)},
      {"KeyA release", E::Key{false, false, 0x1E}, keybd(0x1E, 0x000A)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordApi api;
    auto r = input_event_to_win32({0, 0, 1920, 1080}, row.event, api);
    EXPECT_TRUE(r == row.record);
    if (r.type == p::INPUT_MOUSE) {
      EXPECT_EQ(r.mi.dx, 0);
      EXPECT_EQ(r.mi.dy, 0);
    } else {
      EXPECT_EQ(r.ki.wVk, 0);
    }
  }
}

TEST(InjectInputEvents, OneCallPerMessageWithEveryRecordInOrder) {
  RecordApi api;
  EXPECT_EQ(inject_input_events(api, {0, 0, 1920, 1080}, {}), 0u);
  EXPECT_TRUE(api.calls.empty());  // nothing is called for an empty list

  const std::vector<InputEvent> events = {E::Key{false, true, 0x1D}, E::Key{false, false, 0x2A}, E::Button{2, false},
                                          E::Move{1.0, 0.0}};
  EXPECT_EQ(inject_input_events(api, {0, 0, 1920, 1080}, events), 4u);
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(api.calls[0].size, 40);
  ASSERT_EQ(api.calls[0].records.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(api.calls[0].records[i] == input_event_to_win32({0, 0, 1920, 1080}, events[i], api)) << i;
    const auto& r = api.calls[0].records[i];
    EXPECT_EQ(r.type == p::INPUT_KEYBOARD ? r.ki.dwExtraInfo : r.mi.dwExtraInfo, kInjectionTag) << i;
  }

  // What the system inserted is passed on, not what was asked.
  api.inserted = 1;
  EXPECT_EQ(inject_input_events(api, {0, 0, 1920, 1080}, events), 1u);
}

TEST(InjectInputEvents, TheVirtualDesktopIsReadAtEachMove) {
  RecordApi api;
  const MonitorRect monitor{0, 0, 1920, 1080};
  const std::vector<InputEvent> move = {E::Move{1.0, 1.0}};
  (void)inject_input_events(api, monitor, move);
  api.vleft = -1920;
  api.vwidth = 3840;
  (void)inject_input_events(api, monitor, move);
  ASSERT_EQ(api.calls.size(), 2u);
  EXPECT_EQ(api.calls[0].records[0].mi.dx, 65535);
  EXPECT_EQ(api.calls[1].records[0].mi.dx, 65535);  // (1919 + 1920) * 65535 / 3839
  api.vwidth = 7680;
  (void)inject_input_events(api, monitor, move);
  EXPECT_EQ(api.calls[2].records[0].mi.dx, 32763);
}

}  // namespace
}  // namespace kz::input
