// The CPace core against the published vectors of the CFRG drafts 21 and 11,
// and its building blocks (length prefixes, messages, tags, HKDF).
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include <gtest/gtest.h>

#include "kz/pake/cpace.hpp"
#include "test_support.hpp"

namespace kz::pake {
namespace {

using test::ByteVec;
using test::from_hex;
using test::to_hex;

std::span<const std::uint8_t> sv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs one draft's construction: generator, both shares, K from both sides
// and ISK over the two opaque messages (initiator first).
void check_draft(const test::Section& v, const ByteVec& msg_a, const ByteVec& msg_b) {
  const Point g = calculate_generator(v.at("PRS"), v.at("CI"), v.at("sid"));
  EXPECT_EQ(to_hex(g), to_hex(v.at("g")));

  const Scalar ya = scalar_from_uniform(test::to_array<64>(test::uniform_for_scalar(v.at("ya"))));
  const Scalar yb = scalar_from_uniform(test::to_array<64>(test::uniform_for_scalar(v.at("yb"))));
  EXPECT_EQ(to_hex(ya.span()), to_hex(v.at("ya")));
  auto Ya = public_share(ya, g);
  auto Yb = public_share(yb, g);
  ASSERT_TRUE(Ya && Yb);
  EXPECT_EQ(to_hex(*Ya), to_hex(v.at("Ya")));
  EXPECT_EQ(to_hex(*Yb), to_hex(v.at("Yb")));

  auto k_a = shared_point(ya, *Yb);
  auto k_b = shared_point(yb, *Ya);
  ASSERT_TRUE(k_a && k_b);
  EXPECT_EQ(to_hex(k_a->span()), to_hex(v.at("K")));
  EXPECT_EQ(to_hex(k_b->span()), to_hex(v.at("K")));

  const Isk isk = compute_isk(v.at("sid"), *k_a, msg_a, msg_b);
  EXPECT_EQ(to_hex(isk.span()), to_hex(v.at("ISK_IR")));
}

TEST(CpaceKnownAnswers, Draft21Ristretto255) {
  auto f = test::load_fixture("cpace_drafts.txt");
  const auto& v = f.at("draft21");
  // Draft 21 writes MSGa = lv_cat(Ya, ADa); the core takes messages as opaque bytes.
  check_draft(v, lv_cat({v.at("Ya"), v.at("ADa")}), lv_cat({v.at("Yb"), v.at("ADb")}));
}

TEST(CpaceKnownAnswers, Draft11Ristretto255) {
  auto f = test::load_fixture("cpace_drafts.txt");
  const auto& v = f.at("draft11");
  auto gs = generator_string(v.at("PRS"), v.at("CI"), v.at("sid"));
  EXPECT_EQ(to_hex(gs.bytes()), to_hex(v.at("generator_string")));
  EXPECT_EQ(cpace_zero_padding_length(v.at("PRS").size()), 100u);
  EXPECT_EQ(to_hex(lv_cat({v.at("Ya"), v.at("ADa")})), to_hex(v.at("MSGa")));
  check_draft(v, v.at("MSGa"), v.at("MSGb"));
}

TEST(CpaceKnownAnswers, ScalarMultVerifyRefusesInvalidAndIdentityPoints) {
  auto f = test::load_fixture("cpace_drafts.txt");
  const auto& v = f.at("draft21-points");
  const Scalar s = scalar_from_uniform(test::to_array<64>(test::uniform_for_scalar(v.at("s"))));
  auto ok = shared_point(s, test::to_array<32>(v.at("X")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(ok->span()), to_hex(v.at("sX")));

  struct Case {
    const char* name;
    ByteVec point;
    CpaceError error;
  };
  ByteVec high(32, 0xff);
  const Case cases[] = {
      {"not an encoding", v.at("invalid_y1"), CpaceError::InvalidPublicKey},
      {"non-canonical", high, CpaceError::InvalidPublicKey},
      {"identity", v.at("invalid_y2"), CpaceError::InvalidSharedKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shared_point(s, test::to_array<32>(c.point));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(display(r.error()), c.error == CpaceError::InvalidPublicKey ? "InvalidPublicKey" : "InvalidSharedKey");
  }
}

TEST(CpaceEncoding, Leb128LengthPrefixes) {
  struct Case {
    std::size_t length;
    const char* prefix;
  };
  // 127 is the last one-byte length; anything at or above 128, such as the
  // channel identifier, needs two.
  const Case cases[] = {{0, "00"}, {1, "01"}, {64, "40"}, {127, "7f"}, {128, "8001"},
                        {145, "9101"}, {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ByteVec x(c.length, 0xab);
    ByteVec out = prepend_len(x);
    std::string expected_prefix = c.prefix;
    EXPECT_EQ(to_hex(out).substr(0, expected_prefix.size()), expected_prefix);
    EXPECT_EQ(out.size(), expected_prefix.size() / 2 + c.length);
    EXPECT_EQ(leb128_size(c.length), expected_prefix.size() / 2);
  }
  EXPECT_EQ(to_hex(lv_cat({sv("ab"), sv(""), sv("c")})), "02616200" "0163");
}

TEST(CpaceEncoding, ZeroPaddingIs98BytesForEveryTenDigitCode) {
  for (const char* code : {"0000000000", "0123456789", "9999999999"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(cpace_zero_padding_length(10), 98u);
    ByteVec ci(64, 1), sid(16, 2);
    auto gs = generator_string(sv(code), ci, sid);
    // DSI (18) + PRS (11) + padding (1 + 98) + CI (65) + sid (17)
    ASSERT_EQ(gs.size(), 18u + 11u + 99u + 65u + 17u);
    EXPECT_EQ(gs.bytes()[29], 98);
    EXPECT_TRUE(std::all_of(gs.bytes().begin() + 30, gs.bytes().begin() + 128, [](auto b) { return b == 0; }));
  }
  EXPECT_EQ(cpace_zero_padding_length(200), 0u);  // a long password gets no padding, not a wrap-around
}

TEST(CpaceEncoding, MessagesParseOnlyAtFiftyBytesWithVersionOne) {
  Sid sid{};
  sid.fill(7);
  Point share{};
  share.fill(9);
  const auto msg = build_cpace_message(kPartyAgent, sid, share);
  EXPECT_EQ(msg[0], 1);
  EXPECT_EQ(msg[1], 2);
  auto parsed = parse_cpace_message(msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->party, kPartyAgent);
  EXPECT_EQ(parsed->sid, sid);
  EXPECT_EQ(parsed->share, share);

  struct Case {
    const char* name;
    ByteVec bytes;
    CpaceError error;
  };
  ByteVec v2(msg.begin(), msg.end());
  v2[0] = 2;
  const Case cases[] = {
      {"49 bytes", ByteVec(msg.begin(), msg.end() - 1), CpaceError::InvalidMsgSize},
      {"51 bytes", [&] { ByteVec b(msg.begin(), msg.end()); b.push_back(0); return b; }(), CpaceError::InvalidMsgSize},
      {"empty", {}, CpaceError::InvalidMsgSize},
      {"version 2", v2, CpaceError::InvalidMsgEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_cpace_message(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CpaceTags, CheckIsExactOverAll64Bytes) {
  Isk isk;
  std::fill(isk.data(), isk.data() + isk.size(), 0x11);
  const Tag tag = cpace_tag(cpace_mac_key(isk), sv("message"));
  EXPECT_TRUE(check_tag(tag, tag));
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
    SCOPED_TRACE(i);
    Tag other = tag;
    other[i] ^= 0x01;
    EXPECT_FALSE(check_tag(tag, other));
  }
  EXPECT_FALSE(check_tag(tag, std::span(tag).first(63)));
  EXPECT_EQ(InvalidAuthTag::display(), "Invalid message authentication tag");
  // A different message or key gives a different tag.
  EXPECT_NE(cpace_tag(cpace_mac_key(isk), sv("messagf")), tag);
}

// HKDF-SHA-512 built on libsodium's HMAC against OpenSSL's EVP_KDF.
ByteVec openssl_hkdf(const ByteVec& salt, const ByteVec& ikm, const ByteVec& info, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA512";
  // OpenSSL takes an absent salt or info as empty; it refuses empty parameters.
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  auto octets = [&](const char* key, const ByteVec& b) {
    if (!b.empty())
      params.push_back(OSSL_PARAM_construct_octet_string(key, const_cast<std::uint8_t*>(b.data()), b.size()));
  };
  octets(OSSL_KDF_PARAM_SALT, salt);
  octets(OSSL_KDF_PARAM_KEY, ikm);
  octets(OSSL_KDF_PARAM_INFO, info);
  params.push_back(OSSL_PARAM_construct_end());
  ByteVec out(n);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (rc != 1) throw std::runtime_error("EVP_KDF_derive failed");
  return out;
}

TEST(Hkdf, MatchesOpenSsl) {
  struct Case {
    std::size_t salt, ikm, info, out;
  };
  // The confirmation key's shape first, then block edges of the expansion.
  const Case cases[] = {{16, 64, 29, 32}, {16, 64, 29, 64}, {16, 64, 29, 65}, {0, 22, 0, 42},
                        {200, 80, 300, 200}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.salt << "/" << c.ikm << "/" << c.info << "/" << c.out);
    ByteVec salt(c.salt), ikm(c.ikm), info(c.info), ours(c.out);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<std::uint8_t>(i * 13 + 5);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i * 3 + 2);
    ASSERT_TRUE(hkdf_sha512(salt, ikm, info, ours));
    EXPECT_EQ(to_hex(ours), to_hex(openssl_hkdf(salt, ikm, info, c.out)));
  }
  ByteVec too_long(255 * 64 + 1), none;
  EXPECT_FALSE(hkdf_sha512({}, {}, {}, too_long));
  EXPECT_FALSE(hkdf_sha512({}, {}, {}, none));
}

}  // namespace
}  // namespace kz::pake
