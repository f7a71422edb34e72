// The one envelope of every signed statement: COSE_Sign1 (tag 18) with
// EdDSA over Ed25519, protected header exactly {1: -8, 4: kid}, empty
// unprotected header, deterministic CBOR throughout.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kz/base/secret.hpp"
#include "kz/identity/cbor.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

using PublicKey = Bytes32;  // compressed Ed25519 point
using Kid = Bytes32;        // SHA-256 of the public key
using Signature = Bytes64;

inline constexpr std::size_t kProtectedHeaderSize = 38;
// {1: -8, 4: bstr(32)} up to the kid.
inline constexpr std::array<std::uint8_t, 6> kProtectedHeaderPrefix = {0xA2, 0x01, 0x27, 0x04, 0x58, 0x20};
inline constexpr std::uint8_t kCoseSign1Tag = 0xD2;
inline constexpr std::string_view kUnexpectedHeader = "cabeçalho COSE inesperado";

Bytes32 sha256(std::span<const std::uint8_t> data);

// An Ed25519 key pair: the 32-byte seed and its public key. The secret half
// lives in a wiping holder; copies are explicit (clone).
class SigningKey {
 public:
  // From 32 bytes of the system random source.
  static SigningKey generate();
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey clone() const;

  const PublicKey& public_key() const noexcept { return public_key_; }
  // RFC 8032 deterministic signature.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  kz::base::Secret secret_;  // seed || public key, the form the signer takes
  PublicKey public_key_{};
};

// True when the 32 bytes are a canonical point of the prime-order subgroup
// (not of small order).
bool is_valid_public_key(std::span<const std::uint8_t, 32> key) noexcept;

// Strict Ed25519 verification: refuses small-order keys and commitments and a
// non-canonical S besides the RFC 8032 equation.
bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key) noexcept;

struct CoseSign1 {
  Bytes protected_header;  // always 38 bytes after decoding
  Bytes payload;
  Signature signature{};

  friend bool operator==(const CoseSign1&, const CoseSign1&) = default;
};

Kid key_fingerprint(std::span<const std::uint8_t, 32> public_key);
Bytes build_protected_header(std::span<const std::uint8_t, 32> public_key);
inline Bytes build_protected_header(const SigningKey& key) { return build_protected_header(key.public_key()); }
// Bytes 6..37 of a decoded (38-byte) protected header.
Kid kid_from_protected(std::span<const std::uint8_t> protected_header);

// ["Signature1", protected, external_aad, payload] in deterministic form.
Bytes build_sig_structure(std::span<const std::uint8_t> protected_header,
                          std::span<const std::uint8_t> external_aad,
                          std::span<const std::uint8_t> payload);

struct CoseSignature {
  Bytes protected_header;
  Signature signature{};
};
CoseSignature cose_sign(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> external_aad,
                        const SigningKey& key);

Bytes encode_cose_sign1(std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t, 64> signature);
inline Bytes encode_cose_sign1(const CoseSign1& object) {
  return encode_cose_sign1(object.protected_header, object.payload, object.signature);
}

// Structure only, no signature check.
[[nodiscard]] std::expected<CoseSign1, ContextError> decode_cose_sign1(std::span<const std::uint8_t> bytes);

// Kid of an object that decodes with decode_cose_sign1; nothing is checked.
std::optional<Kid> peek_kid(std::span<const std::uint8_t> bytes);

// Signature first (BadSignature), then the header must be the one this key
// produces (SignerKeyMismatch). Checks no time and nothing of the payload.
[[nodiscard]] std::expected<void, ContextError> cose_verify(std::span<const std::uint8_t> protected_header,
                                              std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t, 64> signature,
                                              std::span<const std::uint8_t> external_aad,
                                              std::span<const std::uint8_t, 32> verifying_key);
[[nodiscard]] inline std::expected<void, ContextError> cose_verify(const CoseSign1& object,
                                                     std::span<const std::uint8_t> external_aad,
                                                     std::span<const std::uint8_t, 32> verifying_key) {
  return cose_verify(object.protected_header, object.payload, object.signature, external_aad, verifying_key);
}

// Signer's whole path: external_aad, cose_sign, encode_cose_sign1.
Bytes sign_cose_sign1(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> external_aad,
                      const SigningKey& key);

}  // namespace kz::identity
