#include "kz/identity/cbor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>

#include "identity_test_util.hpp"

namespace kz::identity {
namespace {

using testutil::from_hex;
using testutil::to_hex;
using Kind = ContextError::Kind;

TEST(CborEncode, HeadsAndEmptyItemsAreShortest) {
  const struct {
    CborValue value;
    std::string_view hex;
  } cases[] = {
      {CborValue::uint(0), "00"},
      {CborValue::uint(23), "17"},
      {CborValue::uint(24), "1818"},
      {CborValue::uint(255), "18ff"},
      {CborValue::uint(256), "190100"},
      {CborValue::uint(65535), "19ffff"},
      {CborValue::uint(65536), "1a00010000"},
      {CborValue::uint(4294967295ULL), "1affffffff"},
      {CborValue::uint(4294967296ULL), "1b0000000100000000"},
      {CborValue::uint(UINT64_MAX), "1bffffffffffffffff"},
      {CborValue::map(), "a0"},
      {CborValue::array(), "80"},
      {CborValue::bytes(Bytes{}), "40"},
      {CborValue::text(""), "60"},
      {CborValue::boolean(false), "f4"},
      {CborValue::boolean(true), "f5"},
      {CborValue::bytes(Bytes(24, 0xAB)), "5818abababababababababababababababababababababababab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(to_hex(canonical_cbor_bytes(c.value)), c.hex);
  }
}

TEST(CborEncode, MapKeysSortedByEncodedBytes) {
  const CborValue numeric = CborValue::map({
      {CborValue::uint(10), CborValue::uint(0)},
      {CborValue::uint(2), CborValue::uint(0)},
      {CborValue::uint(1), CborValue::uint(0)},
      {CborValue::uint(256), CborValue::uint(0)},
      {CborValue::uint(24), CborValue::uint(0)},
  });
  EXPECT_EQ(to_hex(canonical_cbor_bytes(numeric)), "a5010002000a0018180019010000");

  // "b" (61 62) sorts before "aa" (62 61 61): shorter encodings first.
  const CborValue texts = CborValue::map({
      {CborValue::text("aa"), CborValue::uint(1)},
      {CborValue::text("b"), CborValue::uint(2)},
  });
  EXPECT_EQ(to_hex(canonical_cbor_bytes(texts)), "a2616202626161" "01");

  // Mixed key kinds: an unsigned key (major 0) precedes a text key (major 3).
  const CborValue mixed = CborValue::map({
      {CborValue::text("a"), CborValue::uint(1)},
      {CborValue::uint(5), CborValue::uint(2)},
  });
  EXPECT_EQ(to_hex(canonical_cbor_bytes(mixed)), "a20502616101");

  // Nested maps are sorted too; the value keeps its build order.
  const CborValue nested = CborValue::array({CborValue::map({
      {CborValue::uint(3), CborValue::text("c")},
      {CborValue::uint(1), CborValue::text("a")},
  })});
  EXPECT_EQ(to_hex(canonical_cbor_bytes(nested)), "81a2016161036163");
  EXPECT_EQ(nested.as_array()[0].as_map()[0].first, CborValue::uint(3));
}

TEST(CborEncode, DuplicateKeysAreWrittenAdjacentAndRefusedOnRead) {
  const CborValue dup = CborValue::map({
      {CborValue::uint(1), CborValue::uint(7)},
      {CborValue::uint(2), CborValue::uint(0)},
      {CborValue::uint(1), CborValue::uint(8)},
  });
  const Bytes bytes = canonical_cbor_bytes(dup);
  EXPECT_EQ(to_hex(bytes), "a301070108" "0200");
  EXPECT_EQ(decode_canonical_cbor(bytes).error().kind(), Kind::Malformed);
}

TEST(CborDecode, RefusalsAndAcceptances) {
  const struct {
    std::string_view hex;
    std::optional<Kind> error;  // none: accepted
  } cases[] = {
      {"05", std::nullopt},
      {"1805", Kind::NotCanonical},               // 5 in a two-byte head
      {"190017", Kind::NotCanonical},             // 23 in three bytes
      {"1a0000ffff", Kind::NotCanonical},         // 16-bit value in five bytes
      {"1b00000000ffffffff", Kind::NotCanonical}, // 32-bit value in nine bytes
      {"5801ff", Kind::NotCanonical},             // one-byte string with a long length head
      {"20", Kind::Malformed},                    // -1
      {"3bffffffffffffffff", Kind::Malformed},    // most negative
      {"f6", Kind::Malformed},                    // null
      {"f7", Kind::Malformed},                    // undefined
      {"f90000", Kind::Malformed},                // half float
      {"fa00000000", Kind::Malformed},            // single float
      {"fb0000000000000000", Kind::Malformed},    // double float
      {"f0", Kind::Malformed},                    // simple(16)
      {"f818", Kind::Malformed},                  // simple(24): not well formed
      {"c100", Kind::Malformed},                  // tagged item
      {"d24100", Kind::Malformed},                // tag 18 is outside the model too
      {"", Kind::Malformed},                      // empty input
      {"0102", Kind::NotCanonical},               // trailing byte
      {"a0a0", Kind::NotCanonical},               // two items
      {"7f61616162ff", Kind::NotCanonical},       // indefinite text "ab"
      {"5f4101ff", Kind::NotCanonical},           // indefinite bytes
      {"9f01ff", Kind::NotCanonical},             // indefinite array
      {"bf0102ff", Kind::NotCanonical},           // indefinite map
      {"a202000100", Kind::NotCanonical},         // keys 2, 1: out of order
      {"a2616202616101", Kind::NotCanonical},     // "b", "a": out of order
      {"a2010001" "01", Kind::Malformed},         // key 1 twice
      {"a21801000100", Kind::Malformed},          // key 1 twice, once in a long head
      {"bf01000101ff", Kind::Malformed},          // key 1 twice in an indefinite map
      // Keys that are equal as values though written differently: duplicates.
      {"a2 a10102 00 b80101 02 00", Kind::Malformed},        // {1:2} and {1:2} with a long map head
      {"a2 a2010102 02 00 a2020201 01 00", Kind::Malformed}, // {1:1,2:2} and {2:2,1:1}
      {"a2 6161 00 7f6161ff 00", Kind::Malformed},           // "a" and an indefinite "a"
      {"a2 820102 00 9f0102ff 00", Kind::Malformed},         // [1,2] and an indefinite [1,2]
      {"a2 a1 a10100 00 00 a1 b80101 00 00 00", Kind::Malformed},  // {{1:0}:0} twice, inner head long
      {"a2 a1 a10101 00 00 a1 a10100 00 00", Kind::NotCanonical},  // {{1:1}:0}, {{1:0}:0}: out of order only
      {"a2 a10102 00 b8010103 00", Kind::NotCanonical},      // {1:2} and {1:3}: different values
      {"a2 4161 00 6161 00", std::nullopt},                  // bytes "a" and text "a" differ
      {"a1 a2 0100 0100 00", Kind::Malformed},               // a key map with a duplicate of its own
      {"9f20ff", Kind::Malformed},                // a negative inside an indefinite array
      {"821805f6", Kind::Malformed},              // null after a long head: Malformed wins
      {"18", Kind::Malformed},                    // truncated head
      {"1901", Kind::Malformed},
      {"62 61", Kind::Malformed},                 // truncated text
      {"5b ffffffffffffffff 00", Kind::Malformed},// huge length, one byte left
      {"9b ffffffffffffffff 00", Kind::Malformed},// huge array count
      {"bb ffffffffffffffff 00", Kind::Malformed},// huge map count
      {"81", Kind::Malformed},                    // missing element
      {"a1 01", Kind::Malformed},                 // missing value
      {"ff", Kind::Malformed},                    // stray break
      {"1c", Kind::Malformed},                    // reserved additional info
      {"3f", Kind::Malformed},                    // indefinite negative
      {"1f", Kind::Malformed},                    // indefinite unsigned
      {"7f 5f ff ff", Kind::Malformed},           // bytes chunk inside a text
      {"7f 7f ff ff ff", Kind::Malformed},        // nested indefinite chunk
      {"7f 61 61", Kind::Malformed},              // no break
      {"61 ff", Kind::Malformed},                 // invalid UTF-8
      {"62 c0 80", Kind::Malformed},              // overlong UTF-8
      {"63 ed a0 80", Kind::Malformed},           // UTF-16 surrogate
      {"64 f4 90 80 80", Kind::Malformed},        // above U+10FFFF
      {"63 e6 b0 b4", std::nullopt},              // U+6C34
      {"7f 61 c3 61 bc ff", Kind::Malformed},     // a code point split across chunks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto r = decode_canonical_cbor(from_hex(c.hex));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    }
  }
}

Bytes nested_arrays(std::size_t depth) {
  Bytes b(depth - 1, 0x81);
  b.push_back(0x80);
  return b;
}

TEST(CborDecode, NestingLimit) {
  EXPECT_TRUE(decode_canonical_cbor(nested_arrays(kCborMaxNesting)).has_value());
  EXPECT_EQ(decode_canonical_cbor(nested_arrays(kCborMaxNesting + 1)).error().kind(), Kind::Malformed);
  // Maps count as levels too.
  Bytes maps;
  for (std::size_t i = 0; i < kCborMaxNesting + 1; ++i) maps.insert(maps.end(), {0xA1, 0x00});
  maps.push_back(0x00);
  EXPECT_EQ(decode_canonical_cbor(maps).error().kind(), Kind::Malformed);
  maps.erase(maps.begin(), maps.begin() + 2);
  EXPECT_TRUE(decode_canonical_cbor(maps).has_value());
}

// Builds the model value of a JSON value from the vector file, or nothing
// when it has no representation (negative, float, null, big numbers).
std::optional<CborValue> model_of(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned: return CborValue::uint(j.get<std::uint64_t>());
    case nlohmann::json::value_t::string: return CborValue::text(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return CborValue::boolean(j.get<bool>());
    case nlohmann::json::value_t::array: {
      CborValue::Array items;
      for (const auto& e : j) {
        auto v = model_of(e);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return CborValue::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      CborValue::Map pairs;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = model_of(it.value());
        if (!v) return std::nullopt;
        pairs.emplace_back(CborValue::text(it.key()), std::move(*v));
      }
      return CborValue::map(std::move(pairs));
    }
    default: return std::nullopt;
  }
}

bool same_contents(const CborValue& a, const CborValue& b) {
  // JSON objects come back sorted by key; compare maps as sets.
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_contents(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  if (a.is_map()) {
    if (a.as_map().size() != b.as_map().size()) return false;
    for (const auto& [k, v] : a.as_map()) {
      const auto it = std::find_if(b.as_map().begin(), b.as_map().end(), [&](const auto& p) { return p.first == k; });
      if (it == b.as_map().end() || !same_contents(v, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(CborDecode, Rfc8949AppendixA) {
  const auto vectors = nlohmann::json::parse(testutil::read_fixture("cbor_appendix_a.json"));
  ASSERT_GT(vectors.size(), 50u);
  // Items that the JSON file gives only in diagnostic notation and that the
  // model holds; every other diagnostic-only item is outside the model.
  const std::vector<std::pair<std::string, std::optional<CborValue>>> diagnostic_models = {
      {"h''", CborValue::bytes(Bytes{})},
      {"h'01020304'", CborValue::bytes(Bytes{1, 2, 3, 4})},
      {"{1: 2, 3: 4}", CborValue::map({{CborValue::uint(1), CborValue::uint(2)},
                                       {CborValue::uint(3), CborValue::uint(4)}})},
      {"(_ h'0102', h'030405')", CborValue::bytes(Bytes{1, 2, 3, 4, 5})},
  };
  int accepted = 0, not_canonical = 0, malformed = 0;
  for (const auto& v : vectors) {
    const std::string hex = v.at("hex").get<std::string>();
    SCOPED_TRACE(hex);
    const bool roundtrip = v.at("roundtrip").get<bool>();
    std::optional<CborValue> model;
    if (v.contains("decoded")) {
      model = model_of(v.at("decoded"));
    } else {
      const auto diag = v.at("diagnostic").get<std::string>();
      for (const auto& [text, value] : diagnostic_models)
        if (text == diag) model = value;
    }
    // A leading tag byte means a bignum or other tagged item, whatever the
    // JSON rendering of its value.
    const Bytes bytes = from_hex(hex);
    if (!bytes.empty() && (bytes[0] >> 5) == 6) model.reset();
    const auto r = decode_canonical_cbor(bytes);
    if (!model) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::Malformed);
      ++malformed;
    } else if (!roundtrip) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::NotCanonical);
      ++not_canonical;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_TRUE(same_contents(*r, *model));
      EXPECT_EQ(to_hex(canonical_cbor_bytes(*r)), hex);
      EXPECT_EQ(to_hex(canonical_cbor_bytes(*model)), hex);
      ++accepted;
    }
  }
  // Every class of the file was exercised.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(not_canonical, 0);
  EXPECT_GT(malformed, 0);
}

CborValue random_value(std::mt19937_64& rng, int depth) {
  const int pick = static_cast<int>(rng() % (depth > 3 ? 4 : 6));
  switch (pick) {
    case 0: {
      const auto shift = static_cast<unsigned>(rng() % 64);
      return CborValue::uint(rng() >> shift);
    }
    case 1: {
      Bytes b(rng() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return CborValue::bytes(std::move(b));
    }
    case 2: {
      std::string t(rng() % 30, 'a');
      for (auto& c : t) c = static_cast<char>('a' + rng() % 26);
      return CborValue::text(std::move(t));
    }
    case 3: return CborValue::boolean(rng() & 1);
    case 4: {
      CborValue::Array items(rng() % 5);
      for (auto& i : items) i = random_value(rng, depth + 1);
      return CborValue::array(std::move(items));
    }
    default: {
      CborValue::Map pairs;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) {
        // Distinct keys: a unique number, or a unique text.
        CborValue key = (rng() & 1) ? CborValue::uint(i * 1000 + rng() % 1000)
                                    : CborValue::text("k" + std::to_string(i));
        pairs.emplace_back(std::move(key), random_value(rng, depth + 1));
      }
      return CborValue::map(std::move(pairs));
    }
  }
}

TEST(CborRoundTrip, EncodedValuesDecodeAndReencodeToTheSameBytes) {
  std::mt19937_64 rng(20261221);
  for (int i = 0; i < 500; ++i) {
    const CborValue v = random_value(rng, 0);
    const Bytes bytes = canonical_cbor_bytes(v);
    SCOPED_TRACE(to_hex(bytes));
    auto decoded = decode_canonical_cbor(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(canonical_cbor_bytes(*decoded), bytes);
    EXPECT_TRUE(same_contents(*decoded, v));
  }
}

}  // namespace
}  // namespace kz::identity
