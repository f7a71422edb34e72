#include "kz/identity/device_auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "device_auth_fixture.hpp"

namespace kz::identity {
namespace {

using namespace kz::identity::testing;
using Kind = IdentityError::Kind;

TEST(DeviceChallenge, ValidityBounds) {
  const struct {
    std::uint64_t now, validity;
    bool ok;
  } cases[] = {
      {kT0, 0, false}, {kT0, 1, true}, {kT0, 120, true}, {kT0, 121, false}, {UINT64_MAX - 10, 11, false},
      {UINT64_MAX - 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validity);
    auto got = new_challenge(PairingBinding{}, c.now, c.validity);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->issued_at, c.now);
      EXPECT_EQ(got->exp, c.now + c.validity);
    } else {
      EXPECT_EQ(got.error(), ChallengeError::InvalidValidity);
    }
  }
  auto a = new_challenge(PairingBinding{}, kT0, 10);
  auto b = new_challenge(PairingBinding{}, kT0, 10);
  EXPECT_NE(a->challenge_id, b->challenge_id);
  EXPECT_NE(a->nonce, b->nonce);
}

TEST(DeviceChallenge, DebugFormAndTexts) {
  auto c = new_challenge(DeviceAuthBinding{filled<32>(0xAA)}, 5, 10);
  ASSERT_TRUE(c.has_value());
  const std::string text = debug_string(*c);
  EXPECT_EQ(text, "Challenge { challenge_id: " + hex_lower(c->challenge_id) + ", binding: DeviceAuth { kid: " +
                      std::string(64, 'a') + " }, issued_at: 5, exp: 15 }");
  EXPECT_EQ(text.find(hex_lower(c->nonce)), std::string::npos);

  const struct {
    ChallengeError e;
    std::string_view text;
  } texts[] = {
      {ChallengeError::Unknown, "desafio desconhecido"},
      {ChallengeError::Expired, "desafio expirado"},
      {ChallengeError::PurposeMismatch, "finalidade do desafio não confere"},
      {ChallengeError::Consumed, "desafio já consumido"},
      {ChallengeError::InvalidValidity, "validade do desafio fora de (0, 120] s"},
      {ChallengeError::Duplicate, "challenge_id duplicado"},
      {ChallengeError::Rng, "falha do gerador aleatório do sistema"},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(display(t.e), t.text);
    EXPECT_EQ(challenge_error(t.e).display(), fmt::format("desafio: {}", t.text));
  }
}

TEST(PairingEngineSetup, LifetimeClampAndAlphabet) {
  EngineFixture f;
  const struct {
    std::uint64_t ttl, stored;
  } ttls[] = {{0, 1}, {1, 1}, {600, 600}, {601, 600}, {3600, 600}};
  for (const auto& t : ttls) {
    EXPECT_EQ(f.make(std::nullopt, t.ttl).pairing_ttl_secs(), t.stored);
  }
  for (std::string_view bad : {"AABC", "A", "ab", "A-B"}) {
    SCOPED_TRACE(bad);
    auto e = new_engine("x", std::string(bad), 60, f.store, f.log, filled<32>(1));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Kind::PolicyOutOfBounds);
  }
}

TEST(DeviceAuthentication, ValidProofConsumesItsChallenge) {
  EngineFixture f;
  const SigningKey key = key_from(1);
  f.enroll(1, key);
  const Challenge c = f.open_challenge(DeviceAuthBinding{key_fingerprint(key.public_key())});
  const Bytes proof = f.auth_proof(key, c);

  auto first = f.engine.verify_device_auth(proof, kT0 + 1);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->device_id, device_id_of(1));
  EXPECT_TRUE(f.log->recorded_events().empty());

  auto again = f.engine.verify_device_auth(proof, kT0 + 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "desafio: desafio já consumido");
  EXPECT_EQ(f.event_texts(), std::vector<std::string>{"VerificationFailed(DeviceAuth, Challenge(desafio já consumido))"});
}

TEST(DeviceAuthentication, UnknownKeyCostsOneDecoyCheck) {
  EngineFixture f;
  const SigningKey stranger = key_from(9);
  const Challenge c = f.open_challenge(DeviceAuthBinding{key_fingerprint(stranger.public_key())});
  const std::uint64_t before = decoy_verification_count();
  auto got = f.engine.verify_device_auth(f.auth_proof(stranger, c), kT0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::KeyUnknown);
  EXPECT_EQ(decoy_verification_count(), before + 1);
  EXPECT_EQ(f.event_texts(), std::vector<std::string>{"VerificationFailed(DeviceAuth, KeyUnknown)"});
  // The challenge was not taken: the check stops before the store's take.
  EXPECT_EQ(f.store->live_challenges(kT0), 1u);
}

TEST(DeviceAuthentication, Refusals) {
  const SigningKey key = key_from(1);
  const SigningKey other = key_from(2);
  struct Case {
    const char* name;
    // Builds the proof bytes and the time of the check.
    std::function<std::pair<Bytes, std::uint64_t>(EngineFixture&)> make;
    Kind kind;
    std::string_view display;
  };
  const Kid kid = key_fingerprint(key.public_key());
  const std::vector<Case> cases = {
      {"payload kid differs from header",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         DeviceAuthProof p{c.challenge_id, c.nonce, key_fingerprint(other.public_key())};
         const Bytes payload = encode_device_auth_proof(p);
         return std::pair{sign_cose_sign1(payload, build_device_aad(DeviceSigner::DeviceAuth, kEngineAudience), key),
                          kT0};
       },
       Kind::KidMismatch, "kid do cabeçalho, do payload ou da chave divergem"},
      {"challenge bound to another kid",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(DeviceAuthBinding{key_fingerprint(other.public_key())});
         return std::pair{f.auth_proof(key, c), kT0};
       },
       Kind::ChallengeMismatch, "nonce ou vínculo do desafio diverge do emitido"},
      {"nonce differs",
       [&](EngineFixture& f) {
         Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         c.nonce[0] ^= 1;
         return std::pair{f.auth_proof(key, c), kT0};
       },
       Kind::ChallengeMismatch, "nonce ou vínculo do desafio diverge do emitido"},
      {"pairing challenge",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(PairingBinding{});
         return std::pair{f.auth_proof(key, c), kT0};
       },
       Kind::Challenge, "desafio: finalidade do desafio não confere"},
      {"unknown challenge",
       [&](EngineFixture& f) {
         Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         c.challenge_id[0] ^= 1;
         return std::pair{f.auth_proof(key, c), kT0};
       },
       Kind::Challenge, "desafio: desafio desconhecido"},
      {"expired challenge",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         return std::pair{f.auth_proof(key, c), c.exp + 1};
       },
       Kind::Challenge, "desafio: desafio expirado"},
      {"signed for another audience",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         DeviceAuthProof p{c.challenge_id, c.nonce, kid};
         return std::pair{sign_device_auth_proof(p, key, "https://other.example")->to_bytes(), kT0};
       },
       Kind::BadSignature, "assinatura inválida"},
      {"revoked key",
       [&](EngineFixture& f) {
         EXPECT_TRUE(f.engine.revoke_key(kid).has_value());
         const Challenge c = f.open_challenge(DeviceAuthBinding{kid});
         return std::pair{f.auth_proof(key, c), kT0};
       },
       Kind::KeyNotActive, "chave não está ativa"},
      {"not a COSE object", [](EngineFixture&) { return std::pair{Bytes{0x01}, kT0}; }, Kind::Malformed,
       "COSE/CBOR malformado"},
      {"pairing payload",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(PairingBinding{});
         PairingProof p;
         p.challenge_id = c.challenge_id;
         p.nonce = c.nonce;
         p.pairing_code = base::SecretString("ABCDEFGH");
         p.public_key = key.public_key();
         return std::pair{sign_pairing_proof(p, key, kEngineAudience)->to_bytes(), kT0};
       },
       Kind::WrongPurpose, "purpose diferente do esperado para a rota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.enroll(1, key);
    auto [proof, now] = c.make(f);
    auto got = f.engine.verify_device_auth(proof, now);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    EXPECT_EQ(got.error().display(), c.display);
    const auto events = f.log->recorded_events();
    ASSERT_FALSE(events.empty());
    const auto* failed = std::get_if<pairing_event::VerificationFailed>(&events.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, DeviceMessageKind::DeviceAuth);
    EXPECT_EQ(failed->error, got.error());
  }
}

TEST(DeviceTokens, CheckTable) {
  const SigningKey a = key_from(1);
  const SigningKey b = key_from(2);
  const SigningKey c = key_from(3);
  struct Case {
    const char* name;
    std::function<DeviceToken(EngineFixture&)> token;
    std::optional<bool> awaiting;  // none: error
    Kind kind = Kind::Malformed;
  };
  const std::vector<Case> cases = {
      {"accepted, full token", [&](EngineFixture& f) { return f.enroll(1, a); }, false},
      {"accepted, restricted token",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a);
         t.restricted = true;
         return t;
       },
       std::nullopt, Kind::StaleToken},
      {"older epoch",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a);
         t.epoch = 0;
         return t;
       },
       std::nullopt, Kind::StaleToken},
      {"awaiting, restricted token", [&](EngineFixture& f) { return f.enroll(1, a, kDeviceAwaitingAcceptance); },
       true},
      {"awaiting, full token",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a, kDeviceAwaitingAcceptance);
         t.restricted = false;
         return t;
       },
       std::nullopt, Kind::StaleToken},
      {"revoked device", [&](EngineFixture& f) { return f.enroll(1, a, 2); }, std::nullopt, Kind::DeviceRevoked},
      {"any other state", [&](EngineFixture& f) { return f.enroll(1, a, 200); }, std::nullopt, Kind::DeviceRevoked},
      {"unknown kid",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a);
         t.kid = key_fingerprint(c.public_key());
         return t;
       },
       std::nullopt, Kind::KeyNotActive},
      {"kid of another device",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a);
         t.kid = f.enroll(2, b).kid;
         return t;
       },
       std::nullopt, Kind::DeviceMismatch},
      {"revoked key",
       [&](EngineFixture& f) {
         auto t = f.enroll(1, a);
         EXPECT_TRUE(f.engine.revoke_key(t.kid).has_value());
         return t;
       },
       std::nullopt, Kind::KeyNotActive},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    EngineFixture f;
    const DeviceToken token = c2.token(f);
    auto got = f.engine.check_device_token(token);
    ASSERT_EQ(got.has_value(), c2.awaiting.has_value()) << (got ? "" : got.error().debug());
    if (got) {
      EXPECT_EQ(*got, *c2.awaiting);
      EXPECT_EQ(f.engine.require_active_token(token).has_value(), !*got);
      if (*got) {
        EXPECT_EQ(f.engine.require_active_token(token).error().kind(), Kind::NotAccepted);
      }
    } else {
      EXPECT_EQ(got.error().kind(), c2.kind);
    }
  }
}

TEST(DeviceChallengesIssued, OpenAndTokenBound) {
  EngineFixture f;
  const SigningKey a = key_from(1);
  const SigningKey b = key_from(2);
  const DeviceToken accepted = f.enroll(1, a);
  const DeviceToken awaiting = f.enroll(2, b, kDeviceAwaitingAcceptance);

  for (const ChallengeBinding& binding :
       {ChallengeBinding(PairingAcceptBinding{}), ChallengeBinding(RotationBinding{})}) {
    auto got = f.engine.issue_open_challenge(binding, 60, kT0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Kind::WrongPurpose);
  }
  auto bad_validity = f.engine.issue_open_challenge(PairingBinding{}, 0, kT0);
  ASSERT_FALSE(bad_validity.has_value());
  EXPECT_EQ(bad_validity.error().display(), "desafio: validade do desafio fora de (0, 120] s");

  struct Case {
    const char* name;
    ChallengeBindingTag tag;
    DeviceToken token;
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"device-auth tag", ChallengeBindingTag::DeviceAuth, accepted, Kind::WrongPurpose},
      {"pairing tag", ChallengeBindingTag::Pairing, awaiting, Kind::WrongPurpose},
      {"rotation while awaiting", ChallengeBindingTag::Rotation, awaiting, Kind::NotAccepted},
      {"acceptance once accepted", ChallengeBindingTag::PairingAccept, accepted, Kind::NotAwaitingAcceptance},
      {"rotation", ChallengeBindingTag::Rotation, accepted, std::nullopt},
      {"acceptance", ChallengeBindingTag::PairingAccept, awaiting, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.engine.issue_token_challenge(c.tag, c.token, 60, kT0);
    ASSERT_EQ(got.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(got.error().kind(), *c.error);
      continue;
    }
    EXPECT_EQ(binding_tag(got->binding), c.tag);
    if (c.tag == ChallengeBindingTag::Rotation) {
      EXPECT_EQ(std::get<RotationBinding>(got->binding), (RotationBinding{c.token.device_id, c.token.kid}));
    } else {
      EXPECT_EQ(std::get<PairingAcceptBinding>(got->binding), (PairingAcceptBinding{c.token.device_id, c.token.kid}));
    }
  }
}

TEST(DeviceRevocation, EventsOnlyOnSuccess) {
  EngineFixture f;
  const SigningKey a = key_from(1);
  const DeviceToken t = f.enroll(1, a);
  EXPECT_FALSE(f.engine.revoke_key(filled<32>(0x99)).has_value());
  EXPECT_FALSE(f.engine.revoke_device(device_id_of(7)).has_value());
  EXPECT_TRUE(f.log->recorded_events().empty());

  ASSERT_TRUE(f.engine.revoke_device(t.device_id).has_value());
  EXPECT_EQ(f.event_texts(), std::vector<std::string>{"DeviceRevoked(" + hex_lower(t.device_id) + ")"});
  auto after = f.engine.check_device_token(t);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), Kind::KeyNotActive);  // its keys went with it

  EXPECT_EQ(f.engine.store_maintenance(kT0, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(PairingEvents, DisplayTemplates) {
  using namespace pairing_event;
  const Bytes16 id = filled<16>(0x0a);
  const Kid k1 = filled<32>(0x01);
  const Kid k2 = filled<32>(0xfe);
  const std::string id_hex = hex_lower(id);
  const struct {
    PairingEvent event;
    std::string text;
  } cases[] = {
      {VerificationFailed{DeviceMessageKind::DevicePairing, IdentityError(IdentityError::Kind::CodePolicy)},
       "VerificationFailed(DevicePairing, CodePolicy)"},
      {VerificationFailed{DeviceMessageKind::DeviceRotation, IdentityError::invalid_format("x")},
       "VerificationFailed(DeviceRotation, InvalidFormat(x))"},
      {PairingSubmitted{id, SubmitOutcome::Contested}, "PairingSubmitted(" + id_hex + ", Contested)"},
      {PairingConfirmed{id, filled<16>(0xff)}, "PairingConfirmed(" + id_hex + ", " + std::string(32, 'f') + ")"},
      {ConfirmRefused{IdentityError(IdentityError::Kind::PairingClosed)}, "ConfirmRefused(PairingClosed)"},
      {FingerprintMismatch{}, "FingerprintMismatch"},
      {ConfirmOnClosedCode{}, "ConfirmOnClosedCode"},
      {LocalAccepted{id}, "LocalAccepted(" + id_hex + ")"},
      {LocalRefused{id}, "LocalRefused(" + id_hex + ")"},
      {AcceptanceExpired{id}, "AcceptanceExpired(" + id_hex + ")"},
      {KeyRotated{id, k1, k2, 42},
       "KeyRotated(" + id_hex + ", " + hex_lower(k1) + " -> " + hex_lower(k2) + ", seq 42)"},
      {KeyRevoked{k1}, "KeyRevoked(" + hex_lower(k1) + ")"},
      {DeviceRevoked{id}, "DeviceRevoked(" + id_hex + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.event), c.text);
  EXPECT_EQ(id_hex, "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
}

TEST(PairingEvents, MemoryLogKeepsOrderAcrossThreads) {
  MemoryEventLog log;
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) log.record(pairing_event::LocalAccepted{filled<16>(t)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.recorded_events().size(), 400u);
  log.record(pairing_event::ConfirmOnClosedCode{});
  const bool last_is_closed = log.with_events([](const std::vector<PairingEvent>& events) {
    return std::holds_alternative<pairing_event::ConfirmOnClosedCode>(events.back());
  });
  EXPECT_TRUE(last_is_closed);
}

}  // namespace
}  // namespace kz::identity
