// Translation of the operator's messages against the held state, and the key
// table checked name by name against its own copy in the fixtures.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "kz/input/key_table.hpp"
#include "kz/input/translate.hpp"

namespace kz::input {
namespace {

using M = InputMsg;
using E = InputEvent;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

M key(bool down, const char* code) { return M::Key{down, code}; }
M button(bool down, Button b) { return M::ButtonMsg{down, b}; }
E key_up(std::uint16_t scan, bool ext = false) { return E::Key{false, ext, scan}; }
E key_down(std::uint16_t scan, bool ext = false) { return E::Key{true, ext, scan}; }

struct Row {
  const char* name;
  std::vector<InputMsg> messages;
  std::vector<InputEvent> events;  // of all messages, in order
  std::set<ScanCode> keys_held;
  std::set<std::uint8_t> buttons_held;
  std::optional<std::uint64_t> last_seq;
};

TEST(TranslateInput, SequencesFromAFreshState) {
  const std::vector<Row> rows = {
      {"first move accepted whatever its number, the same number again dropped",
       {M::Move{0, 0.5, 0.25}, M::Move{0, 0.1, 0.1}},
       {E::Move{0.5, 0.25}},
       {}, {}, 0},
      {"positions clamped to the monitor",
       {M::Move{3, 1.7, -0.2}, M::Move{4, -1e300, 1e300}},
       {E::Move{1.0, 0.0}, E::Move{0.0, 1.0}},
       {}, {}, 4},
      {"a stale move does not raise the last number",
       {M::Move{5, 0.1, 0.1}, M::Move{3, 0.2, 0.2}, M::Move{4, 0.3, 0.3}, M::Move{6, 0.4, 0.4}},
       {E::Move{0.1, 0.1}, E::Move{0.4, 0.4}},
       {}, {}, 6},
      {"a non-finite move changes nothing, not even the number",
       {M::Move{9, kNaN, 0.5}, M::Move{9, 0.5, kInf}, M::Move{9, -kInf, 0.5}, M::Move{9, 0.5, 0.5}},
       {E::Move{0.5, 0.5}},
       {}, {}, 9},
      {"the highest number is accepted once",
       {M::Move{std::numeric_limits<std::uint64_t>::max(), 0.5, 0.5},
        M::Move{std::numeric_limits<std::uint64_t>::max(), 0.6, 0.6}},
       {E::Move{0.5, 0.5}},
       {}, {}, std::numeric_limits<std::uint64_t>::max()},
      {"wheel steps clamped, a zero wheel still one event",
       {M::Wheel{25, -40}, M::Wheel{0, 0}, M::Wheel{std::numeric_limits<std::int32_t>::min(), 10},
        M::Wheel{-10, std::numeric_limits<std::int32_t>::max()}},
       {E::Wheel{10, -10}, E::Wheel{0, 0}, E::Wheel{-10, 10}, E::Wheel{-10, 10}},
       {}, {}, std::nullopt},
      {"a repeated press is injected again, held once, released once",
       {key(true, "KeyA"), key(true, "KeyA"), key(false, "KeyA"), key(false, "KeyA")},
       {key_down(0x1E), key_down(0x1E), key_up(0x1E)},
       {}, {}, std::nullopt},
      {"names outside the table or in another case do nothing",
       {key(true, "keya"), key(true, "KEYA"), key(true, "Pause"), key(true, "F13"), key(true, ""),
        key(true, "KeyA "), key(false, "enter")},
       {},
       {}, {}, std::nullopt},
      {"the left and right control keys are two entries",
       {key(true, "ControlRight"), key(true, "ControlLeft"), key(false, "ControlLeft")},
       {key_down(0x1D, true), key_down(0x1D), key_up(0x1D)},
       {{0x1D, true}}, {}, std::nullopt},
      {"a release of a key not held does nothing",
       {key(false, "ShiftLeft"), key(true, "ShiftRight"), key(false, "ShiftLeft")},
       {key_down(0x36)},
       {{0x36, false}}, {}, std::nullopt},
      {"buttons pair: no release without a press, no second press",
       {button(false, Button::Main), button(true, Button::Secondary), button(true, Button::Secondary),
        button(true, Button::Auxiliary), button(false, Button::Secondary), button(false, Button::Secondary)},
       {E::Button{2, true}, E::Button{1, true}, E::Button{2, false}},
       {}, {1}, std::nullopt},
      {"release all: keys by scan code, plain before extended, then buttons ascending",
       {key(true, "ShiftLeft"), key(true, "ControlRight"), button(true, Button::Secondary),
        key(true, "ControlLeft"), button(true, Button::Main), M::ReleaseAll{}},
       {key_down(0x2A), key_down(0x1D, true), E::Button{2, true}, key_down(0x1D), E::Button{0, true},
        key_up(0x1D), key_up(0x1D, true), key_up(0x2A), E::Button{0, false}, E::Button{2, false}},
       {}, {}, std::nullopt},
      {"release all with nothing held gives nothing, and twice gives nothing more",
       {key(true, "Space"), M::ReleaseAll{}, M::ReleaseAll{}, key(false, "Space")},
       {key_down(0x39), key_up(0x39)},
       {}, {}, std::nullopt},
      {"release all keeps the move number: old moves stay stale",
       {M::Move{7, 0.5, 0.5}, M::ReleaseAll{}, M::Move{7, 0.6, 0.6}, M::Move{8, 0.7, 0.7}},
       {E::Move{0.5, 0.5}, E::Move{0.7, 0.7}},
       {}, {}, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InputState state;
    std::vector<InputEvent> events;
    for (const auto& m : row.messages) {
      auto out = translate_input(state, m);
      events.insert(events.end(), out.begin(), out.end());
    }
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(state.pressed_keys, row.keys_held);
    EXPECT_EQ(state.pressed_buttons, row.buttons_held);
    EXPECT_EQ(state.has_last_seq, row.last_seq.has_value());
    if (row.last_seq) {
      EXPECT_EQ(state.last_seq, *row.last_seq);
    }
  }
}

TEST(TranslateInput, ReleaseAllInputIsTheReleaseAllMessage) {
  InputState a, b;
  for (auto* s : {&a, &b}) {
    (void)translate_input(*s, key(true, "MetaLeft"));
    (void)translate_input(*s, key(true, "KeyZ"));
    (void)translate_input(*s, button(true, Button::Auxiliary));
  }
  auto direct = release_all_input(a);
  auto message = translate_input(b, M::ReleaseAll{});
  EXPECT_EQ(direct, message);
  EXPECT_EQ(direct, (std::vector<InputEvent>{key_up(0x2C), key_up(0x5B, true), E::Button{1, false}}));
  EXPECT_TRUE(a.pressed_keys.empty());
  EXPECT_TRUE(a.pressed_buttons.empty());
  EXPECT_TRUE(release_all_input(a).empty());
}

// The fixture: "name scan extended" per line, as the key table is written down.
std::map<std::string, ScanCode> fixture_table() {
  std::ifstream in(std::string(KZ_FIXTURES) + "/key_table.txt");
  std::map<std::string, ScanCode> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string name, scan;
    int ext = 0;
    row >> name >> scan >> ext;
    out[name] = {static_cast<std::uint16_t>(std::stoul(scan, nullptr, 16)), ext != 0};
  }
  return out;
}

TEST(KeyTable, EveryNameGivesItsScanCodeAndFlag) {
  const auto expected = fixture_table();
  ASSERT_EQ(expected.size(), 106u);
  for (const auto& [name, scan] : expected) {
    SCOPED_TRACE(name);
    EXPECT_GE(name.size(), 2u);
    EXPECT_LE(name.size(), 14u);
    auto found = key_code_to_scan(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, scan);
  }
  // Nothing beyond the fixture, and in scan-code order.
  ASSERT_EQ(key_table().size(), expected.size());
  for (std::size_t i = 0; i < key_table().size(); ++i) {
    const auto& e = key_table()[i];
    EXPECT_TRUE(expected.contains(std::string(e.code))) << e.code;
    if (i > 0) {
      EXPECT_LE(key_table()[i - 1].scan, e.scan) << e.code;
    }
  }
}

TEST(KeyTable, OnlyExactNamesAreFound) {
  const auto table = fixture_table();
  for (const auto& [name, scan] : table) {
    std::string lower = name, upper = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& variant : {lower, upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "x"}) {
      if (table.contains(variant)) continue;  // "F1" is "F10" shortened
      EXPECT_FALSE(key_code_to_scan(variant).has_value()) << variant;
    }
  }
  for (const char* other : {"", "Pause", "F13", "F24", "MediaPlayPause", "AudioVolumeUp", "BrowserBack", "Fn",
                            "NumpadEqual", "Lang1"}) {
    EXPECT_FALSE(key_code_to_scan(other).has_value()) << other;
  }
  EXPECT_FALSE(key_code_to_scan(std::string_view("KeyA\0", 5)).has_value());
}

}  // namespace
}  // namespace kz::input
