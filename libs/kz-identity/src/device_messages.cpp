#include "kz/identity/device_messages.hpp"

#include <algorithm>

#include "kz/identity/pairing.hpp"

namespace kz::identity {
namespace {

using Map = CborValue::Map;

IdentityError format_error(std::string_view text) { return IdentityError::invalid_format(text); }

// Device payload readers: their own texts for missing, mistyped and
// mis-sized labels, unlike the token readers.
std::expected<CborValue, IdentityError> take(Map& map, std::uint64_t label) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.is_uint() && it->first.as_uint() == label) {
      CborValue value = std::move(it->second);
      map.erase(it);
      return value;
    }
  }
  return std::unexpected(format_error(kDeviceMissing));
}

std::expected<std::uint64_t, IdentityError> take_uint(Map& map, std::uint64_t label) {
  auto v = take(map, label);
  if (!v) return std::unexpected(v.error());
  if (!v->is_uint()) return std::unexpected(format_error(kDeviceType));
  return v->as_uint();
}

std::expected<std::string, IdentityError> take_str(Map& map, std::uint64_t label) {
  auto v = take(map, label);
  if (!v) return std::unexpected(v.error());
  if (!v->is_text()) return std::unexpected(format_error(kDeviceType));
  return std::move(v->as_text());
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, IdentityError> take_fixed(Map& map, std::uint64_t label) {
  auto v = take(map, label);
  if (!v) return std::unexpected(v.error());
  if (!v->is_bytes()) return std::unexpected(format_error(kDeviceType));
  const auto& b = v->as_bytes();
  if (b.size() != N) return std::unexpected(format_error(kDeviceSize));
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Steps shared by every kind: a map, format version 1, the kind's purpose.
std::expected<Map, IdentityError> open_payload(std::span<const std::uint8_t> payload, std::string_view purpose) {
  auto value = decode_canonical_cbor(payload);
  if (!value) return std::unexpected(IdentityError::from(value.error()));
  if (!value->is_map()) return std::unexpected(format_error(kDeviceNotMap));
  Map map = std::move(value->as_map());
  auto version = take_uint(map, 1);
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return std::unexpected(format_error(kDeviceFmtVer));
  auto got_purpose = take_str(map, 2);
  if (!got_purpose) return std::unexpected(got_purpose.error());
  if (*got_purpose != purpose) return std::unexpected(IdentityError(IdentityError::Kind::WrongPurpose));
  return map;
}

std::expected<void, IdentityError> close_payload(const Map& map) {
  if (!map.empty()) return std::unexpected(format_error(kDeviceUnknown));
  return {};
}

Map common_labels(std::string_view purpose, const Bytes16& challenge_id, const Bytes32& nonce) {
  Map m;
  m.emplace_back(CborValue::uint(1), CborValue::uint(1));
  m.emplace_back(CborValue::uint(2), CborValue::text(purpose));
  m.emplace_back(CborValue::uint(3), CborValue::bytes(std::span<const std::uint8_t>(challenge_id)));
  m.emplace_back(CborValue::uint(4), CborValue::bytes(std::span<const std::uint8_t>(nonce)));
  return m;
}

void put_bytes(Map& m, std::uint64_t label, std::span<const std::uint8_t> bytes) {
  m.emplace_back(CborValue::uint(label), CborValue::bytes(bytes));
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return ct_equal(a, b); }

SignedDeviceMessage sign_payload(Bytes payload, DeviceSigner signer, const SigningKey& key,
                                 std::string_view context) {
  const Bytes aad = build_device_aad(signer, context);
  CoseSignature sig = cose_sign(payload, aad, key);
  return SignedDeviceMessage{std::move(sig.protected_header), std::move(payload), sig.signature};
}

IdentityError kid_mismatch() { return IdentityError(IdentityError::Kind::KidMismatch); }

}  // namespace

std::string_view kind_name(DeviceMessageKind kind) noexcept {
  switch (kind) {
    case DeviceMessageKind::DeviceAuth: return "DeviceAuth";
    case DeviceMessageKind::DevicePairing: return "DevicePairing";
    case DeviceMessageKind::DevicePairingAccept: return "DevicePairingAccept";
    case DeviceMessageKind::DeviceRotation: return "DeviceRotation";
  }
  return "DeviceMessageKind";
}

DeviceSignerInfo device_signer_info(DeviceSigner signer) noexcept {
  switch (signer) {
    case DeviceSigner::DeviceAuth:
      return {kDomainDeviceAuth, kRoleDevice, kPurposeDeviceAuth, DeviceMessageKind::DeviceAuth};
    case DeviceSigner::DevicePairing:
      return {kDomainDevicePairing, kRoleDevice, kPurposeDevicePairing, DeviceMessageKind::DevicePairing};
    case DeviceSigner::DevicePairingAccept:
      return {kDomainDevicePairingAccept, kRoleDevice, kPurposeDevicePairingAccept,
              DeviceMessageKind::DevicePairingAccept};
    case DeviceSigner::RotationCurrentKey:
      return {kDomainDeviceRotation, kRoleCurrentKey, kPurposeDeviceRotation, DeviceMessageKind::DeviceRotation};
    case DeviceSigner::RotationNewKey:
      return {kDomainDeviceRotation, kRoleNewKey, kPurposeDeviceRotation, DeviceMessageKind::DeviceRotation};
  }
  return {kDomainDeviceAuth, kRoleDevice, kPurposeDeviceAuth, DeviceMessageKind::DeviceAuth};
}

Bytes build_device_aad(DeviceSigner signer, std::string_view context) {
  const DeviceSignerInfo info = device_signer_info(signer);
  return canonical_cbor_bytes(CborValue::array(
      {CborValue::text(info.domain_label), CborValue::text(info.role), CborValue::text(context)}));
}

Bytes encode_device_auth_proof(const DeviceAuthProof& proof) {
  Map m = common_labels(kPurposeDeviceAuth, proof.challenge_id, proof.nonce);
  put_bytes(m, 5, proof.kid);
  return canonical_cbor_bytes(CborValue::map(std::move(m)));
}

Bytes encode_pairing_proof(const PairingProof& proof) {
  Map m = common_labels(kPurposeDevicePairing, proof.challenge_id, proof.nonce);
  m.emplace_back(CborValue::uint(5), CborValue::text(proof.pairing_code.view()));
  put_bytes(m, 6, proof.public_key);
  CborValue value = CborValue::map(std::move(m));
  Bytes out = canonical_cbor_bytes(value);
  // The signed payload carries the code by design; the working copy does not linger.
  for (auto& [key, v] : value.as_map()) {
    if (v.is_text()) base::wipe(v.as_text().data(), v.as_text().size());
  }
  return out;
}

Bytes encode_pairing_acceptance(const PairingAcceptance& acceptance) {
  Map m = common_labels(kPurposeDevicePairingAccept, acceptance.challenge_id, acceptance.nonce);
  put_bytes(m, 5, acceptance.kid);
  put_bytes(m, 6, acceptance.device_id);
  put_bytes(m, 7, acceptance.tenant_id);
  return canonical_cbor_bytes(CborValue::map(std::move(m)));
}

Bytes encode_rotation_statement(const RotationStatement& statement) {
  Map m = common_labels(kPurposeDeviceRotation, statement.challenge_id, statement.nonce);
  put_bytes(m, 5, statement.device_id);
  put_bytes(m, 6, statement.current_kid);
  put_bytes(m, 7, statement.new_public_key);
  m.emplace_back(CborValue::uint(8), CborValue::uint(statement.key_seq));
  return canonical_cbor_bytes(CborValue::map(std::move(m)));
}

std::expected<DeviceAuthProof, IdentityError> decode_device_auth_proof(std::span<const std::uint8_t> payload) {
  auto map = open_payload(payload, kPurposeDeviceAuth);
  if (!map) return std::unexpected(map.error());
  DeviceAuthProof p;
  auto id = take_fixed<16>(*map, 3);
  if (!id) return std::unexpected(id.error());
  auto nonce = take_fixed<32>(*map, 4);
  if (!nonce) return std::unexpected(nonce.error());
  auto kid = take_fixed<32>(*map, 5);
  if (!kid) return std::unexpected(kid.error());
  if (auto closed = close_payload(*map); !closed) return std::unexpected(closed.error());
  p.challenge_id = *id;
  p.nonce = *nonce;
  p.kid = *kid;
  return p;
}

std::expected<PairingProof, IdentityError> decode_pairing_proof(std::span<const std::uint8_t> payload) {
  auto map = open_payload(payload, kPurposeDevicePairing);
  if (!map) return std::unexpected(map.error());
  auto id = take_fixed<16>(*map, 3);
  if (!id) return std::unexpected(id.error());
  auto nonce = take_fixed<32>(*map, 4);
  if (!nonce) return std::unexpected(nonce.error());
  auto code_value = take(*map, 5);
  if (!code_value) return std::unexpected(code_value.error());
  if (!code_value->is_text()) return std::unexpected(format_error(kDeviceType));
  // The code is a secret: move it into wiped memory and clear the CBOR copy.
  base::SecretString code(code_value->as_text());
  base::wipe(code_value->as_text().data(), code_value->as_text().size());
  if (!parse_pairing_code(code.view())) return std::unexpected(IdentityError(IdentityError::Kind::InvalidCode));
  auto pk = take_fixed<32>(*map, 6);
  if (!pk) return std::unexpected(pk.error());
  if (auto closed = close_payload(*map); !closed) return std::unexpected(closed.error());
  PairingProof p;
  p.challenge_id = *id;
  p.nonce = *nonce;
  p.pairing_code = std::move(code);
  p.public_key = *pk;
  return p;
}

std::expected<PairingAcceptance, IdentityError> decode_pairing_acceptance(
    std::span<const std::uint8_t> payload) {
  auto map = open_payload(payload, kPurposeDevicePairingAccept);
  if (!map) return std::unexpected(map.error());
  auto id = take_fixed<16>(*map, 3);
  if (!id) return std::unexpected(id.error());
  auto nonce = take_fixed<32>(*map, 4);
  if (!nonce) return std::unexpected(nonce.error());
  auto kid = take_fixed<32>(*map, 5);
  if (!kid) return std::unexpected(kid.error());
  auto device = take_fixed<16>(*map, 6);
  if (!device) return std::unexpected(device.error());
  auto tenant = take_fixed<16>(*map, 7);
  if (!tenant) return std::unexpected(tenant.error());
  if (auto closed = close_payload(*map); !closed) return std::unexpected(closed.error());
  return PairingAcceptance{*id, *nonce, *kid, *device, *tenant};
}

std::expected<RotationStatement, IdentityError> decode_rotation_statement(
    std::span<const std::uint8_t> payload) {
  auto map = open_payload(payload, kPurposeDeviceRotation);
  if (!map) return std::unexpected(map.error());
  auto id = take_fixed<16>(*map, 3);
  if (!id) return std::unexpected(id.error());
  auto nonce = take_fixed<32>(*map, 4);
  if (!nonce) return std::unexpected(nonce.error());
  auto device = take_fixed<16>(*map, 5);
  if (!device) return std::unexpected(device.error());
  auto current = take_fixed<32>(*map, 6);
  if (!current) return std::unexpected(current.error());
  auto next = take_fixed<32>(*map, 7);
  if (!next) return std::unexpected(next.error());
  auto seq = take_uint(*map, 8);
  if (!seq) return std::unexpected(seq.error());
  if (auto closed = close_payload(*map); !closed) return std::unexpected(closed.error());
  return RotationStatement{*id, *nonce, *device, *current, *next, *seq};
}

std::expected<SignedDeviceMessage, IdentityError> sign_device_auth_proof(const DeviceAuthProof& proof,
                                                                         const SigningKey& key,
                                                                         std::string_view context) {
  if (!same(key_fingerprint(key.public_key()), proof.kid)) return std::unexpected(kid_mismatch());
  return sign_payload(encode_device_auth_proof(proof), DeviceSigner::DeviceAuth, key, context);
}

std::expected<SignedDeviceMessage, IdentityError> sign_pairing_proof(const PairingProof& proof,
                                                                     const SigningKey& key,
                                                                     std::string_view context) {
  if (!same(key.public_key(), proof.public_key)) return std::unexpected(kid_mismatch());
  return sign_payload(encode_pairing_proof(proof), DeviceSigner::DevicePairing, key, context);
}

std::expected<SignedDeviceMessage, IdentityError> sign_pairing_acceptance(const PairingAcceptance& acceptance,
                                                                          const SigningKey& key,
                                                                          std::string_view context) {
  if (!same(key_fingerprint(key.public_key()), acceptance.kid)) return std::unexpected(kid_mismatch());
  return sign_payload(encode_pairing_acceptance(acceptance), DeviceSigner::DevicePairingAccept, key, context);
}

std::expected<SignedDeviceMessage, IdentityError> sign_rotation_by_current_key(
    const RotationStatement& statement, const SigningKey& current_key, std::string_view context) {
  if (!same(key_fingerprint(current_key.public_key()), statement.current_kid)) {
    return std::unexpected(kid_mismatch());
  }
  return sign_payload(encode_rotation_statement(statement), DeviceSigner::RotationCurrentKey, current_key,
                      context);
}

std::expected<SignedDeviceMessage, IdentityError> sign_rotation_by_new_key(const RotationStatement& statement,
                                                                           const SigningKey& new_key,
                                                                           std::string_view context) {
  if (!same(new_key.public_key(), statement.new_public_key)) return std::unexpected(kid_mismatch());
  return sign_payload(encode_rotation_statement(statement), DeviceSigner::RotationNewKey, new_key, context);
}

std::expected<void, IdentityError> verify_device_message(const CoseSign1& message, DeviceSigner signer,
                                                         std::string_view context,
                                                         std::span<const std::uint8_t, 32> public_key) {
  if (!is_valid_public_key(public_key)) return std::unexpected(IdentityError(IdentityError::Kind::WeakKey));
  const Bytes aad = build_device_aad(signer, context);
  auto verified = cose_verify(message, aad, public_key);
  if (!verified) return std::unexpected(IdentityError::from(verified.error()));
  return {};
}

std::expected<CoseSign1, IdentityError> decode_device_envelope(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_cose_sign1(bytes);
  if (!decoded) return std::unexpected(IdentityError::from(decoded.error()));
  return std::move(*decoded);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::string>> pairing_hex_groups(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<std::string> groups;
  groups.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::string g(4, '0');
    g[0] = kDigits[bytes[i] >> 4];
    g[1] = kDigits[bytes[i] & 0x0F];
    g[2] = kDigits[bytes[i + 1] >> 4];
    g[3] = kDigits[bytes[i + 1] & 0x0F];
    groups.push_back(std::move(g));
  }
  return groups;
}

std::string debug_string(const DeviceAuthProof& proof) {
  return fmt::format("DeviceAuthProof {{ kid: {} }}", hex_lower(proof.kid));
}

std::string debug_string(const PairingProof& proof) {
  return fmt::format("PairingProof {{ kid: {} }}", hex_lower(proof.kid()));
}

std::string debug_string(const PairingAcceptance& acceptance) {
  return fmt::format("PairingAcceptance {{ kid: {}, device_id: {}, tenant_id: {} }}", hex_lower(acceptance.kid),
                     hex_lower(acceptance.device_id), hex_lower(acceptance.tenant_id));
}

std::string debug_string(const RotationStatement& statement) {
  return fmt::format("RotationStatement {{ device_id: {}, current_kid: {}, new_kid: {}, key_seq: {} }}",
                     hex_lower(statement.device_id), hex_lower(statement.current_kid),
                     hex_lower(statement.new_kid()), statement.key_seq);
}

std::string debug_string(const SignedDeviceMessage& message) {
  const std::string kid = message.protected_header.size() == kProtectedHeaderSize
                              ? hex_lower(message.kid())
                              : std::string("?");
  return fmt::format("SignedDeviceMessage {{ kid: {}, payload_len: {} }}", kid, message.payload.size());
}

}  // namespace kz::identity
