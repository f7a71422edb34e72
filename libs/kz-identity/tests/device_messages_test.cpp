#include "kz/identity/device_messages.hpp"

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
using Kind = IdentityError::Kind;
using Map = CborValue::Map;

constexpr std::string_view kContext = "https://device.kovra.example";

struct Keys {
  SigningKey device = key_from(1);
  SigningKey next = key_from(2);
  SigningKey other = key_from(3);
};

DeviceAuthProof auth_proof(const SigningKey& key) {
  return DeviceAuthProof{filled<16>(0x11), filled<32>(0x22), key_fingerprint(key.public_key())};
}
PairingProof pairing_proof(const SigningKey& key) {
  PairingProof p;
  p.challenge_id = filled<16>(0x11);
  p.nonce = filled<32>(0x22);
  p.pairing_code = base::SecretString("K7Q2X9ZP");
  p.public_key = key.public_key();
  return p;
}
PairingAcceptance acceptance(const SigningKey& key) {
  return PairingAcceptance{filled<16>(0x11), filled<32>(0x22), key_fingerprint(key.public_key()),
                           filled<16>(0x33), filled<16>(0x44)};
}
RotationStatement rotation(const SigningKey& current, const SigningKey& next) {
  return RotationStatement{filled<16>(0x11), filled<32>(0x22), filled<16>(0x33),
                           key_fingerprint(current.public_key()), next.public_key(), 7};
}

// One row per signer: how to sign with the right key, how to decode the
// payload back and compare it with the record.
struct SignerRow {
  const char* name;
  DeviceSigner signer;
  std::function<std::expected<SignedDeviceMessage, IdentityError>(const Keys&, const SigningKey&)> sign;
  std::function<const SigningKey&(const Keys&)> right_key;
  std::function<bool(std::span<const std::uint8_t>, const Keys&)> decodes_back;
};

std::vector<SignerRow> signer_rows() {
  return {
      {"device-auth", DeviceSigner::DeviceAuth,
       [](const Keys& k, const SigningKey& s) { return sign_device_auth_proof(auth_proof(k.device), s, kContext); },
       [](const Keys& k) -> const SigningKey& { return k.device; },
       [](std::span<const std::uint8_t> p, const Keys& k) {
         auto d = decode_device_auth_proof(p);
         const auto want = auth_proof(k.device);
         return d && d->challenge_id == want.challenge_id && d->nonce == want.nonce && d->kid == want.kid;
       }},
      {"pairing", DeviceSigner::DevicePairing,
       [](const Keys& k, const SigningKey& s) { return sign_pairing_proof(pairing_proof(k.device), s, kContext); },
       [](const Keys& k) -> const SigningKey& { return k.device; },
       [](std::span<const std::uint8_t> p, const Keys& k) {
         auto d = decode_pairing_proof(p);
         return d && d->pairing_code.view() == "K7Q2X9ZP" && d->public_key == k.device.public_key() &&
                d->kid() == key_fingerprint(k.device.public_key()) && d->nonce == filled<32>(0x22);
       }},
      {"pairing-accept", DeviceSigner::DevicePairingAccept,
       [](const Keys& k, const SigningKey& s) { return sign_pairing_acceptance(acceptance(k.device), s, kContext); },
       [](const Keys& k) -> const SigningKey& { return k.device; },
       [](std::span<const std::uint8_t> p, const Keys& k) {
         auto d = decode_pairing_acceptance(p);
         const auto want = acceptance(k.device);
         return d && d->kid == want.kid && d->device_id == want.device_id && d->tenant_id == want.tenant_id &&
                d->challenge_id == want.challenge_id;
       }},
      {"rotation-current", DeviceSigner::RotationCurrentKey,
       [](const Keys& k, const SigningKey& s) {
         return sign_rotation_by_current_key(rotation(k.device, k.next), s, kContext);
       },
       [](const Keys& k) -> const SigningKey& { return k.device; },
       [](std::span<const std::uint8_t> p, const Keys& k) {
         auto d = decode_rotation_statement(p);
         return d && d->key_seq == 7 && d->current_kid == key_fingerprint(k.device.public_key()) &&
                d->new_public_key == k.next.public_key() && d->device_id == filled<16>(0x33);
       }},
      {"rotation-new", DeviceSigner::RotationNewKey,
       [](const Keys& k, const SigningKey& s) {
         return sign_rotation_by_new_key(rotation(k.device, k.next), s, kContext);
       },
       [](const Keys& k) -> const SigningKey& { return k.next; },
       [](std::span<const std::uint8_t> p, const Keys& k) {
         auto d = decode_rotation_statement(p);
         return d && d->new_kid() == key_fingerprint(k.next.public_key());
       }},
  };
}

TEST(DeviceMessages, RoundTripThroughTheEnvelope) {
  const Keys keys;
  for (const auto& row : signer_rows()) {
    SCOPED_TRACE(row.name);
    const SigningKey& key = row.right_key(keys);
    auto signed_msg = row.sign(keys, key);
    ASSERT_TRUE(signed_msg.has_value()) << signed_msg.error().display();
    EXPECT_EQ(signed_msg->kid(), key_fingerprint(key.public_key()));

    auto envelope = decode_device_envelope(signed_msg->to_bytes());
    ASSERT_TRUE(envelope.has_value()) << envelope.error().display();
    EXPECT_EQ(envelope->payload, signed_msg->payload);
    auto verified = verify_device_message(*envelope, row.signer, kContext, key.public_key());
    EXPECT_TRUE(verified.has_value()) << verified.error().display();
    EXPECT_TRUE(row.decodes_back(envelope->payload, keys));
  }
}

TEST(DeviceMessages, VerificationFailures) {
  const Keys keys;
  for (const auto& row : signer_rows()) {
    SCOPED_TRACE(row.name);
    const SigningKey& key = row.right_key(keys);
    auto msg = row.sign(keys, key);
    ASSERT_TRUE(msg.has_value());
    const CoseSign1 cose = msg->to_cose();

    // Another audience.
    auto wrong_context = verify_device_message(cose, row.signer, "https://other.example", key.public_key());
    ASSERT_FALSE(wrong_context.has_value());
    EXPECT_EQ(wrong_context.error().kind(), Kind::BadSignature);

    // Every other signer's domain label or role.
    for (std::uint8_t s = 0; s < 5; ++s) {
      const auto other = static_cast<DeviceSigner>(s);
      if (other == row.signer) continue;
      auto got = verify_device_message(cose, other, kContext, key.public_key());
      ASSERT_FALSE(got.has_value()) << "signer " << int(s);
      EXPECT_EQ(got.error().kind(), Kind::BadSignature);
    }

    // Another key.
    auto wrong_key = verify_device_message(cose, row.signer, kContext, keys.other.public_key());
    ASSERT_FALSE(wrong_key.has_value());
    EXPECT_EQ(wrong_key.error().kind(), Kind::BadSignature);

    // One flipped payload bit.
    CoseSign1 tampered = cose;
    tampered.payload.back() ^= 1;
    auto bad = verify_device_message(tampered, row.signer, kContext, key.public_key());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Kind::BadSignature);
  }
}

TEST(DeviceMessages, HeaderOfAnotherKeyIsKidMismatch) {
  const Keys keys;
  const Bytes payload = encode_device_auth_proof(auth_proof(keys.device));
  const Bytes aad = build_device_aad(DeviceSigner::DeviceAuth, kContext);
  // Signed by `device` over the header that names `other`.
  CoseSign1 cose;
  cose.protected_header = build_protected_header(keys.other);
  cose.payload = payload;
  cose.signature = keys.device.sign(build_sig_structure(cose.protected_header, aad, payload));
  auto got = verify_device_message(cose, DeviceSigner::DeviceAuth, kContext, keys.device.public_key());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::KidMismatch);
  EXPECT_EQ(got.error().display(), "kid do cabeçalho, do payload ou da chave divergem");
}

TEST(DeviceMessages, WeakKeysAreRefusedBeforeTheSignature) {
  const Keys keys;
  auto msg = sign_device_auth_proof(auth_proof(keys.device), keys.device, kContext);
  ASSERT_TRUE(msg.has_value());
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;  // the neutral point
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xFF);
  for (const auto& key : {std::array<std::uint8_t, 32>{}, identity, not_a_point}) {
    auto got = verify_device_message(*msg, DeviceSigner::DeviceAuth, kContext, key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Kind::WeakKey);
  }
}

TEST(DeviceMessages, SignersRefuseAKeyThatIsNotTheRecords) {
  const Keys keys;
  for (const auto& row : signer_rows()) {
    SCOPED_TRACE(row.name);
    auto got = row.sign(keys, keys.other);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Kind::KidMismatch);
  }
  // The two rotation keys are not interchangeable.
  EXPECT_FALSE(sign_rotation_by_current_key(rotation(keys.device, keys.next), keys.next, kContext));
  EXPECT_FALSE(sign_rotation_by_new_key(rotation(keys.device, keys.next), keys.device, kContext));
}

Map auth_map() {
  Map m;
  m.emplace_back(CborValue::uint(1), CborValue::uint(1));
  m.emplace_back(CborValue::uint(2), CborValue::text("device-auth"));
  m.emplace_back(CborValue::uint(3), CborValue::bytes(Bytes(16, 0x11)));
  m.emplace_back(CborValue::uint(4), CborValue::bytes(Bytes(32, 0x22)));
  m.emplace_back(CborValue::uint(5), CborValue::bytes(Bytes(32, 0x55)));
  return m;
}

TEST(DeviceMessages, DecoderRefusals) {
  struct Case {
    const char* name;
    std::function<Bytes()> payload;
    Kind kind;
    std::string_view text;  // for InvalidFormat
  };
  auto with = [](std::function<void(Map&)> edit) {
    return [edit] {
      Map m = auth_map();
      edit(m);
      return canonical_cbor_bytes(CborValue::map(std::move(m)));
    };
  };
  const std::vector<Case> cases = {
      {"fmt_ver 2", with([](Map& m) { set(m, 1, CborValue::uint(2)); }), Kind::InvalidFormat, "fmt_ver não suportado"},
      {"fmt_ver text", with([](Map& m) { set(m, 1, CborValue::text("1")); }), Kind::InvalidFormat, "tipo inesperado"},
      {"fmt_ver missing", with([](Map& m) { drop(m, 1); }), Kind::InvalidFormat, "rótulo ausente"},
      {"label 1 as text key",
       with([](Map& m) {
         drop(m, 1);
         m.emplace_back(CborValue::text("1"), CborValue::uint(1));
       }),
       Kind::InvalidFormat, "rótulo ausente"},
      {"other purpose", with([](Map& m) { set(m, 2, CborValue::text("device-pairing")); }), Kind::WrongPurpose, {}},
      {"purpose bytes", with([](Map& m) { set(m, 2, CborValue::bytes(Bytes{1})); }), Kind::InvalidFormat,
       "tipo inesperado"},
      {"purpose missing", with([](Map& m) { drop(m, 2); }), Kind::InvalidFormat, "rótulo ausente"},
      {"extra label 9", with([](Map& m) { set(m, 9, CborValue::uint(0)); }), Kind::InvalidFormat, "rótulo desconhecido"},
      {"extra text key", with([](Map& m) { m.emplace_back(CborValue::text("x"), CborValue::uint(0)); }),
       Kind::InvalidFormat, "rótulo desconhecido"},
      {"no label 5", with([](Map& m) { drop(m, 5); }), Kind::InvalidFormat, "rótulo ausente"},
      {"kid of 31 bytes", with([](Map& m) { set(m, 5, CborValue::bytes(Bytes(31, 0))); }), Kind::InvalidFormat,
       "tamanho inesperado"},
      {"kid of 33 bytes", with([](Map& m) { set(m, 5, CborValue::bytes(Bytes(33, 0))); }), Kind::InvalidFormat,
       "tamanho inesperado"},
      {"challenge id of 15 bytes", with([](Map& m) { set(m, 3, CborValue::bytes(Bytes(15, 0))); }),
       Kind::InvalidFormat, "tamanho inesperado"},
      {"text where bytes", with([](Map& m) { set(m, 4, CborValue::text("nonce")); }), Kind::InvalidFormat,
       "tipo inesperado"},
      {"array payload", [] { return canonical_cbor_bytes(CborValue::array({CborValue::uint(1)})); },
       Kind::InvalidFormat, "payload não é mapa"},
      {"not canonical", [] { return Bytes{0x18, 0x05}; }, Kind::NotCanonical, {}},
      {"trailing byte",
       [] {
         Bytes b = canonical_cbor_bytes(CborValue::map(auth_map()));
         b.push_back(0);
         return b;
       },
       Kind::NotCanonical, {}},
      {"negative integer", [] { return Bytes{0x20}; }, Kind::Malformed, {}},
      {"empty", [] { return Bytes{}; }, Kind::Malformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_device_auth_proof(c.payload());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    if (c.kind == Kind::InvalidFormat) {
      EXPECT_EQ(got.error().display(), fmt::format("formato do payload inválido: {}", c.text));
    }
  }
}

TEST(DeviceMessages, KindSpecificLabels) {
  const Keys keys;
  struct Case {
    const char* name;
    std::function<std::optional<IdentityError>()> decode;
    std::optional<Kind> kind;  // none: success
    std::string_view text;
  };
  auto pairing_with = [&](std::function<void(Map&)> edit) {
    Map m;
    m.emplace_back(CborValue::uint(1), CborValue::uint(1));
    m.emplace_back(CborValue::uint(2), CborValue::text("device-pairing"));
    m.emplace_back(CborValue::uint(3), CborValue::bytes(Bytes(16, 1)));
    m.emplace_back(CborValue::uint(4), CborValue::bytes(Bytes(32, 2)));
    m.emplace_back(CborValue::uint(5), CborValue::text("ABCD2345"));
    m.emplace_back(CborValue::uint(6), CborValue::bytes(std::span<const std::uint8_t>(keys.device.public_key())));
    edit(m);
    const Bytes b = canonical_cbor_bytes(CborValue::map(std::move(m)));
    return [b]() -> std::optional<IdentityError> {
      auto r = decode_pairing_proof(b);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  auto rotation_with = [&](std::function<void(Map&)> edit) {
    Map m;
    m.emplace_back(CborValue::uint(1), CborValue::uint(1));
    m.emplace_back(CborValue::uint(2), CborValue::text("device-rotation"));
    m.emplace_back(CborValue::uint(3), CborValue::bytes(Bytes(16, 1)));
    m.emplace_back(CborValue::uint(4), CborValue::bytes(Bytes(32, 2)));
    m.emplace_back(CborValue::uint(5), CborValue::bytes(Bytes(16, 3)));
    m.emplace_back(CborValue::uint(6), CborValue::bytes(Bytes(32, 4)));
    m.emplace_back(CborValue::uint(7), CborValue::bytes(Bytes(32, 5)));
    m.emplace_back(CborValue::uint(8), CborValue::uint(9));
    edit(m);
    const Bytes b = canonical_cbor_bytes(CborValue::map(std::move(m)));
    return [b]() -> std::optional<IdentityError> {
      auto r = decode_rotation_statement(b);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  const std::vector<Case> cases = {
      {"pairing as built", pairing_with([](Map&) {}), std::nullopt, {}},
      {"pairing code lowercase", pairing_with([](Map& m) { set(m, 5, CborValue::text("abcd2345")); }),
       Kind::InvalidCode, {}},
      {"pairing code with dash", pairing_with([](Map& m) { set(m, 5, CborValue::text("ABCD-2345")); }),
       Kind::InvalidCode, {}},
      {"pairing code as bytes", pairing_with([](Map& m) { set(m, 5, CborValue::bytes(Bytes{0x41})); }),
       Kind::InvalidFormat, "tipo inesperado"},
      {"pairing key of 31 bytes", pairing_with([](Map& m) { set(m, 6, CborValue::bytes(Bytes(31, 0))); }),
       Kind::InvalidFormat, "tamanho inesperado"},
      {"pairing under rotation purpose",
       pairing_with([](Map& m) { set(m, 2, CborValue::text("device-rotation")); }), Kind::WrongPurpose, {}},
      {"rotation as built", rotation_with([](Map&) {}), std::nullopt, {}},
      {"rotation key_seq as bytes", rotation_with([](Map& m) { set(m, 8, CborValue::bytes(Bytes{9})); }),
       Kind::InvalidFormat, "tipo inesperado"},
      {"rotation without key_seq", rotation_with([](Map& m) { drop(m, 8); }), Kind::InvalidFormat,
       "rótulo ausente"},
      {"rotation with label 9", rotation_with([](Map& m) { set(m, 9, CborValue::uint(1)); }),
       Kind::InvalidFormat, "rótulo desconhecido"},
      {"rotation device id of 32 bytes", rotation_with([](Map& m) { set(m, 5, CborValue::bytes(Bytes(32, 0))); }),
       Kind::InvalidFormat, "tamanho inesperado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = c.decode();
    ASSERT_EQ(err.has_value(), c.kind.has_value()) << (err ? err->debug() : "");
    if (!err) continue;
    EXPECT_EQ(err->kind(), *c.kind);
    if (*c.kind == Kind::InvalidFormat) {
      EXPECT_EQ(err->text(), c.text);
    }
  }
}

// A valid payload map of each kind, as its encoder writes it.
Map payload_map(DeviceMessageKind kind, const Keys& keys) {
  Bytes b;
  switch (kind) {
    case DeviceMessageKind::DeviceAuth: b = encode_device_auth_proof(auth_proof(keys.device)); break;
    case DeviceMessageKind::DevicePairing: b = encode_pairing_proof(pairing_proof(keys.device)); break;
    case DeviceMessageKind::DevicePairingAccept: b = encode_pairing_acceptance(acceptance(keys.device)); break;
    case DeviceMessageKind::DeviceRotation: b = encode_rotation_statement(rotation(keys.device, keys.next)); break;
  }
  auto value = decode_canonical_cbor(b);
  return value ? std::move(value->as_map()) : Map{};
}

std::optional<IdentityError> decode_error(DeviceMessageKind kind, Map m) {
  const Bytes b = canonical_cbor_bytes(CborValue::map(std::move(m)));
  auto error_of = [](const auto& r) -> std::optional<IdentityError> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (kind) {
    case DeviceMessageKind::DeviceAuth: return error_of(decode_device_auth_proof(b));
    case DeviceMessageKind::DevicePairing: return error_of(decode_pairing_proof(b));
    case DeviceMessageKind::DevicePairingAccept: return error_of(decode_pairing_acceptance(b));
    case DeviceMessageKind::DeviceRotation: return error_of(decode_rotation_statement(b));
  }
  return std::nullopt;
}

// Two faults in one payload: each alone gives its own error, together the one
// read first wins (labels in order, the code's form right after label 5, an
// unknown label only once every field is read).
TEST(DeviceMessages, FirstFaultInReadingOrderWins) {
  const Keys keys;
  struct Fault {
    std::function<void(Map&)> edit;
    Kind kind;
    std::string_view text;  // for InvalidFormat
  };
  struct Case {
    const char* name;
    DeviceMessageKind kind;
    Fault first, second;
  };
  auto missing = [](std::uint64_t label) { return [label](Map& m) { drop(m, label); }; };
  auto as = [](std::uint64_t label, CborValue v) { return [label, v](Map& m) { set(m, label, v); }; };
  auto bytes = [](std::size_t n) { return CborValue::bytes(Bytes(n, 0x5A)); };
  const Fault size3{as(3, bytes(15)), Kind::InvalidFormat, "tamanho inesperado"};
  const Fault extra9{as(9, CborValue::uint(0)), Kind::InvalidFormat, "rótulo desconhecido"};
  using K = DeviceMessageKind;
  const std::vector<Case> cases = {
      {"fmt_ver before purpose", K::DeviceAuth, {as(1, CborValue::uint(2)), Kind::InvalidFormat, "fmt_ver não suportado"},
       {as(2, CborValue::text("device-pairing")), Kind::WrongPurpose, {}}},
      {"fmt_ver before purpose's type", K::DeviceRotation, {missing(1), Kind::InvalidFormat, "rótulo ausente"},
       {as(2, bytes(3)), Kind::InvalidFormat, "tipo inesperado"}},
      {"purpose before challenge id", K::DevicePairingAccept,
       {as(2, CborValue::text("device-auth")), Kind::WrongPurpose, {}}, size3},
      {"challenge id before kid", K::DeviceAuth, size3, {missing(5), Kind::InvalidFormat, "rótulo ausente"}},
      {"kid before unknown label", K::DeviceAuth, {missing(5), Kind::InvalidFormat, "rótulo ausente"}, extra9},
      {"nonce before the code's form", K::DevicePairing, {missing(4), Kind::InvalidFormat, "rótulo ausente"},
       {as(5, CborValue::text("abc")), Kind::InvalidCode, {}}},
      {"code's form before public key", K::DevicePairing, {as(5, CborValue::text("abc")), Kind::InvalidCode, {}},
       {as(6, bytes(31)), Kind::InvalidFormat, "tamanho inesperado"}},
      {"code's type before public key", K::DevicePairing,
       {as(5, bytes(8)), Kind::InvalidFormat, "tipo inesperado"}, {missing(6), Kind::InvalidFormat, "rótulo ausente"}},
      {"public key before unknown label", K::DevicePairing,
       {as(6, CborValue::text("key")), Kind::InvalidFormat, "tipo inesperado"}, extra9},
      {"acceptance kid before tenant", K::DevicePairingAccept,
       {as(5, bytes(16)), Kind::InvalidFormat, "tamanho inesperado"},
       {missing(7), Kind::InvalidFormat, "rótulo ausente"}},
      {"acceptance device before tenant", K::DevicePairingAccept,
       {as(6, CborValue::uint(6)), Kind::InvalidFormat, "tipo inesperado"},
       {as(7, bytes(32)), Kind::InvalidFormat, "tamanho inesperado"}},
      {"acceptance tenant before unknown label", K::DevicePairingAccept,
       {as(7, bytes(32)), Kind::InvalidFormat, "tamanho inesperado"}, extra9},
      {"rotation current kid before key_seq", K::DeviceRotation,
       {as(6, bytes(31)), Kind::InvalidFormat, "tamanho inesperado"},
       {as(8, bytes(1)), Kind::InvalidFormat, "tipo inesperado"}},
      {"rotation new key before key_seq", K::DeviceRotation, {missing(7), Kind::InvalidFormat, "rótulo ausente"},
       {missing(8), Kind::InvalidFormat, "rótulo ausente"}},
      {"rotation key_seq before unknown label", K::DeviceRotation,
       {as(8, CborValue::text("7")), Kind::InvalidFormat, "tipo inesperado"}, extra9},
  };
  auto expect_fault = [](const std::optional<IdentityError>& got, const Fault& want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind(), want.kind) << got->debug();
    EXPECT_EQ(got->text(), want.text) << got->debug();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(decode_error(c.kind, payload_map(c.kind, keys)).has_value());
    Map first = payload_map(c.kind, keys);
    c.first.edit(first);
    Map second = payload_map(c.kind, keys);
    c.second.edit(second);
    Map both = payload_map(c.kind, keys);
    c.first.edit(both);
    c.second.edit(both);
    {
      SCOPED_TRACE("first alone");
      expect_fault(decode_error(c.kind, std::move(first)), c.first);
    }
    {
      SCOPED_TRACE("second alone");
      expect_fault(decode_error(c.kind, std::move(second)), c.second);
    }
    {
      SCOPED_TRACE("both");
      expect_fault(decode_error(c.kind, std::move(both)), c.first);
    }
  }
}

TEST(DeviceMessages, EncodingListsLabelsInNumericOrder) {
  const Keys keys;
  const DeviceAuthProof proof = auth_proof(keys.device);
  Bytes want = {0xA5, 0x01, 0x01, 0x02, 0x6B};
  for (char c : std::string_view("device-auth")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x03);
  want.push_back(0x50);
  want.insert(want.end(), proof.challenge_id.begin(), proof.challenge_id.end());
  want.insert(want.end(), {0x04, 0x58, 0x20});
  want.insert(want.end(), proof.nonce.begin(), proof.nonce.end());
  want.insert(want.end(), {0x05, 0x58, 0x20});
  want.insert(want.end(), proof.kid.begin(), proof.kid.end());
  EXPECT_EQ(encode_device_auth_proof(proof), want);

  // Rotation: label 8 (key_seq) last, as an unsigned integer.
  const Bytes rot = encode_rotation_statement(rotation(keys.device, keys.next));
  ASSERT_GE(rot.size(), 3u);
  EXPECT_EQ(rot[0], 0xA8);
  EXPECT_EQ(rot[rot.size() - 2], 0x08);
  EXPECT_EQ(rot.back(), 0x07);
}

TEST(DeviceMessages, ExternalAadNamesDomainRoleAndContext) {
  const struct {
    DeviceSigner signer;
    std::string_view domain, role;
  } cases[] = {
      {DeviceSigner::DeviceAuth, "kovra-zolt/device-auth/v1", "device"},
      {DeviceSigner::DevicePairing, "kovra-zolt/device-pairing/v1", "device"},
      {DeviceSigner::DevicePairingAccept, "kovra-zolt/device-pairing-accept/v1", "device"},
      {DeviceSigner::RotationCurrentKey, "kovra-zolt/device-rotation/v1", "current-key"},
      {DeviceSigner::RotationNewKey, "kovra-zolt/device-rotation/v1", "new-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const Bytes want = canonical_cbor_bytes(
        CborValue::array({CborValue::text(c.domain), CborValue::text(c.role), CborValue::text(kContext)}));
    EXPECT_EQ(build_device_aad(c.signer, kContext), want);
    EXPECT_EQ(want[0], 0x83);
  }
}

TEST(DeviceMessages, DebugFormsShowIdentifiersOnly) {
  const Keys keys;
  const auto kid_hex = hex_lower(key_fingerprint(keys.device.public_key()));
  const std::string nonce_hex = hex_lower(filled<32>(0x22));

  const auto auth = debug_string(auth_proof(keys.device));
  EXPECT_EQ(auth, "DeviceAuthProof { kid: " + kid_hex + " }");
  const auto pairing = debug_string(pairing_proof(keys.device));
  EXPECT_EQ(pairing, "PairingProof { kid: " + kid_hex + " }");
  EXPECT_EQ(pairing.find("K7Q2X9ZP"), std::string::npos);
  EXPECT_EQ(debug_string(acceptance(keys.device)),
            "PairingAcceptance { kid: " + kid_hex + ", device_id: " + std::string(32, '3') +
                ", tenant_id: " + std::string(32, '4') + " }");
  EXPECT_EQ(debug_string(rotation(keys.device, keys.next)),
            "RotationStatement { device_id: " + std::string(32, '3') + ", current_kid: " + kid_hex +
                ", new_kid: " + hex_lower(key_fingerprint(keys.next.public_key())) + ", key_seq: 7 }");
  auto msg = sign_device_auth_proof(auth_proof(keys.device), keys.device, kContext);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(debug_string(*msg),
            fmt::format("SignedDeviceMessage {{ kid: {}, payload_len: {} }}", kid_hex, msg->payload.size()));
  for (const auto& s : {auth, pairing, debug_string(*msg)}) EXPECT_EQ(s.find(nonce_hex), std::string::npos);
}

TEST(DeviceMessages, HexHelpers) {
  const std::uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "009fa0ff");
  EXPECT_EQ(hex_lower({}), "");
  auto groups = pairing_hex_groups(bytes);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(*groups, (std::vector<std::string>{"009F", "A0FF"}));
  EXPECT_FALSE(pairing_hex_groups(std::span(bytes, 3)).has_value());
  EXPECT_EQ(pairing_hex_groups({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace kz::identity
