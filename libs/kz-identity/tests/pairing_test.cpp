#include "kz/identity/pairing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kz::identity {
namespace {

using Kind = IdentityError::Kind;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PairingCodeNormalize, Table) {
  struct Case {
    std::string typed;
    std::optional<std::string> normal;  // none: InvalidCode
  };
  const std::vector<Case> cases = {
      {"ab-cd 12", "ABCD12"},
      {"  -ab- cd -12-  ", "ABCD12"},
      {"Q7!#~z", "Q7!#~Z"},
      {"ab\tcd", std::nullopt},             // tab
      {"ab\ncd", std::nullopt},
      {"\xC3\xA1" "bcd", std::nullopt},     // a-acute, non-ASCII letter
      {"abc\x7F", std::nullopt},            // DEL
      {"", std::nullopt},
      {" - - ", std::nullopt},              // nothing left after dropping
      {std::string(64, 'x'), std::string(64, 'X')},
      {std::string(65, 'x'), std::nullopt},
      {std::string(64, 'x') + std::string(100, ' '), std::string(64, 'X')},
      {std::string(64, 'x') + std::string(192, '-'), std::string(64, 'X')},  // 256 bytes typed
      {std::string(64, 'x') + std::string(193, '-'), std::nullopt},          // 257 bytes typed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = normalize_pairing_code(c.typed);
    if (c.normal) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->view(), *c.normal);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), Kind::InvalidCode);
      EXPECT_EQ(got.error().display(), "código de pareamento inválido");
    }
  }
}

TEST(PairingCodeParse, OnlyNormalFormIsACode) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"ABCD1234", true}, {"abcd1234", false}, {"ABCD-1234", false},
      {"ABCD 1234", false}, {"!@#$", true},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_pairing_code(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->view(), c.text);
    } else {
      EXPECT_EQ(got.error().kind(), Kind::InvalidCode);
    }
  }
}

TEST(PairingCodeParse, NeverPrintsTheCode) {
  auto code = parse_pairing_code("SECRET42");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(fmt::format("{}", *code), "PairingCode(<redigido>)");
}

TEST(CodeAlphabet, Table) {
  const struct {
    std::string_view alphabet;
    bool ok;
  } cases[] = {
      {"0123456789", true},
      {"AB", true},
      {"A", false},                // one symbol
      {"", false},
      {"ABCA", false},             // repeated
      {"ABCd", false},             // lowercase
      {"AB-C", false},             // dash
      {"AB C", false},             // space is not printable here
      {"AB\x80", false},
      {"!#~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alphabet);
    auto got = check_code_alphabet(c.alphabet);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.alphabet);
    } else {
      EXPECT_EQ(got.error().kind(), Kind::PolicyOutOfBounds);
      EXPECT_EQ(got.error().display(), "política fora dos pisos de engenharia");
    }
  }
}

TEST(CodePolicy, EntropyFloorBoundaries) {
  const std::string digits = "0123456789";
  const struct {
    std::optional<std::string> alphabet;
    std::string code;
    bool ok;
  } cases[] = {
      {std::nullopt, "ABCDEFGH", true},              // 32^8 == 2^40
      {std::nullopt, "ABCDEFG", false},              // 32^7 == 2^35
      {std::nullopt, "\x01\x02\x03\x04\x05\x06\x07\x08", true},  // no per-symbol check
      {std::nullopt, "", false},
      {digits, "1234567890123", true},               // 10^13
      {digits, "123456789012", false},               // 10^12 < 1,099,511,627,776
      {digits, "123456789012A", false},              // outside the alphabet
      {std::string(""), "ABCDEFGHIJ", false},        // empty alphabet refuses all
      {std::string("AB"), std::string(40, 'A'), true},   // 2^40
      {std::string("AB"), std::string(39, 'B'), false},  // 2^39
      {std::string("AB"), std::string(64, 'A'), true},   // far above, no overflow
      {std::string(94, 'A'), std::string(64, 'A'), true},  // 94^64 does not fit 128 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::optional<std::string_view> alphabet =
        c.alphabet ? std::optional<std::string_view>(*c.alphabet) : std::nullopt;
    auto got = check_code_policy(alphabet, std::string_view(c.code));
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().kind(), Kind::CodePolicy);
      EXPECT_EQ(got.error().display(), "código abaixo da entropia mínima ou fora do alfabeto");
    }
  }
}

TEST(PolicyBound, UsesTheLargerFloor) {
  const struct {
    std::uint64_t value, floor1, floor2, ceiling;
    bool ok;
  } cases[] = {
      {10, 5, 10, 20, true},  {9, 5, 10, 20, false}, {9, 10, 5, 20, false},
      {20, 5, 10, 20, true},  {21, 5, 10, 20, false}, {0, 0, 0, 0, true},
      {UINT64_MAX, 0, 0, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(check_policy_bound(c.value, c.floor1, c.floor2, c.ceiling), c.ok);
  }
}

// RFC 4231 test cases 1 to 3. Their keys are shorter than 32 bytes; HMAC pads
// every key to the 64-byte block with zeros, so the same keys zero-padded to 32
// bytes give the same MACs.
TEST(HmacSha256, Rfc4231Vectors) {
  const struct {
    std::string key_hex;
    std::vector<std::uint8_t> message;
    std::string mac_hex;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
       {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", from_hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac_hex);
    std::array<std::uint8_t, 32> key{};
    const auto raw = from_hex(c.key_hex);
    std::copy(raw.begin(), raw.end(), key.begin());
    const auto mac = hmac_sha256(key, c.message);
    EXPECT_EQ(std::vector<std::uint8_t>(mac.begin(), mac.end()), from_hex(c.mac_hex));
  }
}

TEST(HmacSha256, FullLengthKeyUsesAllItsBytes) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  b[31] = 1;
  const std::uint8_t msg[] = {'x'};
  EXPECT_NE(hmac_sha256(a, msg), hmac_sha256(b, msg));
}

TEST(ShortFingerprint, GroupsOfFourUppercaseDigits) {
  const std::array<std::uint8_t, 8> a = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(format_short_fingerprint(a), "0123-4567-89AB-CDEF");
  const std::array<std::uint8_t, 8> b = {0, 0x0f, 0xf0, 0xff, 0, 0, 0x0a, 0};
  EXPECT_EQ(format_short_fingerprint(b), "000F-F0FF-0000-0A00");
}

}  // namespace
}  // namespace kz::identity
