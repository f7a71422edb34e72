#include "kz/identity/update_manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kz/base/try.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {
namespace {

using Map = CborValue::Map;

constexpr std::string_view kProductInvalid = "product inválido";
constexpr std::string_view kVersionInvalid = "version inválida";
constexpr std::string_view kSeqZero = "seq tem de ser ≥ 1";
constexpr std::string_view kMinSeqAbove = "min_seq acima de seq";
constexpr std::string_view kRevokedInvalid = "revoked fora de ordem, repetido ou com o próprio seq";
constexpr std::string_view kRolloutInvalid = "rollout acima de 100";
constexpr std::string_view kValidityInvalid = "validade do manifesto fora do limite";
constexpr std::string_view kArtifactCount = "quantidade de artefatos fora do limite";
constexpr std::string_view kArtifactTargetUrl = "artefato com target ou url inválidos";
constexpr std::string_view kArtifactSize = "tamanho de artefato fora do limite";
constexpr std::string_view kArtifactRepeated = "target repetido";
constexpr std::string_view kChannelUnknown = "canal desconhecido";
constexpr std::string_view kManifestUnknownFields = "campos desconhecidos no manifesto";
constexpr std::string_view kArtifactUnknownFields = "campos desconhecidos no artefato";

constexpr bool lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool upper(char c) { return c >= 'A' && c <= 'Z'; }

bool valid_product(std::string_view p) {
  if (p.empty() || p.size() > 32 || !lower(p[0])) return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
}

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return lower(c) || upper(c) || digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_target(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return lower(c) || digit(c) || c == '_' || c == '-'; });
}

bool valid_url(std::string_view u) {
  if (u.size() < 9 || u.size() > 2048 || !u.starts_with("https://")) return false;
  return std::all_of(u.begin(), u.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

std::string_view channel_text(ManifestChannel c) { return c == ManifestChannel::Beta ? "beta" : "stable"; }

Bytes manifest_aad() { return build_external_aad(kDomainUpdateManifest, kRoleRelease); }

template <typename T>
std::expected<T, ManifestError> mapped(std::expected<T, ContextError> r) {
  if (!r) return std::unexpected(ManifestError::from(r.error()));
  return std::move(*r);
}

std::expected<ManifestArtifact, ManifestError> read_artifact(CborValue& value) {
  if (!value.is_map()) return std::unexpected(ManifestError(ManifestError::Kind::Malformed));
  Map& m = value.as_map();
  ManifestArtifact a;
  KZ_TRY_ASSIGN(a.target, mapped(take_text(m, 1)));
  KZ_TRY_ASSIGN(a.url, mapped(take_text(m, 2)));
  KZ_TRY_ASSIGN(a.sha256, mapped(take_bytes32(m, 3)));
  KZ_TRY_ASSIGN(a.size, mapped(take_unsigned(m, 4)));
  if (!m.empty()) return std::unexpected(ManifestError::invalid(kArtifactUnknownFields));
  return a;
}

std::expected<UpdateManifest, ManifestError> read_payload(std::span<const std::uint8_t> payload) {
  auto decoded = decode_canonical_cbor(payload);
  if (!decoded) return std::unexpected(ManifestError::from(decoded.error()));
  if (!decoded->is_map()) return std::unexpected(ManifestError(ManifestError::Kind::Malformed));
  Map& m = decoded->as_map();
  if (auto v = take_format_version(m); !v) return std::unexpected(ManifestError::from(v.error()));

  UpdateManifest out;
  KZ_TRY_ASSIGN(out.product, mapped(take_text(m, 2)));
  std::string channel;
  KZ_TRY_ASSIGN(channel, mapped(take_text(m, 3)));
  if (channel == "stable") {
    out.channel = ManifestChannel::Stable;
  } else if (channel == "beta") {
    out.channel = ManifestChannel::Beta;
  } else {
    return std::unexpected(ManifestError::invalid(kChannelUnknown));
  }
  KZ_TRY_ASSIGN(out.seq, mapped(take_unsigned(m, 4)));
  KZ_TRY_ASSIGN(out.version, mapped(take_text(m, 5)));
  KZ_TRY_ASSIGN(out.issued_at, mapped(take_unsigned(m, 6)));
  KZ_TRY_ASSIGN(out.not_after, mapped(take_unsigned(m, 7)));
  KZ_TRY_ASSIGN(out.min_seq, mapped(take_unsigned(m, 8)));
  CborValue revoked;
  KZ_TRY_ASSIGN(revoked, mapped(take_value(m, 9)));
  if (!revoked.is_array()) return std::unexpected(ManifestError(ManifestError::Kind::Malformed));
  for (const CborValue& n : revoked.as_array()) {
    if (!n.is_uint()) return std::unexpected(ManifestError(ManifestError::Kind::Malformed));
    out.revoked.push_back(n.as_uint());
  }
  std::uint64_t rollout = 0;
  KZ_TRY_ASSIGN(rollout, mapped(take_unsigned(m, 10)));
  if (rollout >= 256) return std::unexpected(ManifestError::invalid(kRolloutInvalid));
  out.rollout = static_cast<std::uint8_t>(rollout);
  CborValue artifacts;
  KZ_TRY_ASSIGN(artifacts, mapped(take_value(m, 11)));
  if (!artifacts.is_array()) return std::unexpected(ManifestError(ManifestError::Kind::Malformed));
  if (!m.empty()) return std::unexpected(ManifestError::invalid(kManifestUnknownFields));
  for (CborValue& item : artifacts.as_array()) {
    auto a = read_artifact(item);
    if (!a) return std::unexpected(a.error());
    out.artifacts.push_back(std::move(*a));
  }
  return out;
}


}  // namespace

ManifestError ManifestError::from(const ContextError& e) noexcept {
  switch (e.kind()) {
    case ContextError::Kind::Malformed: return ManifestError(Kind::Malformed);
    case ContextError::Kind::NotCanonical: return ManifestError(Kind::NotCanonical);
    case ContextError::Kind::InvalidFormat: return invalid(e.text());
    case ContextError::Kind::BadSignature:
    case ContextError::Kind::SignerKeyMismatch: return ManifestError(Kind::BadSignature);
    case ContextError::Kind::Version: return ManifestError(Kind::Version);
    default: return invalid("manifesto inválido");
  }
}

std::string ManifestError::display() const {
  switch (kind_) {
    case Kind::Malformed: return "CBOR/COSE malformado";
    case Kind::NotCanonical: return "CBOR não determinístico";
    case Kind::Invalid: return fmt::format("manifesto inválido: {}", text_);
    case Kind::BadSignature: return "assinatura inválida";
    case Kind::UnpinnedKey: return "chave de release desconhecida (kid fora do conjunto fixado)";
    case Kind::Expired: return "manifesto vencido ou fora da janela";
    case Kind::Version: return "versão de formato fora do intervalo aceito";
  }
  return "manifesto inválido";
}

std::expected<void, ManifestError> check_manifest_rules(const UpdateManifest& m) {
  auto fail = [](std::string_view text) { return std::unexpected(ManifestError::invalid(text)); };
  if (!valid_product(m.product)) return fail(kProductInvalid);
  if (!valid_version(m.version)) return fail(kVersionInvalid);
  if (m.seq < 1) return fail(kSeqZero);
  if (m.min_seq > m.seq) return fail(kMinSeqAbove);
  if (m.revoked.size() > kManifestMaxRevoked ||
      std::adjacent_find(m.revoked.begin(), m.revoked.end(), std::greater_equal<>()) != m.revoked.end() ||
      std::find(m.revoked.begin(), m.revoked.end(), m.seq) != m.revoked.end()) {
    return fail(kRevokedInvalid);
  }
  if (m.rollout > 100) return fail(kRolloutInvalid);
  if (m.issued_at >= m.not_after || m.not_after - m.issued_at > kManifestMaxValidity) return fail(kValidityInvalid);
  if (m.artifacts.empty() || m.artifacts.size() > kManifestMaxArtifacts) return fail(kArtifactCount);
  for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
    const ManifestArtifact& a = m.artifacts[i];
    if (!valid_target(a.target) || !valid_url(a.url)) return fail(kArtifactTargetUrl);
    if (a.size < 1 || a.size > kManifestMaxArtifactSize) return fail(kArtifactSize);
    for (std::size_t j = 0; j < i; ++j) {
      if (m.artifacts[j].target == a.target) return fail(kArtifactRepeated);
    }
  }
  return {};
}

std::expected<Bytes, ManifestError> encode_update_manifest(const UpdateManifest& m, const SigningKey& release_key) {
  if (auto ok = check_manifest_rules(m); !ok) return std::unexpected(ok.error());
  CborValue::Array revoked;
  for (const std::uint64_t n : m.revoked) revoked.push_back(CborValue::uint(n));
  CborValue::Array artifacts;
  for (const ManifestArtifact& a : m.artifacts) {
    artifacts.push_back(CborValue::map({
        {CborValue::uint(1), CborValue::text(a.target)},
        {CborValue::uint(2), CborValue::text(a.url)},
        {CborValue::uint(3), CborValue::bytes(std::span<const std::uint8_t>(a.sha256))},
        {CborValue::uint(4), CborValue::uint(a.size)},
    }));
  }
  const CborValue payload = CborValue::map({
      {CborValue::uint(1), CborValue::uint(1)},
      {CborValue::uint(2), CborValue::text(m.product)},
      {CborValue::uint(3), CborValue::text(channel_text(m.channel))},
      {CborValue::uint(4), CborValue::uint(m.seq)},
      {CborValue::uint(5), CborValue::text(m.version)},
      {CborValue::uint(6), CborValue::uint(m.issued_at)},
      {CborValue::uint(7), CborValue::uint(m.not_after)},
      {CborValue::uint(8), CborValue::uint(m.min_seq)},
      {CborValue::uint(9), CborValue::array(std::move(revoked))},
      {CborValue::uint(10), CborValue::uint(m.rollout)},
      {CborValue::uint(11), CborValue::array(std::move(artifacts))},
  });
  return sign_cose_sign1(canonical_cbor_bytes(payload), manifest_aad(), release_key);
}

std::expected<UpdateManifest, ManifestError> verify_update_manifest(std::span<const std::uint8_t> bytes,
                                                                    std::span<const PublicKey> release_keys,
                                                                    std::uint64_t now) {
  auto cose = decode_cose_sign1(bytes);
  if (!cose) return std::unexpected(ManifestError::from(cose.error()));
  const Kid kid = kid_from_protected(cose->protected_header);
  const PublicKey* key = nullptr;
  for (const PublicKey& candidate : release_keys) {
    if (key_fingerprint(candidate) == kid) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) return std::unexpected(ManifestError(ManifestError::Kind::UnpinnedKey));
  if (auto ok = cose_verify(*cose, manifest_aad(), *key); !ok) {
    return std::unexpected(ManifestError::from(ok.error()));
  }
  auto manifest = read_payload(cose->payload);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = check_manifest_rules(*manifest); !ok) return std::unexpected(ok.error());
  if (now >= manifest->not_after || manifest->issued_at > add_saturating(now, kManifestClockSkew)) {
    return std::unexpected(ManifestError(ManifestError::Kind::Expired));
  }
  return manifest;
}

bool manifest_rejects_seq(const UpdateManifest& manifest, std::uint64_t seq) {
  return seq < manifest.min_seq || std::binary_search(manifest.revoked.begin(), manifest.revoked.end(), seq);
}

const ManifestArtifact* find_artifact(const UpdateManifest& manifest, std::string_view target) {
  for (const ManifestArtifact& a : manifest.artifacts) {
    if (a.target == target) return &a;
  }
  return nullptr;
}

}  // namespace kz::identity
