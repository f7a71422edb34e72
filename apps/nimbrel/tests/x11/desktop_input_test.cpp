// The agent's input sink on an X display with two monitors, watched by a
// separate X client: a typed sequence arrives as exactly its events, the
// pointer lands on the second monitor's corners and centre, wheel notches
// click, and nothing stays held after a release, a screen change or the end
// of the sink.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>

#include "desktop_input.hpp"
#include "kz/input/input_msg.hpp"
#include "media_backend.hpp"
#include "x11_input_recorder.hpp"
#include "x11_test_support.hpp"

namespace kovra_wz {
namespace {

using kz::input::InputMsg;
using kz::test::key_down;
using kz::test::key_up;
using kz::test::motion;
using kz::test::press;
using kz::test::release;
using kz::test::SeenEvent;

// 3840 x 1080 with L (primary, 1920 x 1080 at 0, 0) and R (1280 x 720 at 1920, 0):
// index 0 is L, index 1 is R.
class DesktopInput : public ::testing::Test {
 protected:
  void SetUp() override {
    server = kz::test::XvfbServer::start("3840x1080x24");
    ASSERT_TRUE(server.has_value());
    xrandr({"--setmonitor", "*L", "1920/508x1080/286+0+0", "screen"});
    xrandr({"--setmonitor", "R", "1280/339x720/190+1920+0", "none"});
    const char* old = std::getenv("DISPLAY");
    if (old != nullptr) saved_display = old;
    ::setenv("DISPLAY", server->display().c_str(), 1);
    recorder.emplace(server->display());
    ASSERT_TRUE(recorder->ready());
    auto opened = MediaConfig(Video{0, 10.0F, 1}).open_input_sink();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    sink = std::move(*opened);
  }
  void TearDown() override {
    sink.reset();
    if (saved_display) {
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  void xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    ASSERT_EQ(kz::test::run_tool(args, server->display()), 0);
  }
  void apply(std::string_view text) {
    auto m = kz::input::decode_input_msg(text);
    ASSERT_TRUE(m.has_value()) << text;
    sink->apply_input(*m);
  }
  // What the recorder saw up to a horizontal notch to the left sent through the sink.
  std::vector<SeenEvent> seen() {
    sink->apply_input(InputMsg::Wheel{-1, 0});
    std::vector<SeenEvent> out;
    EXPECT_TRUE(recorder->take_until_marker(out)) << "marker not seen";
    return out;
  }
  std::uint64_t next_seq() { return ++seq; }
  void move(double x, double y) { sink->apply_input(InputMsg::Move{next_seq(), x, y}); }

  std::optional<kz::test::XvfbServer> server;
  std::optional<std::string> saved_display;
  std::optional<kz::test::InputRecorder> recorder;
  std::unique_ptr<kz::input::InputSink> sink;
  std::uint64_t seq = 0;
};

TEST_F(DesktopInput, ATypedSequenceArrivesAsExactlyItsEvents) {
  apply(R"({"t":"m","seq":10,"x":0.25,"y":0.75})");
  apply(R"(["b",true,"0"])");
  apply(R"({"t":"b","down":false,"b":"0"})");
  apply(R"({"t":"k","down":true,"code":"ShiftLeft"})");
  apply(R"({"t":"k","down":true,"code":"KeyA"})");
  apply(R"({"t":"k","down":true,"code":"KeyA"})");  // the operator's auto-repeat: X's release and press
  apply(R"({"t":"k","down":false,"code":"KeyA"})");
  apply(R"({"t":"k","down":false,"code":"ShiftLeft"})");
  apply(R"({"t":"k","down":true,"code":"keya"})");      // not a key name
  apply(R"({"t":"m","seq":9,"x":0.9,"y":0.9})");        // stale
  apply(R"({"t":"k","down":false,"code":"Enter"})");    // not held
  apply(R"({"t":"b","down":false,"b":"2"})");           // not held
  apply(R"({"t":"k","down":true,"code":"NumpadEnter"})");
  apply(R"({"t":"k","down":false,"code":"NumpadEnter"})");
  apply(R"({"t":"k","down":true,"code":"ArrowLeft"})");
  apply(R"(["r"])");
  EXPECT_EQ(seen(), (std::vector<SeenEvent>{motion(2240, 539), press(1), release(1), key_down(50, XK_Shift_L),
                                            key_down(38, XK_a), key_up(38, XK_a), key_down(38, XK_a), key_up(38, XK_a),
                                            key_up(50, XK_Shift_L), key_down(104, XK_KP_Enter),
                                            key_up(104, XK_KP_Enter), key_down(113, XK_Left), key_up(113, XK_Left)}));
  EXPECT_TRUE(recorder->keys_down().empty());
}

TEST_F(DesktopInput, ThePointerLandsOnTheSecondMonitorsCornersAndCentre) {
  struct Row {
    double x, y;
    int px, py;
  };
  const std::vector<Row> rows = {{0, 0, 1920, 0},       {1, 0, 3199, 0}, {0, 1, 1920, 719},
                                 {1, 1, 3199, 719},     {0.5, 0.5, 2560, 360},
                                 {-3, 7, 1920, 719},    {1e9, -1e9, 3199, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.x << "," << row.y);
    move(0.3, 0.3);  // from elsewhere, so each landing is a motion of its own
    (void)seen();
    move(row.x, row.y);
    EXPECT_EQ(seen(), (std::vector<SeenEvent>{motion(row.px, row.py)}));
    EXPECT_EQ(recorder->pointer(), std::make_pair(row.px, row.py));
  }
}

TEST_F(DesktopInput, WheelNotchesClickButtonsFourToSeven) {
  sink->apply_input(InputMsg::Wheel{0, 3});
  sink->apply_input(InputMsg::Wheel{0, -1});
  sink->apply_input(InputMsg::Wheel{2, 3});  // horizontal wins
  EXPECT_EQ(seen(), (std::vector<SeenEvent>{press(4), release(4), press(4), release(4), press(4), release(4),
                                            press(5), release(5), press(7), release(7), press(7), release(7)}));
  sink->apply_input(InputMsg::Wheel{0, -25});  // at most 10 notches
  std::vector<SeenEvent> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(press(5));
    ten.push_back(release(5));
  }
  EXPECT_EQ(seen(), ten);
  sink->apply_input(InputMsg::Wheel{0, 0});
  EXPECT_EQ(seen(), std::vector<SeenEvent>{});
}

TEST_F(DesktopInput, NothingIsHeldAfterReleaseAll) {
  for (const char* code : {"ShiftLeft", "ControlRight", "AltLeft", "MetaLeft"}) {
    sink->apply_input(InputMsg::Key{true, code});
  }
  sink->apply_input(InputMsg::ButtonMsg{true, kz::input::Button::Main});
  sink->apply_input(InputMsg::ButtonMsg{true, kz::input::Button::Secondary});
  (void)seen();
  EXPECT_EQ(recorder->keys_down(), (std::vector<unsigned>{50, 64, 105, 133}));
  EXPECT_EQ(recorder->button_mask(), unsigned{Button1Mask | Button3Mask});
  sink->release_all();
  EXPECT_EQ(seen(), (std::vector<SeenEvent>{key_up(105, XK_Control_R), key_up(50, XK_Shift_L), key_up(64, XK_Alt_L),
                                            key_up(133, XK_Super_L), release(1), release(3)}));
  EXPECT_TRUE(recorder->keys_down().empty());
  EXPECT_EQ(recorder->button_mask(), 0u);
}

TEST_F(DesktopInput, DroppingTheSinkWithAKeyHeldReleasesIt) {
  sink->apply_input(InputMsg::Key{true, "ShiftRight"});
  sink->apply_input(InputMsg::ButtonMsg{true, kz::input::Button::Auxiliary});
  (void)seen();
  EXPECT_EQ(recorder->keys_down(), std::vector<unsigned>{62});
  EXPECT_EQ(recorder->button_mask(), unsigned{Button2Mask});
  sink.reset();
  EXPECT_TRUE(recorder->keys_down().empty());
  EXPECT_EQ(recorder->button_mask(), 0u);
}

// A new resolution and a new place for the monitor: the sink follows them
// at its next move instead of aiming at the rectangle it was opened with.
TEST_F(DesktopInput, TheMonitorIsFollowedAfterAScreenChange) {
  move(1, 1);
  EXPECT_EQ(seen(), (std::vector<SeenEvent>{motion(3199, 719)}));
  xrandr({"--newmode", "2560x1080", "1", "2560", "2561", "2562", "2563", "1080", "1081", "1082", "1083"});
  xrandr({"--addmode", "screen", "2560x1080"});
  xrandr({"--output", "screen", "--mode", "2560x1080", "--fb", "2560x1080"});
  xrandr({"--delmonitor", "R"});
  xrandr({"--setmonitor", "R", "640/169x540/143+1920+540", "none"});
  (void)seen();  // the server's own motion, as the smaller screen pulled the pointer in
  struct Row {
    double x, y;
    int px, py;
  };
  for (const auto& row : std::vector<Row>{{1, 1, 2559, 1079}, {0, 0, 1920, 540}, {0.5, 0.5, 2240, 809}}) {
    move(row.x, row.y);
    EXPECT_EQ(seen(), (std::vector<SeenEvent>{motion(row.px, row.py)})) << row.x << "," << row.y;
  }
}

TEST(DesktopInputOpen, MissingMonitorOrDisplay) {
  auto server = kz::test::XvfbServer::start("1920x1080x24");
  ASSERT_TRUE(server.has_value());
  std::optional<std::string> saved;
  if (const char* d = std::getenv("DISPLAY")) saved = d;
  ::setenv("DISPLAY", server->display().c_str(), 1);
  auto five = open_desktop_input_sink(5);
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().display(), "monitor não encontrado");
  EXPECT_TRUE(open_desktop_input_sink(0).has_value());

  ::unsetenv("DISPLAY");
  auto none = open_desktop_input_sink(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, kz::encode::MediaErrorKind::Monitors);
  EXPECT_EQ(none.error().display().rfind("monitores: ", 0), 0u) << none.error().display();
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
}  // namespace kovra_wz
