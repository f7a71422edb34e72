// Signed update manifest: a release key's statement naming a product, its
// version and sequence number, the lowest sequence still accepted, the
// channel and rollout, a validity window, withdrawn sequence numbers and the
// downloadable artifacts with their SHA-256 digests and sizes.
//
// This module only writes and verifies manifests; nothing here downloads or
// runs anything. An updater built on it must still, before installing:
//   - check each downloaded artifact's size and SHA-256 against the entry it
//     came from, and refuse any mismatch;
//   - bind the manifest to the installed product (`product` equal to its own
//     name, `find_artifact` with its own target);
//   - refuse rollback: `seq` above the installed sequence number, and
//     `manifest_rejects_seq` false for the installed sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

inline constexpr std::string_view kDomainUpdateManifest = "kovra-zolt/update-manifest/v1";
inline constexpr std::string_view kRoleRelease = "release";

inline constexpr std::uint64_t kManifestMaxValidity = 7'776'000;  // 90 days
inline constexpr std::uint64_t kManifestClockSkew = 300;
inline constexpr std::size_t kManifestMaxRevoked = 256;
inline constexpr std::size_t kManifestMaxArtifacts = 8;
inline constexpr std::uint64_t kManifestMaxArtifactSize = 536'870'912;  // 512 MiB

class ManifestError {
 public:
  enum class Kind : std::uint8_t {
    Malformed = 0,
    NotCanonical = 1,
    Invalid = 2,  // carries a static text
    BadSignature = 3,
    UnpinnedKey = 4,
    Expired = 5,
    Version = 6,
  };

  constexpr explicit ManifestError(Kind kind, std::string_view text = {}) noexcept : kind_(kind), text_(text) {}
  static constexpr ManifestError invalid(std::string_view text) noexcept { return ManifestError(Kind::Invalid, text); }
  // The envelope and CBOR errors as the manifest reports them.
  static ManifestError from(const ContextError& e) noexcept;

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view text() const noexcept { return text_; }
  std::string display() const;

  friend constexpr bool operator==(const ManifestError& a, const ManifestError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string_view text_;
};

enum class ManifestChannel : std::uint8_t { Stable = 0, Beta = 1 };

struct ManifestArtifact {
  std::string target;     // 1
  std::string url;        // 2
  Bytes32 sha256{};       // 3
  std::uint64_t size = 0; // 4

  friend bool operator==(const ManifestArtifact&, const ManifestArtifact&) = default;
};

struct UpdateManifest {
  std::string product;                      // 2
  std::string version;                      // 5
  std::vector<std::uint64_t> revoked;       // 9
  std::vector<ManifestArtifact> artifacts;  // 11
  std::uint64_t seq = 0;                    // 4
  std::uint64_t issued_at = 0;              // 6
  std::uint64_t not_after = 0;              // 7
  std::uint64_t min_seq = 0;                // 8
  ManifestChannel channel = ManifestChannel::Stable;  // 3
  std::uint8_t rollout = 0;                 // 10, percent

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// The content rules, first failure wins.
[[nodiscard]] std::expected<void, ManifestError> check_manifest_rules(const UpdateManifest& manifest);

[[nodiscard]] std::expected<Bytes, ManifestError> encode_update_manifest(const UpdateManifest& manifest,
                                                           const SigningKey& release_key);

// `release_keys` is the fixed set the caller trusts; the kid picks the key.
[[nodiscard]] std::expected<UpdateManifest, ManifestError> verify_update_manifest(std::span<const std::uint8_t> bytes,
                                                                    std::span<const PublicKey> release_keys,
                                                                    std::uint64_t now);

// True when `seq` is below min_seq or withdrawn.
bool manifest_rejects_seq(const UpdateManifest& manifest, std::uint64_t seq);

// The first artifact whose target is exactly `target`.
const ManifestArtifact* find_artifact(const UpdateManifest& manifest, std::string_view target);

}  // namespace kz::identity
