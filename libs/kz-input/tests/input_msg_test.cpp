// The remote-input decoder: both forms, every field rule, and the refusals.
#include <gtest/gtest.h>

#include "kz/input/input_msg.hpp"

namespace kz::input {
namespace {

using M = InputMsg;

TEST(DecodeInputMsg, AcceptedForms) {
  struct Row {
    const char* text;
    InputMsg expected;
  };
  std::vector<Row> rows = {
      {R"({"t":"m","seq":0,"x":0.25,"y":1})", M::Move{0, 0.25, 1.0}},
      {R"({"y":0.5,"x":-3,"seq":18446744073709551615,"t":"m"})", M::Move{18446744073709551615ULL, -3.0, 0.5}},
      {R"(["m",7,1.7,-0.2])", M::Move{7, 1.7, -0.2}},
      {R"({"t":"b","down":true,"b":"1"})", M::ButtonMsg{true, Button::Auxiliary}},
      {R"({"t":"b","down":false,"b":{"2":null}})", M::ButtonMsg{false, Button::Secondary}},
      {R"({"t":"b","down":true,"b":{"0":{}}})", M::ButtonMsg{true, Button::Main}},
      {R"(["b",true,"0"])", M::ButtonMsg{true, Button::Main}},
      {R"({"t":"w","dx":25,"dy":-40})", M::Wheel{25, -40}},
      {R"({"t":"w","dx":2147483647,"dy":-2147483648})", M::Wheel{2147483647, -2147483647 - 1}},
      {R"({"t":"k","down":true,"code":"KeyA"})", M::Key{true, "KeyA"}},
      {R"({"t":"k","down":false,"code":"pause","extra":[1,2]})", M::Key{false, "pause"}},
      {R"({"t":"r"})", M::ReleaseAll{}},
      {R"({"t":"r","seq":5,"x":"?"})", M::ReleaseAll{}},
      {R"(["r"])", M::ReleaseAll{}},
      {"{\"t\":\"r\"} \n", M::ReleaseAll{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto m = decode_input_msg(row.text);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(*m, row.expected);
  }
}

TEST(DecodeInputMsg, Refusals) {
  const char* rows[] = {
      R"({"t":"r"}{"t":"r"})",                   // a second value
      R"({"t":"x"})",                            // unknown tag
      R"({"seq":1,"x":0,"y":0})",                // no tag
      R"({"t":"m","seq":1,"x":0})",              // a field missing
      R"({"t":"m","seq":1,"x":0,"y":0,"x":1})",  // a field twice
      R"({"t":"r","t":"r"})",                    // the tag twice
      R"({"t":"m","seq":-1,"x":0,"y":0})",       // negative seq
      R"({"t":"m","seq":1.5,"x":0,"y":0})",      // fractional seq
      R"({"t":"w","dx":1.5,"dy":0})",            // fractional step
      R"({"t":"w","dx":2147483648,"dy":0})",     // beyond 32 bits
      R"({"t":"b","down":true,"b":1})",          // button as a number
      R"({"t":"b","down":true,"b":"3"})",        // no such button
      R"({"t":"b","down":true,"b":{"1":1}})",    // button object with a value
      R"({"t":"b","down":true,"b":{"1":null,"2":null}})",
      R"({"t":"b","down":1,"b":"0"})",           // down not a boolean
      R"({"t":"k","down":true,"code":5})",       // code not a text
      R"([])",                                   // empty array
      R"(["m",1,0])",                            // too few
      R"(["r",1])",                              // too many
      R"(5)", R"("m")", R"(null)", R"(true)", "",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    auto m = decode_input_msg(text);
    EXPECT_FALSE(m.has_value());
    if (!m) {
      EXPECT_FALSE(m.error().display().empty());
    }
  }
}

TEST(DecodeInputMsg, NestingLimit) {
  auto nested = [](int depth) {
    std::string inner(depth - 1, '[');
    inner += std::string(depth - 1, ']');
    return R"({"t":"r","deep":)" + inner + "}";
  };
  EXPECT_TRUE(decode_input_msg(nested(127)).has_value());  // 127 levels with the object
  EXPECT_FALSE(decode_input_msg(nested(128)).has_value());
}

TEST(EncodeInputMsg, RoundTripsThroughTheDecoder) {
  std::vector<InputMsg> messages = {M::Move{3, 0.1, 0.9}, M::ButtonMsg{true, Button::Secondary}, M::Wheel{-1, 10},
                                    M::Key{false, "Quote\"\\"}, M::ReleaseAll{}};
  for (const auto& m : messages) {
    auto text = encode_input_msg(m);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.substr(0, 5), R"({"t":)");
    auto back = decode_input_msg(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(encode_input_msg(M::ButtonMsg{true, Button::Auxiliary}), R"({"t":"b","down":true,"b":"1"})");
}

}  // namespace
}  // namespace kz::input
