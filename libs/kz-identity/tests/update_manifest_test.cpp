#include "kz/identity/update_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using MKind = ManifestError::Kind;
using Map = CborValue::Map;

constexpr std::uint64_t kNow = 1'800'000'000;

SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

UpdateManifest sample() {
  UpdateManifest m;
  m.product = "kovra-wz";
  m.version = "0.2.0+build.7";
  m.revoked = {2, 4};
  Bytes32 digest{};
  digest.fill(0xAB);
  m.artifacts = {
      {"windows-x86_64", "https://dl.kovra.example/wz-0.2.0.exe", digest, 12'345'678},
      {"linux-x86_64", "https://dl.kovra.example/wz-0.2.0", digest, 9'000'000},
  };
  m.seq = 5;
  m.issued_at = kNow - 10;
  m.not_after = kNow + 86'400;
  m.min_seq = 3;
  m.channel = ManifestChannel::Beta;
  m.rollout = 25;
  return m;
}

TEST(UpdateManifest, RoundTripPicksTheKeyNamedByTheKid) {
  const SigningKey release = key_from(1);
  const SigningKey other = key_from(2);
  auto bytes = encode_update_manifest(sample(), release);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  const std::vector<PublicKey> keys = {other.public_key(), release.public_key()};
  auto got = verify_update_manifest(*bytes, keys, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, sample());
}

TEST(UpdateManifest, KeyAndEnvelopeFailures) {
  const SigningKey release = key_from(1);
  const SigningKey other = key_from(2);
  const Bytes good = *encode_update_manifest(sample(), release);
  const Bytes payload = decode_cose_sign1(good)->payload;

  // Valid signature, but the key is not pinned.
  const std::vector<PublicKey> only_other = {other.public_key()};
  auto unpinned = verify_update_manifest(good, only_other, kNow);
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().kind(), MKind::UnpinnedKey);
  EXPECT_EQ(unpinned.error().display(), "chave de release desconhecida (kid fora do conjunto fixado)");

  const std::vector<PublicKey> pinned = {release.public_key()};
  const struct {
    const char* name;
    Bytes bytes;
    MKind kind;
  } cases[] = {
      {"signed for another role",
       sign_cose_sign1(payload, build_external_aad(kDomainUpdateManifest, "operator"), release), MKind::BadSignature},
      {"signed for another domain",
       sign_cose_sign1(payload, build_external_aad("kovra-zolt/update-manifest/v2", kRoleRelease), release),
       MKind::BadSignature},
      {"two-byte tag", [&] {
         Bytes b = good;
         b[0] = 0xD8;
         return b;
       }(), MKind::Malformed},
      {"trailing byte", [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(), MKind::NotCanonical},
      {"flipped signature bit", [&] {
         Bytes b = good;
         b.back() ^= 1;
         return b;
       }(), MKind::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_update_manifest(c.bytes, pinned, kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
  }
}

Map sample_payload() {
  const Bytes good = *encode_update_manifest(sample(), key_from(1));
  return std::move(decode_canonical_cbor(decode_cose_sign1(good)->payload)->as_map());
}
void set(Map& m, std::uint64_t label, CborValue v) {
  std::erase_if(m, [&](const CborValue::Pair& p) { return p.first.is_uint() && p.first.as_uint() == label; });
  m.emplace_back(CborValue::uint(label), std::move(v));
}
void drop(Map& m, std::uint64_t label) {
  std::erase_if(m, [&](const CborValue::Pair& p) { return p.first.is_uint() && p.first.as_uint() == label; });
}
CborValue::Map& first_artifact(Map& m) {
  for (auto& [k, v] : m) {
    if (k.as_uint() == 11) return v.as_array()[0].as_map();
  }
  throw std::logic_error("no artifacts");
}

// Payloads the writer would never produce, signed by a pinned key.
TEST(UpdateManifest, PayloadRefusals) {
  const SigningKey release = key_from(1);
  const std::vector<PublicKey> pinned = {release.public_key()};
  struct Case {
    const char* name;
    std::function<void(Map&)> edit;
    MKind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"label 12", [](Map& m) { set(m, 12, CborValue::uint(0)); }, MKind::Invalid,
       "campos desconhecidos no manifesto"},
      {"artifact label 5", [](Map& m) { first_artifact(m).emplace_back(CborValue::uint(5), CborValue::uint(0)); },
       MKind::Invalid, "campos desconhecidos no artefato"},
      {"format version 2", [](Map& m) { set(m, 1, CborValue::uint(2)); }, MKind::Version, {}},
      {"no product", [](Map& m) { drop(m, 2); }, MKind::Invalid, "campo obrigatório ausente"},
      {"no artifact url", [](Map& m) { drop(first_artifact(m), 2); }, MKind::Invalid, "campo obrigatório ausente"},
      {"seq as text", [](Map& m) { set(m, 4, CborValue::text("5")); }, MKind::Malformed, {}},
      {"channel alpha", [](Map& m) { set(m, 3, CborValue::text("alpha")); }, MKind::Invalid, "canal desconhecido"},
      {"rollout 256", [](Map& m) { set(m, 10, CborValue::uint(256)); }, MKind::Invalid, "rollout acima de 100"},
      {"rollout 101", [](Map& m) { set(m, 10, CborValue::uint(101)); }, MKind::Invalid, "rollout acima de 100"},
      {"revoked holds a text", [](Map& m) { set(m, 9, CborValue::array({CborValue::text("2")})); }, MKind::Malformed,
       {}},
      {"revoked not an array", [](Map& m) { set(m, 9, CborValue::uint(2)); }, MKind::Malformed, {}},
      {"artifacts not an array", [](Map& m) { set(m, 11, CborValue::uint(2)); }, MKind::Malformed, {}},
      {"artifact not a map", [](Map& m) { set(m, 11, CborValue::array({CborValue::uint(1)})); }, MKind::Malformed, {}},
      {"digest of 31 bytes",
       [](Map& m) {
         auto& a = first_artifact(m);
         set(a, 3, CborValue::bytes(Bytes(31, 0)));
       },
       MKind::Malformed, {}},
      {"seq 0 signed anyway",
       [](Map& m) {
         set(m, 4, CborValue::uint(0));
         set(m, 8, CborValue::uint(0));
       },
       MKind::Invalid, "seq tem de ser ≥ 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = sample_payload();
    c.edit(m);
    const Bytes bytes = sign_cose_sign1(canonical_cbor_bytes(CborValue::map(std::move(m))),
                                        build_external_aad(kDomainUpdateManifest, kRoleRelease), release);
    auto got = verify_update_manifest(bytes, pinned, kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
    EXPECT_EQ(got.error().text(), c.text);
  }
  const Bytes array_payload = sign_cose_sign1(canonical_cbor_bytes(CborValue::array({})),
                                              build_external_aad(kDomainUpdateManifest, kRoleRelease), release);
  auto not_a_map = verify_update_manifest(array_payload, pinned, kNow);
  ASSERT_FALSE(not_a_map.has_value());
  EXPECT_EQ(not_a_map.error().kind(), MKind::Malformed);
}

TEST(UpdateManifest, ContentRules) {
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> edit;
    std::optional<std::string_view> text;  // none: accepted
  };
  auto artifact = [](std::string target, std::string url, std::uint64_t size = 1) {
    return ManifestArtifact{std::move(target), std::move(url), Bytes32{}, size};
  };
  const std::vector<Case> cases = {
      {"as built", [](UpdateManifest&) {}, std::nullopt},
      {"product empty", [](UpdateManifest& m) { m.product = ""; }, "product inválido"},
      {"product 32 bytes", [](UpdateManifest& m) { m.product = "a" + std::string(31, 'b'); }, std::nullopt},
      {"product 33 bytes", [](UpdateManifest& m) { m.product = "a" + std::string(32, 'b'); }, "product inválido"},
      {"product digit first", [](UpdateManifest& m) { m.product = "1wz"; }, "product inválido"},
      {"product uppercase", [](UpdateManifest& m) { m.product = "kovra-WZ"; }, "product inválido"},
      {"version empty", [](UpdateManifest& m) { m.version = ""; }, "version inválida"},
      {"version 64 bytes", [](UpdateManifest& m) { m.version = std::string(64, '1'); }, std::nullopt},
      {"version 65 bytes", [](UpdateManifest& m) { m.version = std::string(65, '1'); }, "version inválida"},
      {"version with space", [](UpdateManifest& m) { m.version = "1.0 beta"; }, "version inválida"},
      {"seq 0",
       [](UpdateManifest& m) {
         m.seq = 0;
         m.min_seq = 0;
         m.revoked.clear();
       },
       "seq tem de ser ≥ 1"},
      {"min_seq above seq", [](UpdateManifest& m) { m.min_seq = 6; }, "min_seq acima de seq"},
      {"min_seq equal to seq", [](UpdateManifest& m) { m.min_seq = 5; }, std::nullopt},
      {"revoked holds seq", [](UpdateManifest& m) { m.revoked = {3, 5}; },
       "revoked fora de ordem, repetido ou com o próprio seq"},
      {"revoked descending", [](UpdateManifest& m) { m.revoked = {4, 3}; },
       "revoked fora de ordem, repetido ou com o próprio seq"},
      {"revoked repeated", [](UpdateManifest& m) { m.revoked = {4, 4}; },
       "revoked fora de ordem, repetido ou com o próprio seq"},
      {"revoked empty", [](UpdateManifest& m) { m.revoked.clear(); }, std::nullopt},
      {"revoked 256 entries",
       [](UpdateManifest& m) {
         m.seq = 1000;
         m.revoked.clear();
         for (std::uint64_t i = 0; i < 256; ++i) m.revoked.push_back(i);
       },
       std::nullopt},
      {"revoked 257 entries",
       [](UpdateManifest& m) {
         m.seq = 1000;
         m.revoked.clear();
         for (std::uint64_t i = 0; i < 257; ++i) m.revoked.push_back(i);
       },
       "revoked fora de ordem, repetido ou com o próprio seq"},
      {"rollout 100", [](UpdateManifest& m) { m.rollout = 100; }, std::nullopt},
      {"rollout 101", [](UpdateManifest& m) { m.rollout = 101; }, "rollout acima de 100"},
      {"validity exactly 90 days", [](UpdateManifest& m) { m.not_after = m.issued_at + 7'776'000; }, std::nullopt},
      {"validity one second more", [](UpdateManifest& m) { m.not_after = m.issued_at + 7'776'001; },
       "validade do manifesto fora do limite"},
      {"issued at not_after", [](UpdateManifest& m) { m.not_after = m.issued_at; },
       "validade do manifesto fora do limite"},
      {"no artifacts", [](UpdateManifest& m) { m.artifacts.clear(); }, "quantidade de artefatos fora do limite"},
      {"eight artifacts",
       [&](UpdateManifest& m) {
         m.artifacts.clear();
         for (int i = 0; i < 8; ++i) m.artifacts.push_back(artifact("t" + std::to_string(i), "https://x.example/a"));
       },
       std::nullopt},
      {"nine artifacts",
       [&](UpdateManifest& m) {
         m.artifacts.clear();
         for (int i = 0; i < 9; ++i) m.artifacts.push_back(artifact("t" + std::to_string(i), "https://x.example/a"));
       },
       "quantidade de artefatos fora do limite"},
      {"url http", [&](UpdateManifest& m) { m.artifacts = {artifact("t", "http://x.example/a")}; },
       "artefato com target ou url inválidos"},
      {"url with space", [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://x.example/a b")}; },
       "artefato com target ou url inválidos"},
      {"url https:// alone", [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://")}; },
       "artefato com target ou url inválidos"},
      {"url 9 bytes", [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://x")}; }, std::nullopt},
      {"url 2048 bytes",
       [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://" + std::string(2040, 'x'))}; }, std::nullopt},
      {"url 2049 bytes",
       [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://" + std::string(2041, 'x'))}; },
       "artefato com target ou url inválidos"},
      {"target uppercase", [&](UpdateManifest& m) { m.artifacts = {artifact("Win", "https://x.example/a")}; },
       "artefato com target ou url inválidos"},
      {"target 65 bytes",
       [&](UpdateManifest& m) { m.artifacts = {artifact(std::string(65, 't'), "https://x.example/a")}; },
       "artefato com target ou url inválidos"},
      {"size 0", [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://x.example/a", 0)}; },
       "tamanho de artefato fora do limite"},
      {"size 512 MiB",
       [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://x.example/a", 536'870'912)}; }, std::nullopt},
      {"size above 512 MiB",
       [&](UpdateManifest& m) { m.artifacts = {artifact("t", "https://x.example/a", 536'870'913)}; },
       "tamanho de artefato fora do limite"},
      {"target repeated",
       [&](UpdateManifest& m) {
         m.artifacts = {artifact("t", "https://x.example/a"), artifact("t", "https://x.example/b")};
       },
       "target repetido"},
  };
  const SigningKey release = key_from(1);
  const std::vector<PublicKey> pinned = {release.public_key()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m = sample();
    c.edit(m);
    auto bytes = encode_update_manifest(m, release);
    if (c.text) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind(), MKind::Invalid);
      EXPECT_EQ(bytes.error().display(), fmt::format("manifesto inválido: {}", *c.text));
    } else {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      auto back = verify_update_manifest(*bytes, pinned, m.issued_at);
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_EQ(*back, m);
    }
  }
}

TEST(UpdateManifest, TimeWindow) {
  const SigningKey release = key_from(1);
  const std::vector<PublicKey> pinned = {release.public_key()};
  struct Case {
    const char* name;
    std::uint64_t issued_at, not_after, now;
    bool ok;
  };
  const Case cases[] = {
      {"issued 300 s ahead", kNow + 300, kNow + 1000, kNow, true},
      {"issued 301 s ahead", kNow + 301, kNow + 1000, kNow, false},
      {"now at not_after", kNow - 100, kNow, kNow, false},
      {"now one second before not_after", kNow - 100, kNow + 1, kNow, true},
      {"now + 300 saturates", UINT64_MAX - 100, UINT64_MAX, UINT64_MAX - 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m = sample();
    m.issued_at = c.issued_at;
    m.not_after = c.not_after;
    auto bytes = encode_update_manifest(m, release);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    auto got = verify_update_manifest(*bytes, pinned, c.now);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().kind(), MKind::Expired);
      EXPECT_EQ(got.error().display(), "manifesto vencido ou fora da janela");
    }
  }
}

TEST(UpdateManifest, Queries) {
  const UpdateManifest m = sample();  // min_seq 3, revoked {2, 4}, seq 5
  const struct {
    std::uint64_t seq;
    bool rejected;
  } seqs[] = {{0, true}, {2, true}, {3, false}, {4, true}, {5, false}, {6, false}, {UINT64_MAX, false}};
  for (const auto& s : seqs) {
    SCOPED_TRACE(s.seq);
    EXPECT_EQ(manifest_rejects_seq(m, s.seq), s.rejected);
  }
  UpdateManifest low = m;
  low.min_seq = 0;
  low.revoked = {0, 7, 9, 100};
  for (std::uint64_t n : low.revoked) EXPECT_TRUE(manifest_rejects_seq(low, n));
  EXPECT_FALSE(manifest_rejects_seq(low, 8));

  const ManifestArtifact* linux_artifact = find_artifact(m, "linux-x86_64");
  ASSERT_NE(linux_artifact, nullptr);
  EXPECT_EQ(linux_artifact->size, 9'000'000u);
  EXPECT_EQ(find_artifact(m, "linux-x86_6"), nullptr);
  EXPECT_EQ(find_artifact(m, "LINUX-x86_64"), nullptr);
}

TEST(UpdateManifest, ErrorMapping) {
  const struct {
    ContextError in;
    ManifestError out;
  } cases[] = {
      {ContextError::malformed(), ManifestError(MKind::Malformed)},
      {ContextError::not_canonical(), ManifestError(MKind::NotCanonical)},
      {ContextError::invalid_format("x"), ManifestError::invalid("x")},
      {ContextError::bad_signature(), ManifestError(MKind::BadSignature)},
      {ContextError::signer_key_mismatch(), ManifestError(MKind::BadSignature)},
      {ContextError::version(), ManifestError(MKind::Version)},
      {ContextError::expired(), ManifestError::invalid("manifesto inválido")},
      {ContextError::replayed(), ManifestError::invalid("manifesto inválido")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.debug());
    EXPECT_EQ(ManifestError::from(c.in), c.out);
  }
  EXPECT_EQ(ManifestError(MKind::Malformed).display(), "CBOR/COSE malformado");
  EXPECT_EQ(ManifestError(MKind::NotCanonical).display(), "CBOR não determinístico");
  EXPECT_EQ(ManifestError(MKind::BadSignature).display(), "assinatura inválida");
  EXPECT_EQ(ManifestError(MKind::Version).display(), "versão de formato fora do intervalo aceito");
}

}  // namespace
}  // namespace kz::identity
