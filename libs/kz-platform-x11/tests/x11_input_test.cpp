// SendInput played through XTest, seen by a separate X client: keycodes and
// keysyms under the US layout, pointer pixels, button numbers, wheel clicks,
// what is refused, and nothing left held after a release, after the layer is
// dropped and after the process ends with a key down.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "kz/platform/x11_input.hpp"
#include "x11_input_recorder.hpp"
#include "x11_test_support.hpp"

namespace kz::platform {
namespace {

using kz::test::InputRecorder;
using kz::test::SeenEvent;

Input key(std::uint16_t scan, bool extended, bool down) {
  return Input::keyboard({0, scan,
                          KEYEVENTF_SCANCODE | (extended ? KEYEVENTF_EXTENDEDKEY : 0U) | (down ? 0U : KEYEVENTF_KEYUP),
                          0, 0x4B5A4F4C});
}
Input mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::int32_t data = 0) {
  return Input::mouse({dx, dy, static_cast<std::uint32_t>(data), flags, 0, 0x4B5A4F4C});
}
Input move_to(std::int32_t dx, std::int32_t dy) {
  return mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK, dx, dy);
}
// A click of button 6: where the recorder stops reading.
const Input kMarker = mouse(MOUSEEVENTF_HWHEEL, 0, 0, -120);

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = kz::test::shared_display();
    ASSERT_FALSE(display.empty()) << "no X display";
    recorder.emplace(display);
    ASSERT_TRUE(recorder->ready());
    auto opened = X11Input::open(display);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    input = std::move(*opened);
  }

  std::uint32_t send(std::vector<Input> records) {
    return input->send_input(static_cast<std::uint32_t>(records.size()), records.data(), sizeof(Input));
  }
  // What the recorder saw of `records`, read up to the marker sent after them.
  std::vector<SeenEvent> seen_after(std::vector<Input> records) {
    records.push_back(kMarker);
    const auto n = static_cast<std::uint32_t>(records.size());
    EXPECT_EQ(send(std::move(records)), n);
    std::vector<SeenEvent> out;
    EXPECT_TRUE(recorder->take_until_marker(out)) << "marker not seen";
    return out;
  }

  std::string display;
  std::optional<InputRecorder> recorder;
  std::unique_ptr<X11Input> input;
};

TEST_F(X11InputTest, ScanCodesArriveAsEvdevKeycodesWithTheirKeysyms) {
  struct Row {
    std::uint16_t scan;
    bool extended;
    unsigned keycode;
    KeySym keysym;
  };
  const std::vector<Row> rows = {
      {0x01, false, 9, XK_Escape},         {0x1E, false, 38, XK_a},           {0x02, false, 10, XK_1},
      {0x1C, false, 36, XK_Return},        {0x1C, true, 104, XK_KP_Enter},    {0x1D, false, 37, XK_Control_L},
      {0x1D, true, 105, XK_Control_R},     {0x2A, false, 50, XK_Shift_L},     {0x36, false, 62, XK_Shift_R},
      {0x35, false, 61, XK_slash},         {0x35, true, 106, XK_KP_Divide},   {0x37, false, 63, XK_KP_Multiply},
      {0x37, true, 107, XK_Print},         {0x38, false, 64, XK_Alt_L},       {0x38, true, 108, XK_Alt_R},
      {0x39, false, 65, XK_space},         {0x47, false, 79, XK_KP_Home},     {0x47, true, 110, XK_Home},
      {0x48, true, 111, XK_Up},            {0x49, true, 112, XK_Prior},       {0x4B, true, 113, XK_Left},
      {0x4D, true, 114, XK_Right},         {0x4F, true, 115, XK_End},         {0x50, true, 116, XK_Down},
      {0x51, true, 117, XK_Next},          {0x52, true, 118, XK_Insert},      {0x53, true, 119, XK_Delete},
      {0x53, false, 91, XK_KP_Delete},     {0x56, false, 94, XK_less},        {0x57, false, 95, XK_F11},
      {0x58, false, 96, XK_F12},           {0x5B, true, 133, XK_Super_L},     {0x5C, true, 134, XK_Super_R},
      {0x5D, true, 135, XK_Menu},          {0x73, false, 97, NoSymbol},       {0x7E, false, 129, XK_KP_Decimal},
      {0xE048, false, 111, XK_Up},
  };
  std::vector<Input> records;
  std::vector<SeenEvent> expected;
  for (const auto& r : rows) {
    records.push_back(key(r.scan, r.extended, true));
    records.push_back(key(r.scan, r.extended, false));
    expected.push_back(kz::test::key_down(r.keycode, r.keysym));
    expected.push_back(kz::test::key_up(r.keycode, r.keysym));
  }
  EXPECT_EQ(seen_after(records), expected);
  // Num Lock twice, so the lock state is as it was.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen_after({key(0x45, true, true), key(0x45, true, false)}),
              (std::vector<SeenEvent>{kz::test::key_down(77, XK_Num_Lock), kz::test::key_up(77, XK_Num_Lock)}));
  }
}

// A press of a key that is down (the operator's auto-repeat) reaches
// clients the way X reports key repeat: a release, then the press.
TEST_F(X11InputTest, ARepeatedPressIsAReleaseAndAPress) {
  EXPECT_EQ(seen_after({key(0x1E, false, true), key(0x1E, false, true), key(0x1E, false, true), key(0x1E, false, false),
                        key(0x1E, false, false)}),
            (std::vector<SeenEvent>{kz::test::key_down(38, XK_a), kz::test::key_up(38, XK_a),
                                    kz::test::key_down(38, XK_a), kz::test::key_up(38, XK_a),
                                    kz::test::key_down(38, XK_a), kz::test::key_up(38, XK_a)}));
  EXPECT_TRUE(recorder->keys_down().empty());
}

TEST_F(X11InputTest, RecordsItCannotPlayAreSkippedAndNotCounted) {
  Input virtual_key = Input::keyboard({0x41, 0, 0, 0, 0});
  Input unicode = Input::keyboard({0, 'a', 0x0004, 0, 0});
  Input other_type = key(0x1E, false, true);
  other_type.type = 2;
  const std::vector<Input> records = {virtual_key, key(0x2A, true, true), key(0x59, false, true), unicode,
                                      other_type,  key(0x1E, false, true), key(0x1E, false, false)};
  EXPECT_EQ(send(records), 2u);
  EXPECT_EQ(seen_after({}), (std::vector<SeenEvent>{kz::test::key_down(38, XK_a), kz::test::key_up(38, XK_a)}));

  // Records of another size are refused whole, as the system does.
  auto press = key(0x1E, false, true);
  EXPECT_EQ(input->send_input(1, &press, 32), 0u);
  EXPECT_EQ(seen_after({}), std::vector<SeenEvent>{});
  EXPECT_TRUE(recorder->keys_down().empty());
}

TEST_F(X11InputTest, AbsoluteMovesLandOnPixelsOfTheRoot) {
  ASSERT_EQ(input->get_system_metrics(SM_CXVIRTUALSCREEN), 1920);
  ASSERT_EQ(input->get_system_metrics(SM_CYVIRTUALSCREEN), 1080);
  EXPECT_EQ(input->get_system_metrics(SM_XVIRTUALSCREEN), 0);
  EXPECT_EQ(input->get_system_metrics(SM_YVIRTUALSCREEN), 0);
  EXPECT_EQ(input->get_system_metrics(0), 0);
  (void)seen_after({move_to(100, 100)});  // from wherever an earlier test left it
  EXPECT_EQ(seen_after({move_to(0, 0), move_to(65535, 65535), move_to(65535, 0), move_to(32768, 32768),
                        move_to(-5, 70000)}),
            (std::vector<SeenEvent>{kz::test::motion(0, 0), kz::test::motion(1919, 1079), kz::test::motion(1919, 0),
                                    kz::test::motion(960, 540), kz::test::motion(0, 1079)}));
  EXPECT_EQ(recorder->pointer(), std::make_pair(0, 1079));
  // A relative move goes from where the pointer is (by how much is the
  // server's pointer acceleration, as it is the system's on Windows).
  auto relative = seen_after({mouse(MOUSEEVENTF_MOVE, 10, -20)});
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_GT(relative[0].x, 0);
  EXPECT_LT(relative[0].y, 1079);
}

TEST_F(X11InputTest, ButtonsAndWheelNotches) {
  using kz::test::press;
  using kz::test::release;
  EXPECT_EQ(seen_after({mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_MIDDLEDOWN), mouse(MOUSEEVENTF_RIGHTDOWN)}),
            (std::vector<SeenEvent>{press(1), press(2), press(3)}));
  EXPECT_EQ(recorder->button_mask(), unsigned{Button1Mask | Button2Mask | Button3Mask});
  EXPECT_EQ(seen_after({mouse(MOUSEEVENTF_RIGHTUP), mouse(MOUSEEVENTF_LEFTUP), mouse(MOUSEEVENTF_MIDDLEUP)}),
            (std::vector<SeenEvent>{release(3), release(1), release(2)}));
  EXPECT_EQ(recorder->button_mask(), 0u);

  // 120 per notch: up 4, down 5, left 6, right 7; a part of a notch waits for the rest.
  EXPECT_EQ(seen_after({mouse(MOUSEEVENTF_WHEEL, 0, 0, 240), mouse(MOUSEEVENTF_WHEEL, 0, 0, -120),
                        mouse(MOUSEEVENTF_HWHEEL, 0, 0, 360), mouse(MOUSEEVENTF_WHEEL, 0, 0, 0)}),
            (std::vector<SeenEvent>{press(4), release(4), press(4), release(4), press(5), release(5), press(7),
                                    release(7), press(7), release(7), press(7), release(7)}));
  EXPECT_EQ(seen_after({mouse(MOUSEEVENTF_WHEEL, 0, 0, 60)}), std::vector<SeenEvent>{});
  EXPECT_EQ(seen_after({mouse(MOUSEEVENTF_WHEEL, 0, 0, 60)}), (std::vector<SeenEvent>{press(4), release(4)}));
  EXPECT_EQ(recorder->button_mask(), 0u);
}

TEST_F(X11InputTest, NothingStaysHeldAfterARelease) {
  const std::vector<Input> hold = {key(0x2A, false, true), key(0x1D, true, true), mouse(MOUSEEVENTF_LEFTDOWN),
                                   mouse(MOUSEEVENTF_RIGHTDOWN)};
  (void)seen_after(hold);
  EXPECT_EQ(recorder->keys_down(), (std::vector<unsigned>{50, 105}));
  EXPECT_EQ(recorder->button_mask(), unsigned{Button1Mask | Button3Mask});
  input->release_held();
  EXPECT_TRUE(recorder->keys_down().empty());
  EXPECT_EQ(recorder->button_mask(), 0u);

  // Dropped with keys and a button down: they go up with it.
  (void)seen_after(hold);
  EXPECT_EQ(recorder->keys_down().size(), 2u);
  input.reset();
  EXPECT_TRUE(recorder->keys_down().empty());
  EXPECT_EQ(recorder->button_mask(), 0u);
}

// Forked without re-running the test, so the child opens nothing but its own
// layer and the recorder sees the child's key press and its release at exit.
TEST(X11InputExit, AProcessThatExitsWithAKeyDownLetsGoOfIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string name = kz::test::shared_display();
  ASSERT_FALSE(name.empty());
  InputRecorder recorder(name);
  ASSERT_TRUE(recorder.ready());
  EXPECT_EXIT(
      {
        auto child = X11Input::open(name);
        if (!child) std::_Exit(3);
        auto shift = key(0x2A, false, true);
        if ((*child)->send_input(1, &shift, sizeof(Input)) != 1) std::_Exit(4);
        std::exit(0);  // the layer is never destroyed
      },
      ::testing::ExitedWithCode(0), "");
  auto marker_side = X11Input::open(name);
  ASSERT_TRUE(marker_side.has_value());
  ASSERT_EQ((*marker_side)->send_input(1, &kMarker, sizeof(Input)), 1u);
  std::vector<SeenEvent> seen;
  ASSERT_TRUE(recorder.take_until_marker(seen));
  EXPECT_EQ(seen, (std::vector<SeenEvent>{kz::test::key_down(50, XK_Shift_L), kz::test::key_up(50, XK_Shift_L)}));
  EXPECT_TRUE(recorder.keys_down().empty());
}

TEST(X11InputScreen, MonitorLayoutsAndResolutionsCountAsScreenChanges) {
  auto server = kz::test::XvfbServer::start("3840x1080x24");
  ASSERT_TRUE(server.has_value());
  const auto& name = server->display();
  auto opened = X11Input::open(name);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& input = **opened;
  const auto before = input.screen_changes();
  EXPECT_EQ(input.get_system_metrics(SM_CXVIRTUALSCREEN), 3840);

  // Monitors set or moved without a new screen size.
  ASSERT_EQ(kz::test::run_tool({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}, name), 0);
  ASSERT_TRUE(kz::test::wait_until([&] { return input.screen_changes() > before; }));
  const auto moved = input.screen_changes();
  ASSERT_EQ(kz::test::run_tool({"xrandr", "--setmonitor", "R", "1280/339x720/190+1920+0", "none"}, name), 0);
  ASSERT_TRUE(kz::test::wait_until([&] { return input.screen_changes() > moved; }));
  EXPECT_EQ(input.get_system_metrics(SM_CXVIRTUALSCREEN), 3840);

  // A new resolution: the virtual screen follows.
  const auto seen = input.screen_changes();
  ASSERT_EQ(kz::test::run_tool({"xrandr", "--newmode", "2560x1080", "1", "2560", "2561", "2562", "2563", "1080", "1081",
                                "1082", "1083"},
                               name),
            0);
  ASSERT_EQ(kz::test::run_tool({"xrandr", "--addmode", "screen", "2560x1080"}, name), 0);
  ASSERT_EQ(kz::test::run_tool({"xrandr", "--output", "screen", "--mode", "2560x1080", "--fb", "2560x1080"}, name), 0);
  ASSERT_TRUE(kz::test::wait_until([&] { return input.screen_changes() > seen; }));
  EXPECT_EQ(input.get_system_metrics(SM_CXVIRTUALSCREEN), 2560);
  EXPECT_EQ(input.get_system_metrics(SM_CYVIRTUALSCREEN), 1080);

  // Absolute positions are taken over the new size.
  InputRecorder recorder(name);
  ASSERT_TRUE(recorder.ready());
  std::vector<Input> records = {move_to(65535, 65535), kMarker};
  ASSERT_EQ(input.send_input(2, records.data(), sizeof(Input)), 2u);
  std::vector<SeenEvent> events;
  ASSERT_TRUE(recorder.take_until_marker(events));
  EXPECT_EQ(events, (std::vector<SeenEvent>{kz::test::motion(2559, 1079)}));
}

TEST(X11KeycodeForScan, KeysWithoutAnEvdevKeycode) {
  for (auto [scan, ext] : std::vector<std::pair<std::uint16_t, bool>>{
           {0x00, false}, {0x59, false}, {0x7F, false}, {0x2A, true}, {0x1E, true}, {0xE02A, false}, {0x1E1E, false}}) {
    EXPECT_EQ(x11_keycode_for_scan(scan, ext), 0) << std::hex << scan << " " << ext;
  }
}

}  // namespace
}  // namespace kz::platform
