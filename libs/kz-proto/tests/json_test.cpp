#include "kz/proto/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kz::proto::json {
namespace {

std::string parse_error(std::string_view text, const ParseOptions& options = {}) {
  auto v = parse(text, options);
  if (v) {
    ADD_FAILURE() << "parsed: " << text;
    return {};
  }
  return v.error().display();
}

TEST(JsonReader, SyntaxErrorsWithPlaces) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not white space
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"1 // c", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"\f1", "expected value at line 1 column 1"},  // form feed is not JSON white space
      {"[\n1,\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(JsonReader, Values) {
  auto v = parse(" {\"a\" : [true, false, null, 0, -5, 1.5, \"x\\n\\u00e9\\/\"], \"a\": {}}\r\n\t ");
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_TRUE(v->is_object());
  const auto& members = v->get_object();
  ASSERT_EQ(members.size(), 2U);  // duplicates are kept for the record reader to refuse
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "a");
  const auto& items = members[0].value.get_array();
  ASSERT_EQ(items.size(), 7U);
  EXPECT_TRUE(items[0].get_bool());
  EXPECT_FALSE(items[1].get_bool());
  EXPECT_TRUE(items[2].is_null());
  EXPECT_EQ(items[3].get_number(), Number::from_unsigned(0));
  EXPECT_EQ(items[4].get_number(), Number::from_negative(-5));
  EXPECT_EQ(items[5].get_number(), Number::from_float(1.5));
  EXPECT_EQ(items[6].get_string(), "x\n\xC3\xA9/");
  EXPECT_EQ(items[6].start(), (Position{1, 41}));
  EXPECT_EQ(items[6].end(), (Position{1, 53}));
}

TEST(JsonReader, NumberClasses) {
  struct Case {
    const char* text;
    Number number;
  };
  for (const Case& c : {
           Case{"0", Number::from_unsigned(0)},
           Case{"18446744073709551615", Number::from_unsigned(18446744073709551615ULL)},
           Case{"18446744073709551616", Number::from_float(18446744073709551616.0)},
           Case{"-9223372036854775808", Number::from_negative(std::numeric_limits<std::int64_t>::min())},
           Case{"-9223372036854775809", Number::from_float(-9223372036854775809.0)},
           Case{"-0", Number::from_float(-0.0)},
           Case{"1e2", Number::from_float(100.0)},
           Case{"1E-2", Number::from_float(0.01)},
           Case{"2.5e+1", Number::from_float(25.0)},
           Case{"1e-400", Number::from_float(0.0)},
           Case{"0.000e999999999999", Number::from_float(0.0)},
       }) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->get_number(), c.number);
  }
}

TEST(JsonReader, DepthLimit) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(arrays(127)));
  EXPECT_EQ(parse_error(arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse(arrays(3), {.max_depth = 4}));
  EXPECT_EQ(parse_error(arrays(4), {.max_depth = 4}), "recursion limit exceeded at line 1 column 4");
  // Depth is released when a container closes.
  std::string siblings = "[";
  siblings.append(arrays(126)).append(",").append(arrays(126)).append("]");
  EXPECT_TRUE(parse(siblings));
}

TEST(JsonReader, DescribeAndTypeErrors) {
  struct Case {
    const char* text;
    const char* description;
  };
  for (const Case& c : {Case{"null", "null"}, Case{"true", "boolean `true`"}, Case{"7", "integer `7`"},
                        Case{"-7", "integer `-7`"}, Case{"7.25", "floating point `7.25`"},
                        Case{"1e300", "floating point `1e300`"}, Case{"\"a\\\"b\\u0001\"", R"(string "a\"b\u{1}")"},
                        Case{"[1]", "sequence"}, Case{"{}", "map"}}) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(describe(*v), c.description);
  }
  // Type errors stop after a scalar but before an array or object, as serde does.
  auto v = parse("{\"a\": 12, \"b\": [1]}");
  ASSERT_TRUE(v);
  EXPECT_EQ(invalid_type(v->get_object()[0].value, "a string").display(),
            "invalid type: integer `12`, expected a string at line 1 column 8");
  EXPECT_EQ(invalid_type(v->get_object()[1].value, "u64").display(),
            "invalid type: sequence, expected u64 at line 1 column 15");
}

TEST(JsonReader, IntegerReaders) {
  struct Case {
    const char* text;
    std::string u64, u32, i32, usize;  // the outcome of each reader: the value or the error
  };
  auto show = [](const auto& r) -> std::string {
    if (r) return std::to_string(*r);
    return r.error().message();
  };
  const std::vector<Case> cases = {
      {"4294967295", "4294967295", "4294967295", "invalid value: integer `4294967295`, expected i32", "4294967295"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected i32", "4294967296"},
      {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32", "-1",
       "invalid value: integer `-1`, expected usize"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u64",
       "invalid value: integer `-2147483649`, expected u32", "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected usize"},
      {"7.5", "invalid type: floating point `7.5`, expected u64", "invalid type: floating point `7.5`, expected u32",
       "invalid type: floating point `7.5`, expected i32", "invalid type: floating point `7.5`, expected usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(show(read_u64(*v)), c.u64);
    EXPECT_EQ(show(read_u32(*v)), c.u32);
    EXPECT_EQ(show(read_i32(*v)), c.i32);
    EXPECT_EQ(show(read_usize(*v)), c.usize);
  }
  auto f = parse("7");
  EXPECT_EQ(read_f32(*f).value(), 7.0F);
  EXPECT_EQ(read_f64(*parse("7.5")).value(), 7.5);
  EXPECT_EQ(read_f64(*parse("\"7\"")).error().message(), R"(invalid type: string "7", expected f64)");
  EXPECT_EQ(read_bool(*parse("1")).error().message(), "invalid type: integer `1`, expected a boolean");
}

// A small record set in the style of a settings file.
struct Server {
  std::string api;
  std::uint32_t port = 0;
};
struct Settings {
  Server server;
  std::vector<std::string> hosts;
  std::optional<std::string> name;
};

std::expected<Settings, Error> read_settings(std::string_view text) {
  static constexpr FieldSpec kSettings[] = {{"server"}, {"hosts", false}, {"name", false}};
  static constexpr FieldSpec kServer[] = {{"api"}, {"port"}};
  return read_document(text, [](Value& root) -> std::expected<Settings, Error> {
    Settings s;
    auto ok = read_record(root, kSettings, "struct Settings", [&](std::size_t field, Value& v) -> Status {
      switch (field) {
        case 0:
          return read_record(v, kServer, "struct Server", [&](std::size_t f, Value& sv) -> Status {
            if (f == 0) {
              auto api = take_string(sv);
              if (!api) return std::unexpected(api.error());
              if (api->rfind("https://", 0) != 0) return std::unexpected(Error("not https"));
              s.server.api = std::move(*api);
              return {};
            }
            auto port = read_u32(sv);
            if (!port) return std::unexpected(port.error());
            s.server.port = *port;
            return {};
          });
        case 1:
          return read_array(v, [&](std::size_t, Value& item) -> Status {
            auto h = take_string(item);
            if (!h) return std::unexpected(h.error());
            s.hosts.push_back(std::move(*h));
            return {};
          });
        default: {
          if (v.is_null()) return {};
          auto n = take_string(v);
          if (!n) return std::unexpected(n.error());
          s.name = std::move(*n);
          return {};
        }
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return s;
  });
}

TEST(RecordReader, ReadsAWellFormedDocument) {
  auto s = read_settings(R"({"hosts":["a","b"],"server":{"port":443,"api":"https://x"},"name":null})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->server.api, "https://x");
  EXPECT_EQ(s->server.port, 443U);
  EXPECT_EQ(s->hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s->name);
}

TEST(RecordReader, ErrorsInSerdeWordsAndPlaces) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `server` at line 1 column 2"},
      {"{\"server\":{\"api\":\"https://x\"}}", "missing field `port` at line 1 column 29"},
      {"{\"server\":{},\"x\":1}", "missing field `api` at line 1 column 12"},
      {"{\"x\":1,\"server\":{}}", "unknown field `x`, expected one of `server`, `hosts`, `name` at line 1 column 4"},
      {"{\"server\":{\"api\":\"https://x\",\"Port\":1}}",
       "unknown field `Port`, expected `api` or `port` at line 1 column 35"},
      {"{\"hosts\":[],\"hosts\":[]}", "duplicate field `hosts` at line 1 column 19"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
      {"{\"server\":null}", "invalid type: null, expected struct Server at line 1 column 14"},
      {"{\"server\":{\"api\":\"http://x\",\"port\":1}}", "not https at line 1 column 27"},
      {"{\"server\":{\"api\":\"https://x\",\"port\":-1}}",
       "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {"{\"hosts\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {"{\"hosts\":[\"a\",2]}", "invalid type: integer `2`, expected a string at line 1 column 15"},
      {"{\n  \"hosts\": [],\n  \"bad\": 1\n}", "unknown field `bad`, expected one of `server`, `hosts`, `name` at line 3 column 7"},
      // Record faults come before trailing characters; syntax faults before both.
      {"{\"x\":1} x", "unknown field `x`, expected one of `server`, `hosts`, `name` at line 1 column 4"},
      {"{\"server\":{\"api\":\"https://x\",\"port\":1}} x", "trailing characters at line 1 column 41"},
      {"{\"x\":1,", "EOF while parsing a value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_settings(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.error);
  }
}

TEST(RecordReader, ListsAndEscapes) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(one_of(one), "`a`");
  EXPECT_EQ(one_of(two), "`a` or `b`");
  EXPECT_EQ(one_of(three), "one of `a`, `b`, `c`");
  auto v = parse("{\"k\\u001b\\u202e\\n\":1}");
  ASSERT_TRUE(v);
  static constexpr FieldSpec kNone[] = {{"a"}};
  auto r = read_record(*v, std::span<const FieldSpec>(), "struct Empty", [](std::size_t, Value&) -> Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown field `k\\u{1b}\\u{202e}\\n`, there are no fields");
  auto r2 = read_record(*v, kNone, "struct A", [](std::size_t, Value&) -> Status { return {}; });
  EXPECT_EQ(r2.error().message(), "unknown field `k\\u{1b}\\u{202e}\\n`, expected `a`");
  EXPECT_EQ(escape_for_display("plain é 😀"), "plain é 😀");
  EXPECT_EQ(escape_for_display("a\\b\x7f\xC2\x85"), "a\\\\b\\u{7f}\\u{85}");
}

TEST(JsonWriter, MinimalEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/é😀\x7f", "\"/é😀\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    ASSERT_TRUE(append_string(out, c.text));
    EXPECT_EQ(out, c.json);
    // And it reads back.
    auto v = parse(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_string(), c.text);
  }
  std::string out = "x";
  EXPECT_FALSE(append_string(out, "\xC3"));
  EXPECT_EQ(out, "x");
}

TEST(JsonWriter, EscapesAtEveryOffset) {
  // The writer and the reader skip plain bytes eight at a time: put every
  // special byte at every offset around a block boundary.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::vector<std::string> specials;
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  specials.emplace_back("\"");
  specials.emplace_back("\\");
  specials.emplace_back("\xC3\xA9");
  specials.emplace_back("\x7F");
  for (std::size_t offset = 0; offset < 20; ++offset) {
    for (const auto& special : specials) {
      const std::string text = std::string(offset, 'a') + special + std::string(19 - offset, 'b') + special;
      SCOPED_TRACE(testing::PrintToString(text));
      std::string out;
      ASSERT_TRUE(append_string(out, text));
      EXPECT_EQ(out, reference(text));
      auto back = parse(out);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->get_string(), text);
    }
  }
}

TEST(JsonWriter, StructureAndFaults) {
  Writer w;
  w.begin_object().key("a").u64(1).key("b").begin_array().i64(-2).f64(0.5).boolean(true).null().end_array();
  w.key("c").begin_object().end_object().key("d").string("x").end_object();
  EXPECT_EQ(std::move(w).finish().value(), R"({"a":1,"b":[-2,0.5,true,null],"c":{},"d":"x"})");

  Writer bad;
  bad.begin_array().string("\xFF").end_array();
  EXPECT_EQ(std::move(bad).finish().error().message(), "string is not valid UTF-8");

  // A parsed document writes back compactly and reads back equal.
  const std::string doc = R"( { "k" : [ 1 , -1 , 1.5e300 , "\u00e9" , { } , [ ] ] , "k" : null } )";
  auto v = parse(doc);
  ASSERT_TRUE(v);
  Writer again;
  again.value(*v);
  const std::string compact = std::move(again).finish().value();
  EXPECT_EQ(compact, R"({"k":[1,-1,1.5e300,"é",{},[]],"k":null})");
  EXPECT_EQ(parse(compact).value(), *v);
}

TEST(JsonWriter, DoubleTexts) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{1.0, "1.0"}, Case{100.0, "100.0"}, Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"},
                        Case{0.1, "0.1"}, Case{1e-5, "0.00001"}, Case{1e-7, "1e-7"}, Case{-0.0, "-0.0"},
                        Case{123.456, "123.456"}, Case{1.8446744073709552e19, "1.8446744073709552e19"},
                        Case{2.5e-10, "2.5e-10"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.v), c.text);
  }
}

}  // namespace
}  // namespace kz::proto::json
