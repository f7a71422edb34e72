// Our strict reader against nlohmann-json, which is strict in the same ways
// except for two: it has no depth limit (ours refuses depth 128) and it skips
// a leading UTF-8 byte-order mark (ours refuses it).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kz/proto/json.hpp"

namespace kz::proto::json {
namespace {

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = {
      // Accepted by both.
      "0", "-0", "1.5", "-1.5e-3", "1E+2", "18446744073709551616", "1e-400", "true", "false", "null", "\"\"",
      "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", " [ ] ", "{}", "{\"a\":[1,{\"b\":null}]}",
      "{\"a\":1,\"a\":2}", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\x7F\"", "[1,2,3]\r\n\t ",
      "{\"type\":\"hello\",\"protocol_version\":1,\"role\":\"agent\"}",
      // Refused by both.
      "", " ", "[", "]", "{", "}", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "'a'",
      "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\x01\"", "\"\xFF\"",
      "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "01", "-", "+1", ".5", "1.",
      "1.e2", "1e", "1e+", "0x10", "NaN", "Infinity", "-Infinity", "1e400", "-1e400", "tru", "nul", "True",
      "[1] [2]", "1 2", "{} x", "\xEF\xBB\xBF{}", "\f1", "// c\n1", "/* c */1", "[1,2,3", "{\"a\":[}",
  };
  return docs;
}

bool nlohmann_accepts(const std::string& text) { return nlohmann::json::accept(text); }

// Values compare through our writer: our compact text parsed by nlohmann must
// equal nlohmann's parse of the original (documents without repeated keys).
void expect_same_value(const std::string& text, const Value& ours) {
  Writer w;
  w.value(ours);
  auto compact = std::move(w).finish();
  ASSERT_TRUE(compact) << compact.error().display();
  const auto theirs = nlohmann::json::parse(text);
  const auto round = nlohmann::json::parse(*compact);
  EXPECT_EQ(round, theirs) << *compact;
}

bool has_repeated_keys(const Value& v) {
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (has_repeated_keys(item)) return true;
    }
  } else if (v.is_object()) {
    const auto& members = v.get_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) return true;
      }
      if (has_repeated_keys(members[i].value)) return true;
    }
  }
  return false;
}

void compare(const std::string& text) {
  auto ours = parse(text);
  if (text.starts_with("\xEF\xBB\xBF")) {
    EXPECT_FALSE(ours);
    return;
  }
  EXPECT_EQ(ours.has_value(), nlohmann_accepts(text)) << (ours ? std::string("accepted") : ours.error().display());
  if (ours && !has_repeated_keys(*ours)) expect_same_value(text, *ours);
}

TEST(JsonDifferential, HandPickedDocuments) {
  for (const auto& text : documents()) {
    SCOPED_TRACE(text);
    compare(text);
  }
}

TEST(JsonDifferential, MutatedDocuments) {
  // Byte-level mutations of the hand-picked documents, with a fixed seed.
  std::mt19937 rng(20240131);
  const std::string alphabet = "{}[]\",:\\/ \t\n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xf0\x80";
  std::size_t compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = documents()[rng() % documents().size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    compare(text);
    ++compared;
  }
  EXPECT_EQ(compared, 4000U);
}

TEST(JsonDifferential, OurExtraRefusals) {
  EXPECT_TRUE(nlohmann_accepts("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(nlohmann_accepts(deep));
  EXPECT_FALSE(parse(deep));
  const std::string shallow = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(nlohmann_accepts(shallow));
  EXPECT_TRUE(parse(shallow));
}

}  // namespace
}  // namespace kz::proto::json
