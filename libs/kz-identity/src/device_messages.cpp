#include "kz/identity/device_messages.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kz/base/sodium.hpp"
#include "kz/identity/pairing.hpp"

namespace kz::identity {
namespace {

using Map = CborValue::Map;

IdentityError format_error(std::string_view text) { return IdentityError::invalid_format(text); }

// Reads a device payload as the list of its fields, with the device texts for
// missing, mistyped and mis-sized labels. The first failure is kept and every
// later read is a no-op giving an empty value, so a decoder names its fields in
// label order and finish() reports once. Entries are read in place and never
// moved, so a text read as a secret leaves no copy behind in the map.
class PayloadReader {
 public:
  // Steps shared by every kind: a map, format version 1, the kind's purpose.
  PayloadReader(std::span<const std::uint8_t> payload, std::string_view purpose) {
    auto value = decode_canonical_cbor(payload);
    if (!value) {
      error_ = IdentityError::from(value.error());
      return;
    }
    if (!value->is_map()) {
      error_ = format_error(kDeviceNotMap);
      return;
    }
    map_ = std::move(value->as_map());
    read_.assign(map_.size(), false);
    check(uint(1) == 1, format_error(kDeviceFmtVer));
    check(text(2) == purpose, IdentityError(IdentityError::Kind::WrongPurpose));
  }
  // A read cut short by an earlier failure may leave a secret text behind.
  ~PayloadReader() {
    for (auto& [key, value] : map_) {
      if (value.is_text()) base::wipe(value.as_text().data(), value.as_text().size());
    }
  }
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  std::uint64_t uint(std::uint64_t label) {
    const CborValue* v = field(label, &CborValue::is_uint);
    return v ? v->as_uint() : 0;
  }

  std::string_view text(std::uint64_t label) {
    const CborValue* v = field(label, &CborValue::is_text);
    return v ? std::string_view(v->as_text()) : std::string_view();
  }

  // The text moves into wiped memory and the CBOR copy is cleared.
  base::SecretString secret_text(std::uint64_t label) {
    CborValue* v = field(label, &CborValue::is_text);
    if (!v) return {};
    std::string& text = v->as_text();
    base::SecretString secret(text);
    base::wipe(text.data(), text.size());
    return secret;
  }

  template <std::size_t N>
  std::array<std::uint8_t, N> fixed(std::uint64_t label) {
    std::array<std::uint8_t, N> out{};
    const CborValue* v = field(label, &CborValue::is_bytes);
    if (!v) return out;
    const auto& b = v->as_bytes();
    if (b.size() != N) {
      fail(format_error(kDeviceSize));
      return out;
    }
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

  // A condition on what was read so far; `error` when it does not hold.
  void check(bool holds, IdentityError error) {
    if (!holds) fail(std::move(error));
  }

  // The record, unless a read failed or a label was left unread.
  template <typename Record>
  std::expected<Record, IdentityError> finish(Record record) {
    check(std::find(read_.begin(), read_.end(), false) == read_.end(), format_error(kDeviceUnknown));
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  void fail(IdentityError error) {
    if (!error_) error_ = std::move(error);
  }

  // The first unread entry whose key is the unsigned `label`, marked read;
  // none (and the failure kept) when it is absent or not of the kind.
  CborValue* field(std::uint64_t label, bool (CborValue::*is_kind)() const noexcept) {
    if (error_) return nullptr;
    for (std::size_t i = 0; i < map_.size(); ++i) {
      const CborValue& key = map_[i].first;
      if (read_[i] || !key.is_uint() || key.as_uint() != label) continue;
      read_[i] = true;
      if (!(map_[i].second.*is_kind)()) {
        fail(format_error(kDeviceType));
        return nullptr;
      }
      return &map_[i].second;
    }
    fail(format_error(kDeviceMissing));
    return nullptr;
  }

  Map map_;
  std::vector<bool> read_;
  std::optional<IdentityError> error_;
};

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

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return kz::base::constant_time_equal(a, b); }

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

// Fields are read in label order: a braced list is evaluated left to right.
std::expected<DeviceAuthProof, IdentityError> decode_device_auth_proof(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload, kPurposeDeviceAuth);
  return r.finish(DeviceAuthProof{.challenge_id = r.fixed<16>(3), .nonce = r.fixed<32>(4), .kid = r.fixed<32>(5)});
}

std::expected<PairingProof, IdentityError> decode_pairing_proof(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload, kPurposeDevicePairing);
  PairingProof p{.challenge_id = r.fixed<16>(3), .nonce = r.fixed<32>(4), .pairing_code = r.secret_text(5)};
  r.check(parse_pairing_code(p.pairing_code.view()).has_value(), IdentityError(IdentityError::Kind::InvalidCode));
  p.public_key = r.fixed<32>(6);
  return r.finish(std::move(p));
}

std::expected<PairingAcceptance, IdentityError> decode_pairing_acceptance(
    std::span<const std::uint8_t> payload) {
  PayloadReader r(payload, kPurposeDevicePairingAccept);
  return r.finish(PairingAcceptance{.challenge_id = r.fixed<16>(3), .nonce = r.fixed<32>(4),
                                    .kid = r.fixed<32>(5), .device_id = r.fixed<16>(6),
                                    .tenant_id = r.fixed<16>(7)});
}

std::expected<RotationStatement, IdentityError> decode_rotation_statement(
    std::span<const std::uint8_t> payload) {
  PayloadReader r(payload, kPurposeDeviceRotation);
  return r.finish(RotationStatement{.challenge_id = r.fixed<16>(3), .nonce = r.fixed<32>(4),
                                    .device_id = r.fixed<16>(5), .current_kid = r.fixed<32>(6),
                                    .new_public_key = r.fixed<32>(7), .key_seq = r.uint(8)});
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
