#include "kz/identity/cose.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "identity_test_util.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using testutil::filled;
using testutil::from_hex;
using testutil::key_from;
using testutil::to_hex;
using Kind = ContextError::Kind;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  const Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

TEST(Ed25519, Rfc8032Tests1To3) {
  std::istringstream lines(testutil::read_fixture("rfc8032_ed25519.txt"));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string sk, pk, msg, sig;
    f >> sk >> pk >> msg >> sig;
    SCOPED_TRACE(sk);
    const Bytes message = msg == "-" ? Bytes{} : from_hex(msg);
    const SigningKey key = SigningKey::from_seed(fixed<32>(sk));
    EXPECT_EQ(to_hex(key.public_key()), pk);
    const Signature s = key.sign(message);
    EXPECT_EQ(to_hex(s), sig);
    EXPECT_TRUE(ed25519_verify(s, message, key.public_key()));
    Bytes altered = message;
    altered.push_back(0);
    EXPECT_FALSE(ed25519_verify(s, altered, key.public_key()));
    ++n;
  }
  EXPECT_EQ(n, 3);
}

TEST(Ed25519, StrictVerificationRefusesSmallOrderAndNonCanonicalS) {
  // The identity point as public key with the signature (R = identity, S = 0)
  // satisfies the plain equation for every message.
  const auto identity = fixed<32>(testutil::kSmallOrderKeys[0]);
  Signature trivial{};
  trivial[0] = 0x01;
  EXPECT_FALSE(ed25519_verify(trivial, as_bytes("anything"), identity));
  for (auto hex : testutil::kSmallOrderKeys) EXPECT_FALSE(is_valid_public_key(fixed<32>(hex)));

  // S + L is the same scalar but not canonical.
  const SigningKey key = key_from(7);
  const Bytes msg = {1, 2, 3};
  Signature sig = key.sign(msg);
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(sig, msg, key.public_key()));
  EXPECT_TRUE(is_valid_public_key(key.public_key()));
}

TEST(CoseSign1, CoseWgEddsaSig01) {
  const auto v = nlohmann::json::parse(testutil::read_fixture("cose_eddsa_sig_01.json"));
  const auto& key_json = v["input"]["sign0"]["key"];
  const SigningKey key = SigningKey::from_seed(fixed<32>(key_json["d_hex"].get<std::string>()));
  EXPECT_EQ(to_hex(key.public_key()), key_json["x_hex"].get<std::string>());

  const std::string plaintext = v["input"]["plaintext"].get<std::string>();
  const Bytes protected_header = from_hex("A201270300");  // {1: -8, 3: 0}
  const Bytes sig_structure = build_sig_structure(protected_header, {}, as_bytes(plaintext));
  EXPECT_EQ(sig_structure, from_hex(v["intermediates"]["ToBeSign_hex"].get<std::string>()));

  const Bytes object = from_hex(v["output"]["cbor"].get<std::string>());
  const Signature signature = key.sign(sig_structure);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), object.end() - 64));

  // Our header is exactly {1: -8, 4: kid}; this one is not.
  const auto decoded = decode_cose_sign1(object);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), ContextError::invalid_format("cabeçalho COSE inesperado"));
  // The signature itself holds; the header does not belong to the key.
  EXPECT_EQ(cose_verify(protected_header, as_bytes(plaintext), signature, {}, key.public_key()).error().kind(),
            Kind::SignerKeyMismatch);
}

Bytes sample_object(const SigningKey& key, std::string_view role = kRoleAgent) {
  const Bytes payload = canonical_cbor_bytes(CborValue::map({{CborValue::uint(1), CborValue::uint(1)}}));
  return sign_cose_sign1(payload, build_external_aad(kDomainSessionCtx, role), key);
}

TEST(CoseSign1, WireFormatAndRoundTrip) {
  const SigningKey key = key_from(1);
  const Bytes object = sample_object(key);
  const Kid kid = key_fingerprint(key.public_key());
  EXPECT_EQ(kid, sha256(key.public_key()));
  EXPECT_EQ(to_hex(std::span(object).first(8)), "d2845826a2012704");
  EXPECT_EQ(object[8], 0x58);
  EXPECT_EQ(object[9], 0x20);
  EXPECT_TRUE(std::equal(kid.begin(), kid.end(), object.begin() + 10));
  EXPECT_EQ(object[42], 0xA0);  // empty unprotected header

  const auto decoded = decode_cose_sign1(object);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->protected_header, build_protected_header(key));
  EXPECT_EQ(kid_from_protected(decoded->protected_header), kid);
  EXPECT_EQ(encode_cose_sign1(*decoded), object);
  EXPECT_EQ(peek_kid(object), kid);
  EXPECT_TRUE(cose_verify(*decoded, build_external_aad(kDomainSessionCtx, kRoleAgent), key.public_key()).has_value());
}

// Wire bytes assembled from parts, to break one rule at a time.
Bytes assemble(std::uint8_t tag, const CborValue& array) {
  Bytes out{tag};
  encode_canonical_cbor(array, out);
  return out;
}

TEST(CoseSign1, DecoderRefusals) {
  const SigningKey key = key_from(2);
  const Bytes header = build_protected_header(key);
  const Bytes payload = {0xA0};
  const Signature sig = filled<64>(9);
  auto parts = [&](CborValue h, CborValue u, CborValue p, CborValue s) {
    return CborValue::array({std::move(h), std::move(u), std::move(p), std::move(s)});
  };
  const CborValue good = parts(CborValue::bytes(header), CborValue::map(), CborValue::bytes(payload),
                               CborValue::bytes(sig));
  Bytes two_byte_tag = {0xD8, 0x12};
  encode_canonical_cbor(good, two_byte_tag);
  Bytes trailing = assemble(0xD2, good);
  trailing.push_back(0x00);
  Bytes reordered_header = {0xA2, 0x04, 0x58, 0x20};
  const Kid kid = key_fingerprint(key.public_key());
  reordered_header.insert(reordered_header.end(), kid.begin(), kid.end());
  reordered_header.insert(reordered_header.end(), {0x01, 0x27});
  Bytes indefinite = {0xD2, 0x9F};
  for (const auto& item : good.as_array()) encode_canonical_cbor(item, indefinite);
  indefinite.push_back(0xFF);

  const struct {
    std::string_view name;
    Bytes bytes;
    ContextError error;
  } cases[] = {
      {"empty", {}, ContextError::malformed()},
      {"two-byte tag", two_byte_tag, ContextError::malformed()},
      {"no tag", canonical_cbor_bytes(good), ContextError::malformed()},
      {"trailing byte", trailing, ContextError::not_canonical()},
      {"indefinite array", indefinite, ContextError::not_canonical()},
      {"three elements",
       assemble(0xD2, CborValue::array({CborValue::bytes(header), CborValue::map(), CborValue::bytes(payload)})),
       ContextError::malformed()},
      {"not an array", assemble(0xD2, CborValue::map()), ContextError::malformed()},
      {"header as text",
       assemble(0xD2, parts(CborValue::text("x"), CborValue::map(), CborValue::bytes(payload), CborValue::bytes(sig))),
       ContextError::invalid_format(kUnexpectedHeader)},
      {"header keys 4, 1",
       assemble(0xD2, parts(CborValue::bytes(reordered_header), CborValue::map(), CborValue::bytes(payload),
                            CborValue::bytes(sig))),
       ContextError::invalid_format(kUnexpectedHeader)},
      {"header 37 bytes",
       assemble(0xD2, parts(CborValue::bytes(std::span(header).first(37)), CborValue::map(),
                            CborValue::bytes(payload), CborValue::bytes(sig))),
       ContextError::invalid_format(kUnexpectedHeader)},
      {"unprotected {4: kid}",
       assemble(0xD2, parts(CborValue::bytes(header), CborValue::map({{CborValue::uint(4), CborValue::bytes(kid)}}),
                            CborValue::bytes(payload), CborValue::bytes(sig))),
       ContextError::invalid_format(kUnexpectedHeader)},
      {"unprotected as array",
       assemble(0xD2, parts(CborValue::bytes(header), CborValue::array(), CborValue::bytes(payload),
                            CborValue::bytes(sig))),
       ContextError::invalid_format(kUnexpectedHeader)},
      {"payload as text",
       assemble(0xD2, parts(CborValue::bytes(header), CborValue::map(), CborValue::text("p"), CborValue::bytes(sig))),
       ContextError::malformed()},
      {"63-byte signature",
       assemble(0xD2, parts(CborValue::bytes(header), CborValue::map(), CborValue::bytes(payload),
                            CborValue::bytes(std::span(sig).first(63)))),
       ContextError::malformed()},
      {"65-byte signature",
       assemble(0xD2, parts(CborValue::bytes(header), CborValue::map(), CborValue::bytes(payload),
                            CborValue::bytes(Bytes(65, 1)))),
       ContextError::malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_cose_sign1(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_FALSE(peek_kid(c.bytes).has_value());
  }
}

TEST(CoseSign1, VerificationBindsRoleAndKey) {
  const SigningKey k = key_from(3);
  const SigningKey l = key_from(4);
  const Bytes payload = {0xA0};
  const Bytes agent_aad = build_external_aad(kDomainSessionCtx, kRoleAgent);
  const Bytes operator_aad = build_external_aad(kDomainSessionCtx, kRoleOperator);

  const CoseSignature sig = cose_sign(payload, agent_aad, k);
  EXPECT_TRUE(cose_verify(sig.protected_header, payload, sig.signature, agent_aad, k.public_key()).has_value());
  EXPECT_EQ(cose_verify(sig.protected_header, payload, sig.signature, operator_aad, k.public_key()).error(),
            ContextError::bad_signature());
  EXPECT_EQ(cose_verify(sig.protected_header, payload, sig.signature, agent_aad, l.public_key()).error(),
            ContextError::bad_signature());

  // Signed by K over the header of L.
  const Bytes header_l = build_protected_header(l);
  const Signature by_k = k.sign(build_sig_structure(header_l, agent_aad, payload));
  EXPECT_EQ(cose_verify(header_l, payload, by_k, agent_aad, k.public_key()).error(),
            ContextError::signer_key_mismatch());
  EXPECT_EQ(cose_verify(header_l, payload, by_k, agent_aad, l.public_key()).error(), ContextError::bad_signature());

  // A small-order verifying key never verifies.
  Signature trivial{};
  trivial[0] = 0x01;
  const auto identity = fixed<32>(testutil::kSmallOrderKeys[0]);
  EXPECT_EQ(cose_verify(build_protected_header(identity), payload, trivial, agent_aad, identity).error(),
            ContextError::bad_signature());
}

TEST(CoseSign1, SigningIsDeterministicPerKeyAndRole) {
  const SigningKey k = key_from(5);
  EXPECT_EQ(sample_object(k), sample_object(k.clone()));
  EXPECT_NE(sample_object(k), sample_object(k, kRoleOperator));
  const SigningKey fresh1 = SigningKey::generate();
  const SigningKey fresh2 = SigningKey::generate();
  EXPECT_NE(fresh1.public_key(), fresh2.public_key());
}

TEST(ExternalAad, TwoOrThreeTexts) {
  const Bytes two = build_external_aad(kDomainAuthzKeys, kRoleRoot);
  EXPECT_EQ(two[0], 0x82);
  EXPECT_EQ(two, canonical_cbor_bytes(CborValue::array({CborValue::text(kDomainAuthzKeys), CborValue::text(kRoleRoot)})));
  const Bytes three = build_external_aad(kDomainSessionAuthz, kRoleControlPlane, "https://api.kovra.example");
  EXPECT_EQ(three[0], 0x83);
  EXPECT_EQ(three, canonical_cbor_bytes(CborValue::array({CborValue::text(kDomainSessionAuthz),
                                                          CborValue::text(kRoleControlPlane),
                                                          CborValue::text("https://api.kovra.example")})));
}

}  // namespace
}  // namespace kz::identity
