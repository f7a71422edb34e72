#include "kz/proto/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kz/proto/base64url.hpp"

namespace kz::proto {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct TextCase {
  std::string text;
  bool ok;
};

template <class T>
void expect_text_rule(const std::vector<TextCase>& cases, std::string_view error) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? fmt::format("{} bytes", c.text.size()) : c.text);
    auto t = T::make(c.text);
    EXPECT_EQ(t.has_value(), c.ok);
    if (t) {
      EXPECT_EQ(t->view(), c.text);
      EXPECT_EQ(fmt::format("{}", *t), c.text);
    } else {
      EXPECT_EQ(t.error().display(), error);
    }
  }
}

TEST(ContractText, ErrorCode) {
  expect_text_rule<ErrorCode>(
      {{"auth.token_expired", true},
       {"a", true},
       {"a1_.b2", true},
       {"", false},
       {".a", false},
       {"a.", false},
       {"a..b", false},
       {"A", false},
       {"1a", false},
       {"a-b", false},
       {"a._b", false},
       {repeat("a", 100), true},
       {repeat("a", 101), false},
       {repeat("a.", 49) + "ab", true}},
      "ErrorCode fora do formato do contrato");
  // The form itself has no length limit.
  EXPECT_TRUE(is_error_code(repeat("a", 101)));
  EXPECT_FALSE(is_error_code(""));
}

TEST(ContractText, TraceId) {
  expect_text_rule<TraceId>({{repeat("a", 7), false},
                             {repeat("a", 8), true},
                             {repeat("Z", 64), true},
                             {repeat("a", 65), false},
                             {"abc-DEF_0123", true},
                             {"abcd.efgh", false},
                             {"abcd efgh", false},
                             {"abcdéfgh", false}},
                            "TraceId fora do formato do contrato");
  EXPECT_TRUE(is_trace_id("abc-DEF_0123"));
  EXPECT_FALSE(is_trace_id("abcd.efgh"));
}

TEST(ContractText, SdpMidCountsCharacters) {
  expect_text_rule<SdpMid>({{"", true},
                            {repeat("é", 64), true},  // 128 bytes
                            {repeat("é", 65), false},
                            {repeat("a", 64), true},
                            {repeat("a", 65), false},
                            {"\xC3", false}},  // not UTF-8
                           "SdpMid fora do formato do contrato");
}

TEST(ContractText, PublicId) {
  expect_text_rule<PublicId>({{repeat("1", 8), false},
                              {repeat("1", 9), true},
                              {repeat("9", 16), true},
                              {repeat("1", 17), false},
                              {"+12345678", false},
                              {"12345 678", false},
                              {"12345678a", false}},
                             "PublicId fora do formato do contrato");
}

TEST(ContractText, Permission) {
  expect_text_rule<Permission>({{"view", true},
                                {"a_1", true},
                                {"View", false},
                                {"_a", false},
                                {"1a", false},
                                {"a-b", false},
                                {"", false},
                                {repeat("a", 32), true},
                                {repeat("a", 33), false}},
                               "Permission fora do formato do contrato");
}

TEST(ContractText, SdpAndCandidate) {
  expect_text_rule<Sdp>({{"", false},
                         {"v=0", true},
                         {repeat("a", 65536), true},
                         {repeat("a", 65537), false},
                         {repeat("é", 65536), true},
                         {repeat("é", 65537), false},
                         {"v=0\xFF", false}},
                        "Sdp fora do formato do contrato");
  expect_text_rule<Candidate>(
      {{"", true}, {repeat("c", 1024), true}, {repeat("c", 1025), false}, {repeat("€", 1024), true}},
      "Candidate fora do formato do contrato");
}

TEST(TextChecks, CharCountStopsAtTheLimit) {
  struct Case {
    std::string text;
    std::size_t min, max;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, true},
      {"", 1, 5, false},
      {"abc", 3, 3, true},
      {"abc", 4, 9, false},
      {"abc", 0, 2, false},
      {repeat("é", 33), 33, 33, true},    // crosses a 32-byte block with two-byte characters
      {repeat("€", 40), 40, 40, true},
      {repeat("€", 40), 0, 39, false},
      {repeat("😀", 100), 100, 100, true},
      {repeat("a", 31) + "😀" + repeat("b", 40), 72, 72, true},
      {repeat("a", 1000), 0, std::numeric_limits<std::size_t>::max(), true},
      {repeat("a", 1000), 1001, std::numeric_limits<std::size_t>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in [{}, {}]", c.text.size(), c.min, c.max));
    EXPECT_EQ(check_char_count(c.text, c.min, c.max), c.ok);
  }
}

TEST(TextChecks, SnakeIdentifierAndPlainLabel) {
  EXPECT_TRUE(is_snake_identifier("a"));
  EXPECT_TRUE(is_snake_identifier(repeat("z", 32)));
  EXPECT_FALSE(is_snake_identifier(repeat("z", 33)));
  EXPECT_FALSE(is_snake_identifier("a.b"));
  EXPECT_TRUE(is_plain_label("1.2.3-rc+7"));
  EXPECT_TRUE(is_plain_label(repeat("A", 64)));
  EXPECT_FALSE(is_plain_label(""));
  EXPECT_FALSE(is_plain_label(repeat("A", 65)));
  EXPECT_FALSE(is_plain_label("a_b"));
}

TEST(TextChecks, Rfc3339) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {
           Case{"2024-01-31T23:59:60Z", true},
           Case{"2024-01-31t10:00:00.5+03:00", true},
           Case{"2024-02-30T10:00:00z", true},
           Case{"0000-01-01T00:00:00.123456789-23:59", true},
           Case{"2024-01-31 10:00:00Z", false},
           Case{"2024-01-31T24:00:00Z", false},
           Case{"2024-13-01T00:00:00Z", false},
           Case{"2024-00-01T00:00:00Z", false},
           Case{"2024-01-32T00:00:00Z", false},
           Case{"2024-01-31T10:60:00Z", false},
           Case{"2024-01-31T10:00:61Z", false},
           Case{"2024-01-31T10:00:00.Z", false},
           Case{"2024-01-31T10:00:00+0300", false},
           Case{"2024-01-31T10:00:00+24:00", false},
           Case{"2024-01-31T10:00:00", false},
           Case{"2024-01-31T10:00:00ZZ", false},
           Case{"2024-01-31T10:00:00.1234567890123456789012345678901234567890123Z", true},   // 64 bytes
           Case{"2024-01-31T10:00:00.12345678901234567890123456789012345678901234Z", false},  // 65 bytes
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.ok);
  }
}

TEST(TextChecks, AccessToken) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{repeat("t", 15), false},
                                         {repeat("t", 16), true},
                                         {repeat("t", 4096), true},
                                         {repeat("t", 4097), false},
                                         {repeat("é", 16), true},  // 32 bytes, 16 characters
                                         {repeat("é", 4097), false},
                                         {repeat("t", 15) + "\xFF", false}}) {
    SCOPED_TRACE(c.text.size());
    auto r = check_access_token(kz::base::SecretString(c.text));
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->view(), c.text);
    } else {
      EXPECT_EQ(r.error().display(), "access_token fora de 16..=4096");
    }
  }
}

TEST(Base64Url, EncodeLengthsAndAlphabet) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0x00};
  struct Case {
    std::size_t n;
    const char* text;
  };
  for (const Case& c : {Case{0, ""}, Case{1, "-w"}, Case{2, "-_8"}, Case{3, "-_-_"}, Case{4, "-_-_AA"}}) {
    SCOPED_TRACE(c.n);
    const auto span = std::span<const std::uint8_t>(bytes).first(c.n);
    EXPECT_EQ(encode_base64url(span), c.text);
    EXPECT_EQ(base64url_encoded_len(c.n), std::string_view(c.text).size());
    EXPECT_EQ(encode_base64url_secret(span).view(), c.text);
  }
}

TEST(Base64Url, ExactDecoding) {
  struct Case {
    std::string text;
    std::size_t n;
    const ContractError* error;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {repeat("A", 22), 16, nullptr},
      {repeat("A", 21), 16, &kBase64LengthError},
      {repeat("A", 23), 16, &kBase64LengthError},
      {repeat("A", 21) + "Q", 16, nullptr},
      {repeat("A", 21) + "B", 16, &kBase64InvalidError},
      {repeat("A", 20) + "=A", 16, &kBase64InvalidError},
      {repeat("A", 20) + "+A", 16, &kBase64InvalidError},
      {repeat("A", 42) + "E", 32, nullptr},
      {repeat("A", 42) + "8", 32, nullptr},
      {repeat("A", 42) + "w", 32, nullptr},
      {repeat("A", 42) + "B", 32, &kBase64InvalidError},
      {repeat("A", 42) + "-", 32, &kBase64InvalidError},
      {repeat("A", 43), 16, &kBase64LengthError},
      {repeat("A", 42) + "é", 32, &kBase64LengthError},  // 44 bytes
      {repeat("A", 41) + "é", 32, &kBase64InvalidError},  // 43 bytes, not the alphabet
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.text, c.n));
    std::vector<std::uint8_t> out(c.n, 0xEE);
    auto r = decode_base64url_exact(c.text, out);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // Every last character of a fixed 32 field whose value is a multiple of 4 is canonical.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t v = 0; v < 64; ++v) {
    Bytes32 out{};
    EXPECT_EQ(decode_base64url_exact(repeat("A", 42) + alphabet[v], out).has_value(), v % 4 == 0) << alphabet[v];
  }
}

TEST(Base64Url, BoundedDecoding) {
  // min 2, max 10.
  EXPECT_EQ(decode_base64url_bounded("A", 2, 10).error(), kBase64RangeError);
  EXPECT_EQ(decode_base64url_bounded("AQIDB", 2, 10).error(), kBase64InvalidError);
  EXPECT_EQ(decode_base64url_bounded(repeat("A", 11), 2, 10).error(), kBase64RangeError);
  EXPECT_EQ(decode_base64url_bounded(repeat("=", 11), 2, 10).error(), kBase64RangeError);
  EXPECT_EQ(decode_base64url_bounded("AB", 2, 10).error(), kBase64InvalidError);
  EXPECT_EQ(decode_base64url_bounded("éé", 2, 10).error(), kBase64InvalidError);  // counted as 2 characters
  EXPECT_EQ(decode_base64url_bounded("AQ==", 2, 10).error(), kBase64InvalidError);
  struct Good {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  for (const Good& g : {Good{"AQ", {1}}, Good{"AQI", {1, 2}}, Good{"AQID", {1, 2, 3}}, Good{"AQIDBA", {1, 2, 3, 4}},
                        Good{"-_-_", {0xFB, 0xFF, 0xBF}}}) {
    SCOPED_TRACE(g.text);
    auto r = decode_base64url_bounded(g.text, 2, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, g.bytes);
  }
}

TEST(Base64Url, RoundTripOfEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n < 70; ++n) {
    const std::string text = encode_base64url(bytes);
    EXPECT_EQ(text.size(), base64url_encoded_len(n));
    auto back = decode_base64url_bounded(text, 0, 1000);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
    std::vector<std::uint8_t> exact(n);
    EXPECT_TRUE(decode_base64url_exact(text, exact));
    EXPECT_EQ(exact, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Redaction, BareMarker) {
  const std::string secret = "hunter2-hunter2-hunter2";
  EXPECT_EQ(fmt::format("{}", Redacted<std::string>{secret}), "[REDIGIDO]");
}

}  // namespace
}  // namespace kz::proto
