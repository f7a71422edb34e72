#include "kz/identity/operator_statements.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cbor_map_edits.hpp"
#include "identity_test_util.hpp"

namespace kz::identity {
namespace {

using namespace testutil;
using CKind = ContextError::Kind;
using Map = CborValue::Map;

constexpr std::string_view kAudience = "https://api.kovra.example";

OperatorKeyClaims stavel_key() {
  OperatorKeyClaims c;
  c.audience = std::string(kAudience);
  c.requested_permissions = {"clipboard", "keyboard", "view"};
  c.target = DeviceTarget{filled<16>(0x09)};
  c.first_id = filled<16>(0x03);
  c.second_id = filled<16>(0x04);
  c.number = 1'700'000'000;
  c.third_id = filled<16>(0x08);
  c.scope = Scope::Stavel;
  c.access_mode = OperatorAccessMode::Unattended;
  return c;
}

OperatorKeyClaims nimbrel_key() {
  OperatorKeyClaims c = stavel_key();
  c.scope = Scope::Nimbrel;
  c.target = PublicIdTarget{"123456789"};
  c.access_mode.reset();
  return c;
}

SignalingTokenClaims signaling_token() {
  return SignalingTokenClaims{std::string(kAudience), filled<16>(3), filled<16>(4), 42, filled<16>(7),
                              filled<16>(8)};
}

OperatorAuthClaims operator_auth() {
  return OperatorAuthClaims{std::string(kAudience), filled<16>(3), filled<32>(4), filled<32>(5), 7,
                            filled<16>(9), 10};
}

struct Kinds {
  const char* name;
  std::string_view domain;
  std::function<std::expected<Bytes, ContextError>(const SigningKey&)> sign;
  // Verifies and compares with the claims that were signed; the error otherwise.
  std::function<std::optional<ContextError>(std::span<const std::uint8_t>, std::string_view,
                                            std::span<const std::uint8_t, 32>)>
      verify;
};

template <typename Claims, typename Verify>
auto verifier(Claims want, Verify verify) {
  return [want, verify](std::span<const std::uint8_t> bytes, std::string_view audience,
                        std::span<const std::uint8_t, 32> key) -> std::optional<ContextError> {
    auto got = verify(bytes, audience, key);
    if (!got) return got.error();
    EXPECT_TRUE(*got == want);
    return std::nullopt;
  };
}

std::vector<Kinds> kinds() {
  return {
      {"operator key stavel", kDomainOperatorKey, [](const SigningKey& k) { return sign_operator_key(stavel_key(), k); },
       verifier(stavel_key(), verify_operator_key)},
      {"operator key nimbrel", kDomainOperatorKey,
       [](const SigningKey& k) { return sign_operator_key(nimbrel_key(), k); },
       verifier(nimbrel_key(), verify_operator_key)},
      {"signalling token", kDomainSignalingToken,
       [](const SigningKey& k) { return sign_signaling_token(signaling_token(), k); },
       verifier(signaling_token(), verify_signaling_token)},
      {"operator auth", kDomainOperatorAuth, [](const SigningKey& k) { return sign_operator_auth(operator_auth(), k); },
       verifier(operator_auth(), verify_operator_auth)},
  };
}

TEST(OperatorStatements, RoundTripAndEnvelopeFailures) {
  const SigningKey key = key_from(1);
  const SigningKey other = key_from(2);
  const std::array<std::uint8_t, 32> zero_key{};
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto bytes = k.sign(key);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_FALSE(k.verify(*bytes, kAudience, key.public_key()).has_value());

    const struct {
      const char* what;
      std::string_view audience;
      std::span<const std::uint8_t, 32> key;
      CKind kind;
    } failures[] = {
        {"another audience", "https://other.kovra.example", key.public_key(), CKind::BadSignature},
        {"another key", kAudience, other.public_key(), CKind::BadSignature},
        {"small-order key", kAudience, zero_key, CKind::SignerKeyMismatch},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(f.what);
      auto err = k.verify(*bytes, f.audience, f.key);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), f.kind) << err->display();
    }

    // Every other kind's domain label refuses it.
    for (const auto& other_kind : kinds()) {
      if (other_kind.domain == k.domain) continue;
      auto err = other_kind.verify(*bytes, kAudience, key.public_key());
      ASSERT_TRUE(err.has_value()) << other_kind.name;
      EXPECT_EQ(err->kind(), CKind::BadSignature);
    }

    Bytes broken = *bytes;
    broken[0] = 0xD8;
    auto err = k.verify(broken, kAudience, key.public_key());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), CKind::Malformed);
  }
}

Map payload_of(std::span<const std::uint8_t> signed_bytes) {
  auto cose = decode_cose_sign1(signed_bytes);
  EXPECT_TRUE(cose.has_value());
  auto value = decode_canonical_cbor(cose->payload);
  EXPECT_TRUE(value.has_value());
  return std::move(value->as_map());
}

// Payload edits re-signed under the expected audience, so only the payload
// checks can refuse them.
TEST(OperatorStatements, PayloadRefusals) {
  const SigningKey key = key_from(1);
  struct Case {
    const char* name;
    std::string_view domain;
    Bytes base;
    std::function<void(Map&)> edit;
    std::function<std::optional<ContextError>(std::span<const std::uint8_t>)> verify;
    CKind kind;
    std::string_view text;
  };
  auto verify_key = [&](std::span<const std::uint8_t> b) -> std::optional<ContextError> {
    auto r = verify_operator_key(b, kAudience, key.public_key());
    return r ? std::nullopt : std::optional(r.error());
  };
  auto verify_token = [&](std::span<const std::uint8_t> b) -> std::optional<ContextError> {
    auto r = verify_signaling_token(b, kAudience, key.public_key());
    return r ? std::nullopt : std::optional(r.error());
  };
  auto verify_auth = [&](std::span<const std::uint8_t> b) -> std::optional<ContextError> {
    auto r = verify_operator_auth(b, kAudience, key.public_key());
    return r ? std::nullopt : std::optional(r.error());
  };
  const Bytes stavel = *sign_operator_key(stavel_key(), key);
  const Bytes nimbrel = *sign_operator_key(nimbrel_key(), key);
  const Bytes token = *sign_signaling_token(signaling_token(), key);
  const Bytes auth = *sign_operator_auth(operator_auth(), key);

  const std::vector<Case> cases = {
      {"format version 2", kDomainSignalingToken, token, [](Map& m) { set(m, 1, CborValue::uint(2)); }, verify_token,
       CKind::Version, {}},
      {"format version text", kDomainSignalingToken, token, [](Map& m) { set(m, 1, CborValue::text("1")); },
       verify_token, CKind::Malformed, {}},
      {"purpose of another kind", kDomainSignalingToken, token,
       [](Map& m) { set(m, 2, CborValue::text("f5-operator-auth")); }, verify_token, CKind::InvalidFormat,
       "purpose inesperado"},
      {"purpose missing", kDomainSignalingToken, token, [](Map& m) { drop(m, 2); }, verify_token,
       CKind::InvalidFormat, "campo obrigatório ausente"},
      {"unknown label 9", kDomainSignalingToken, token, [](Map& m) { set(m, 9, CborValue::uint(0)); }, verify_token,
       CKind::InvalidFormat, "rótulo desconhecido"},
      {"text key", kDomainSignalingToken, token, [](Map& m) { m.emplace_back(CborValue::text("5"), CborValue::uint(0)); },
       verify_token, CKind::InvalidFormat, "rótulo desconhecido"},
      {"missing id", kDomainSignalingToken, token, [](Map& m) { drop(m, 7); }, verify_token, CKind::InvalidFormat,
       "campo obrigatório ausente"},
      {"15-byte id", kDomainSignalingToken, token, [](Map& m) { set(m, 8, CborValue::bytes(Bytes(15, 0))); },
       verify_token, CKind::Malformed, {}},
      {"number as text", kDomainSignalingToken, token, [](Map& m) { set(m, 6, CborValue::text("42")); }, verify_token,
       CKind::Malformed, {}},
      {"payload names another audience", kDomainSignalingToken, token,
       [](Map& m) { set(m, 5, CborValue::text("https://other.kovra.example")); }, verify_token,
       CKind::IdentityMismatch, "audiência do payload"},
      {"audience not in canonical form", kDomainSignalingToken, token,
       [](Map& m) { set(m, 5, CborValue::text("https://api.kovra.example:443")); }, verify_token,
       CKind::InvalidFormat, "audiência fora da forma canônica"},
      {"audience not an origin", kDomainSignalingToken, token,
       [](Map& m) { set(m, 5, CborValue::text("http://api.kovra.example")); }, verify_token, CKind::InvalidFormat,
       "audiência inválida"},
      {"role device", kDomainOperatorAuth, auth, [](Map& m) { set(m, 8, CborValue::text("device")); }, verify_auth,
       CKind::InvalidFormat, "papel inesperado"},
      {"32-byte value of 31", kDomainOperatorAuth, auth, [](Map& m) { set(m, 5, CborValue::bytes(Bytes(31, 0))); },
       verify_auth, CKind::Malformed, {}},
      {"unknown label 11 in auth", kDomainOperatorAuth, auth, [](Map& m) { set(m, 11, CborValue::uint(0)); },
       verify_auth, CKind::InvalidFormat, "rótulo desconhecido"},
      {"scope other", kDomainOperatorKey, stavel, [](Map& m) { set(m, 7, CborValue::text("global")); }, verify_key,
       CKind::InvalidFormat, "scope inválido"},
      {"access mode other", kDomainOperatorKey, stavel, [](Map& m) { set(m, 10, CborValue::text("always")); },
       verify_key, CKind::InvalidFormat, "access_mode inválido"},
      {"access mode bytes", kDomainOperatorKey, stavel, [](Map& m) { set(m, 10, CborValue::bytes(Bytes{1})); },
       verify_key, CKind::Malformed, {}},
      {"stavel without access mode", kDomainOperatorKey, stavel, [](Map& m) { drop(m, 10); }, verify_key,
       CKind::InvalidFormat, "escopo, alvo e access_mode incoerentes"},
      {"nimbrel with access mode", kDomainOperatorKey, nimbrel,
       [](Map& m) { set(m, 10, CborValue::text("supervised")); }, verify_key, CKind::InvalidFormat,
       "escopo, alvo e access_mode incoerentes"},
      {"nimbrel naming a device", kDomainOperatorKey, nimbrel,
       [](Map& m) { set(m, 9, CborValue::bytes(Bytes(16, 1))); }, verify_key, CKind::InvalidFormat,
       "escopo, alvo e access_mode incoerentes"},
      {"target of 15 bytes", kDomainOperatorKey, stavel, [](Map& m) { set(m, 9, CborValue::bytes(Bytes(15, 1))); },
       verify_key, CKind::Malformed, {}},
      {"public_id of 8 digits", kDomainOperatorKey, nimbrel, [](Map& m) { set(m, 9, CborValue::text("12345678")); },
       verify_key, CKind::InvalidFormat, "public_id inválido"},
      {"permissions descending", kDomainOperatorKey, stavel,
       [](Map& m) { set(m, 11, CborValue::array({CborValue::text("view"), CborValue::text("keyboard")})); },
       verify_key, CKind::InvalidFormat, "requested_permissions tem de ser ordenado e sem repetição"},
      {"permission not a text", kDomainOperatorKey, stavel,
       [](Map& m) { set(m, 11, CborValue::array({CborValue::text("view"), CborValue::uint(1)})); }, verify_key,
       CKind::Malformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = payload_of(c.base);
    c.edit(m);
    const Bytes payload = canonical_cbor_bytes(CborValue::map(std::move(m)));
    const Bytes resigned = sign_cose_sign1(payload, build_operator_aad(c.domain, kAudience), key);
    auto err = c.verify(resigned);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), c.kind) << err->display();
    EXPECT_EQ(err->text(), c.text);
  }
}

TEST(OperatorStatements, OperatorKeyWriterRules) {
  const SigningKey key = key_from(1);
  struct Case {
    const char* name;
    std::function<void(OperatorKeyClaims&)> edit;
    std::optional<std::string_view> text;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"nimbrel 9 digits", [](OperatorKeyClaims& c) { c = nimbrel_key(); }, std::nullopt},
      {"nimbrel 16 digits",
       [](OperatorKeyClaims& c) {
         c = nimbrel_key();
         c.target = PublicIdTarget{"1234567890123456"};
       },
       std::nullopt},
      {"nimbrel 8 digits",
       [](OperatorKeyClaims& c) {
         c = nimbrel_key();
         c.target = PublicIdTarget{"12345678"};
       },
       "public_id inválido"},
      {"nimbrel 17 digits",
       [](OperatorKeyClaims& c) {
         c = nimbrel_key();
         c.target = PublicIdTarget{"12345678901234567"};
       },
       "public_id inválido"},
      {"nimbrel letter",
       [](OperatorKeyClaims& c) {
         c = nimbrel_key();
         c.target = PublicIdTarget{"12345678a"};
       },
       "public_id inválido"},
      {"stavel without mode", [](OperatorKeyClaims& c) { c.access_mode.reset(); }, "escopo, alvo e access_mode incoerentes"},
      {"nimbrel with mode",
       [](OperatorKeyClaims& c) {
         c = nimbrel_key();
         c.access_mode = OperatorAccessMode::Supervised;
       },
       "escopo, alvo e access_mode incoerentes"},
      {"stavel naming a public id", [](OperatorKeyClaims& c) { c.target = PublicIdTarget{"123456789"}; },
       "escopo, alvo e access_mode incoerentes"},
      {"permissions repeated", [](OperatorKeyClaims& c) { c.requested_permissions = {"view", "view"}; },
       "requested_permissions tem de ser ordenado e sem repetição"},
      {"permissions descending", [](OperatorKeyClaims& c) { c.requested_permissions = {"view", "keyboard"}; },
       "requested_permissions tem de ser ordenado e sem repetição"},
      {"name before its extension", [](OperatorKeyClaims& c) { c.requested_permissions = {"view", "view_extra"}; },
       std::nullopt},
      {"no permissions", [](OperatorKeyClaims& c) { c.requested_permissions.clear(); }, std::nullopt},
      {"audience with port 443", [](OperatorKeyClaims& c) { c.audience = "https://api.kovra.example:443"; },
       "audiência fora da forma canônica"},
      {"audience with a path", [](OperatorKeyClaims& c) { c.audience = "https://api.kovra.example/x"; },
       "audiência inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorKeyClaims claims = stavel_key();
    c.edit(claims);
    auto bytes = sign_operator_key(claims, key);
    if (!c.text) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      auto back = verify_operator_key(*bytes, claims.audience, key.public_key());
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_TRUE(*back == claims);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind(), CKind::InvalidFormat);
      EXPECT_EQ(bytes.error().text(), *c.text);
    }
  }
  // The other writers check the audience too.
  auto token = signaling_token();
  token.audience = "https://API.kovra.example";
  auto refused = sign_signaling_token(token, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "contexto inválido: audiência fora da forma canônica");
}

TEST(OperatorStatements, AadAndPayloadLayout) {
  EXPECT_EQ(build_operator_aad(kDomainOperatorKey, kAudience),
            canonical_cbor_bytes(CborValue::array({CborValue::text("kovra-zolt/operator-key/v1"),
                                                   CborValue::text("operator"), CborValue::text(kAudience)})));
  const SigningKey key = key_from(1);
  Map m = payload_of(*sign_operator_auth(operator_auth(), key));
  ASSERT_EQ(m.size(), 10u);
  // Labels 1..10 in order, label 8 the role.
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].first.as_uint(), i + 1);
  EXPECT_EQ(m[7].second.as_text(), "operator");
  EXPECT_EQ(m[1].second.as_text(), "f5-operator-auth");

  // A stavel operator key writes label 10, a nimbrel one does not.
  EXPECT_EQ(payload_of(*sign_operator_key(stavel_key(), key)).size(), 11u);
  EXPECT_EQ(payload_of(*sign_operator_key(nimbrel_key(), key)).size(), 10u);
}

}  // namespace
}  // namespace kz::identity
