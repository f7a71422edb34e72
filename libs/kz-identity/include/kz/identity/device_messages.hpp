// Signed device statements: a device's answer to an authentication challenge,
// a self-signed pairing proof, the acceptance of a pairing and a key-rotation
// statement signed by both the current and the new key. Each is a COSE_Sign1
// over a deterministic-CBOR map; the external additional data is
// [domain label, signer role, context text].
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kz/base/secret.hpp"
#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

// Which device message an event or a check speaks of.
enum class DeviceMessageKind : std::uint8_t {
  DeviceAuth = 0,
  DevicePairing = 1,
  DevicePairingAccept = 2,
  DeviceRotation = 3,
};
std::string_view kind_name(DeviceMessageKind kind) noexcept;

// Who signs: the four kinds, rotation once per key.
enum class DeviceSigner : std::uint8_t {
  DeviceAuth = 0,
  DevicePairing = 1,
  DevicePairingAccept = 2,
  RotationCurrentKey = 3,
  RotationNewKey = 4,
};

inline constexpr std::string_view kDomainDeviceAuth = "kovra-zolt/device-auth/v1";
inline constexpr std::string_view kDomainDevicePairing = "kovra-zolt/device-pairing/v1";
inline constexpr std::string_view kDomainDevicePairingAccept = "kovra-zolt/device-pairing-accept/v1";
inline constexpr std::string_view kDomainDeviceRotation = "kovra-zolt/device-rotation/v1";

inline constexpr std::string_view kRoleDevice = "device";
inline constexpr std::string_view kRoleCurrentKey = "current-key";
inline constexpr std::string_view kRoleNewKey = "new-key";

inline constexpr std::string_view kPurposeDeviceAuth = "device-auth";
inline constexpr std::string_view kPurposeDevicePairing = "device-pairing";
inline constexpr std::string_view kPurposeDevicePairingAccept = "device-pairing-accept";
inline constexpr std::string_view kPurposeDeviceRotation = "device-rotation";

// Reader texts of the device payloads.
inline constexpr std::string_view kDeviceFmtVer = "fmt_ver não suportado";
inline constexpr std::string_view kDeviceNotMap = "payload não é mapa";
inline constexpr std::string_view kDeviceMissing = "rótulo ausente";
inline constexpr std::string_view kDeviceUnknown = "rótulo desconhecido";
inline constexpr std::string_view kDeviceType = "tipo inesperado";
inline constexpr std::string_view kDeviceSize = "tamanho inesperado";

struct DeviceSignerInfo {
  std::string_view domain_label;
  std::string_view role;
  std::string_view purpose;
  DeviceMessageKind kind;
};
DeviceSignerInfo device_signer_info(DeviceSigner signer) noexcept;

// [domain label, signer role, context] in deterministic CBOR.
Bytes build_device_aad(DeviceSigner signer, std::string_view context);

struct DeviceAuthProof {
  Bytes16 challenge_id{};
  Bytes32 nonce{};
  Kid kid{};  // SHA-256 of the answering key
};

struct PairingProof {
  Bytes16 challenge_id{};
  Bytes32 nonce{};
  base::SecretString pairing_code;  // in normal form
  PublicKey public_key{};
  Kid kid() const { return key_fingerprint(public_key); }
};

struct PairingAcceptance {
  Bytes16 challenge_id{};
  Bytes32 nonce{};
  Kid kid{};
  Bytes16 device_id{};
  Bytes16 tenant_id{};
};

struct RotationStatement {
  Bytes16 challenge_id{};
  Bytes32 nonce{};
  Bytes16 device_id{};
  Kid current_kid{};
  PublicKey new_public_key{};
  std::uint64_t key_seq = 0;
  Kid new_kid() const { return key_fingerprint(new_public_key); }
};

// The three parts of a signed device message as they travel.
struct SignedDeviceMessage {
  Bytes protected_header;
  Bytes payload;
  Signature signature{};

  Kid kid() const { return kid_from_protected(protected_header); }
  Bytes to_bytes() const { return encode_cose_sign1(protected_header, payload, signature); }
  CoseSign1 to_cose() const { return CoseSign1{protected_header, payload, signature}; }
};

// Payload encoders (deterministic CBOR, labels in numeric order).
Bytes encode_device_auth_proof(const DeviceAuthProof& proof);
Bytes encode_pairing_proof(const PairingProof& proof);
Bytes encode_pairing_acceptance(const PairingAcceptance& acceptance);
Bytes encode_rotation_statement(const RotationStatement& statement);

// Payload decoders.
[[nodiscard]]
std::expected<DeviceAuthProof, IdentityError> decode_device_auth_proof(std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<PairingProof, IdentityError> decode_pairing_proof(std::span<const std::uint8_t> payload);
[[nodiscard]]
std::expected<PairingAcceptance, IdentityError> decode_pairing_acceptance(std::span<const std::uint8_t> payload);
[[nodiscard]]
std::expected<RotationStatement, IdentityError> decode_rotation_statement(std::span<const std::uint8_t> payload);

// Signers: the key must belong to the record (KidMismatch, nothing signed).
[[nodiscard]] std::expected<SignedDeviceMessage, IdentityError> sign_device_auth_proof(const DeviceAuthProof& proof,
                                                                         const SigningKey& key,
                                                                         std::string_view context);
[[nodiscard]] std::expected<SignedDeviceMessage, IdentityError> sign_pairing_proof(const PairingProof& proof,
                                                                     const SigningKey& key,
                                                                     std::string_view context);
[[nodiscard]]
std::expected<SignedDeviceMessage, IdentityError> sign_pairing_acceptance(const PairingAcceptance& acceptance,
                                                                          const SigningKey& key,
                                                                          std::string_view context);
[[nodiscard]] std::expected<SignedDeviceMessage, IdentityError> sign_rotation_by_current_key(
    const RotationStatement& statement, const SigningKey& current_key, std::string_view context);
[[nodiscard]]
std::expected<SignedDeviceMessage, IdentityError> sign_rotation_by_new_key(const RotationStatement& statement,
                                                                           const SigningKey& new_key,
                                                                           std::string_view context);

// WeakKey for a key that is not a usable Ed25519 point; then the envelope's
// signature and header check with the signer's external additional data.
[[nodiscard]] std::expected<void, IdentityError> verify_device_message(const CoseSign1& message, DeviceSigner signer,
                                                         std::string_view context,
                                                         std::span<const std::uint8_t, 32> public_key);
[[nodiscard]] inline std::expected<void, IdentityError> verify_device_message(const SignedDeviceMessage& message,
                                                                DeviceSigner signer, std::string_view context,
                                                                std::span<const std::uint8_t, 32> public_key) {
  return verify_device_message(message.to_cose(), signer, context, public_key);
}

// Envelope decoding reported as an IdentityError.
[[nodiscard]] std::expected<CoseSign1, IdentityError> decode_device_envelope(std::span<const std::uint8_t> bytes);

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Groups of four uppercase hex digits, one per two bytes; none for an odd length.
std::optional<std::vector<std::string>> pairing_hex_groups(std::span<const std::uint8_t> bytes);

// Debug forms: only identifiers, never nonces or codes.
std::string debug_string(const DeviceAuthProof& proof);
std::string debug_string(const PairingProof& proof);
std::string debug_string(const PairingAcceptance& acceptance);
std::string debug_string(const RotationStatement& statement);
std::string debug_string(const SignedDeviceMessage& message);

}  // namespace kz::identity
