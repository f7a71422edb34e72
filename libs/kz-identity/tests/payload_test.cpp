#include "kz/identity/payload.hpp"

#include <gtest/gtest.h>

#include "identity_test_util.hpp"

namespace kz::identity {
namespace {

using Map = CborValue::Map;
const ContextError kMissing = ContextError::invalid_format("campo obrigatório ausente");

TEST(PayloadReaders, TakeRemovesTheFirstMatchAndLeavesTheRest) {
  Map m = {
      {CborValue::uint(1), CborValue::uint(10)},
      {CborValue::uint(2), CborValue::text("x")},
      {CborValue::uint(1), CborValue::uint(11)},
      {CborValue::text("3"), CborValue::uint(12)},
  };
  EXPECT_EQ(take_unsigned(m, 1), 10u);
  ASSERT_EQ(m.size(), 3u);
  // The duplicate stays behind for the unknown-fields check.
  EXPECT_EQ(take_unsigned(m, 1), 11u);
  // A text key "3" is not label 3.
  EXPECT_EQ(take_unsigned(m, 3).error(), kMissing);
  EXPECT_EQ(take_optional(m, 3), std::nullopt);
  EXPECT_EQ(take_text(m, 2), "x");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, CborValue::text("3"));
}

TEST(PayloadReaders, KindsAndLengths) {
  auto one = [](CborValue v) { return Map{{CborValue::uint(7), std::move(v)}}; };
  const auto text = [](std::string_view t) { return CborValue::text(t); };

  // Wrong kinds are Malformed; a missing label is the missing-field text.
  Map m = one(CborValue::uint(1));
  EXPECT_EQ(take_text(m, 7).error(), ContextError::malformed());
  m = one(text("a"));
  EXPECT_EQ(take_unsigned(m, 7).error(), ContextError::malformed());
  m = one(CborValue::uint(0));
  EXPECT_EQ(take_bool(m, 7).error(), ContextError::malformed());
  m = {};
  EXPECT_EQ(take_bool(m, 7).error(), kMissing);

  for (std::size_t len : {0u, 15u, 17u, 32u}) {
    SCOPED_TRACE(len);
    m = one(CborValue::bytes(Bytes(len, 1)));
    EXPECT_EQ(take_bytes16(m, 7).error(), ContextError::malformed());
  }
  m = one(CborValue::bytes(Bytes(16, 1)));
  EXPECT_EQ(take_bytes16(m, 7), testutil::filled<16>(1));
  for (std::size_t len : {31u, 33u, 16u}) {
    SCOPED_TRACE(len);
    m = one(CborValue::bytes(Bytes(len, 2)));
    EXPECT_EQ(take_bytes32(m, 7).error(), ContextError::malformed());
  }
  m = one(text("not bytes"));
  EXPECT_EQ(take_bytes32(m, 7).error(), ContextError::malformed());
  EXPECT_EQ(bytes16_of(CborValue::bytes(Bytes(16, 3))), testutil::filled<16>(3));
  EXPECT_EQ(bytes32_of(CborValue::bytes(Bytes(33, 3))).error(), ContextError::malformed());
}

TEST(PayloadReaders, TextListAndTextBytesPair) {
  auto one = [](CborValue v) { return Map{{CborValue::uint(16), std::move(v)}}; };
  Map m = one(CborValue::array());
  EXPECT_EQ(take_text_list(m, 16), std::vector<std::string>{});
  m = one(text_list_value(std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(take_text_list(m, 16), (std::vector<std::string>{"b", "a"}));
  m = one(CborValue::array({CborValue::text("a"), CborValue::uint(1), CborValue::text("c")}));
  EXPECT_EQ(take_text_list(m, 16).error(), ContextError::malformed());
  m = one(CborValue::text("a"));
  EXPECT_EQ(take_text_list(m, 16).error(), ContextError::malformed());

  m = one(CborValue::array({CborValue::text("sha-256"), CborValue::bytes(Bytes(32, 4))}));
  const auto pair = take_text_bytes_pair(m, 16);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "sha-256");
  EXPECT_EQ(pair->second, Bytes(32, 4));
  const CborValue bad_pairs[] = {
      CborValue::array({CborValue::text("sha-256"), CborValue::bytes(Bytes(32, 4)), CborValue::text("x")}),
      CborValue::array({CborValue::text("sha-256")}),
      CborValue::array({CborValue::bytes(Bytes(32, 4)), CborValue::text("sha-256")}),
      CborValue::map({{CborValue::uint(1), CborValue::text("sha-256")}, {CborValue::uint(2), CborValue::bytes(Bytes(32, 4))}}),
  };
  for (const auto& v : bad_pairs) {
    m = one(v);
    EXPECT_EQ(take_text_bytes_pair(m, 16).error(), ContextError::malformed());
  }
}

TEST(PayloadReaders, FormatVersion) {
  const struct {
    Map map;
    std::optional<ContextError> error;
  } cases[] = {
      {{{CborValue::uint(1), CborValue::uint(1)}}, std::nullopt},
      {{{CborValue::uint(1), CborValue::uint(2)}}, ContextError::version()},
      {{{CborValue::uint(1), CborValue::uint(0)}}, ContextError::version()},
      {{{CborValue::uint(1), CborValue::text("1")}}, ContextError::malformed()},
      {{{CborValue::text("1"), CborValue::uint(1)}}, kMissing},
  };
  for (auto c : cases) {
    const auto r = take_format_version(c.map);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(PayloadReaders, TextOrder) {
  EXPECT_TRUE(texts_strictly_ascending({}));
  EXPECT_TRUE(texts_strictly_ascending({"keyboard", "view"}));
  EXPECT_TRUE(texts_strictly_ascending({"a", "ab", "b"}));
  EXPECT_FALSE(texts_strictly_ascending({"view", "keyboard"}));
  EXPECT_FALSE(texts_strictly_ascending({"view", "view"}));
  EXPECT_FALSE(texts_strictly_ascending({"ab", "a"}));
  // Bytes compare unsigned: 0xC3 sorts after 'z'.
  EXPECT_TRUE(texts_strictly_ascending({"z", "\xC3\xA1"}));
}

}  // namespace
}  // namespace kz::identity
