#include <gtest/gtest.h>

#include <functional>

#include "device_auth_fixture.hpp"
#include "kz/identity/device_auth.hpp"

namespace kz::identity {
namespace {

using namespace kz::identity::testing;
using Kind = IdentityError::Kind;

struct Rotation {
  Bytes by_current;
  Bytes by_new;
};

Rotation sign_rotation(const RotationStatement& s, const SigningKey& current, const SigningKey& next) {
  return Rotation{sign_rotation_by_current_key(s, current, kEngineAudience)->to_bytes(),
                  sign_rotation_by_new_key(s, next, kEngineAudience)->to_bytes()};
}

RotationStatement statement_for(const Challenge& c, const DeviceToken& t, const SigningKey& next,
                                std::uint64_t key_seq = 2) {
  return RotationStatement{c.challenge_id, c.nonce, t.device_id, t.kid, next.public_key(), key_seq};
}

Challenge rotation_challenge(EngineFixture& f, const DeviceToken& t) {
  auto c = f.engine.issue_token_challenge(ChallengeBindingTag::Rotation, t, 60, kT0);
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(KeyRotation, RotatesToTheNewKey) {
  EngineFixture f;
  const SigningKey current = key_from(1);
  const SigningKey next = key_from(2);
  const DeviceToken t = f.enroll(1, current);
  const Challenge c = rotation_challenge(f, t);
  const Rotation r = sign_rotation(statement_for(c, t, next), current, next);

  auto rotated = f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0 + 1);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().display();
  EXPECT_EQ(rotated->key_seq, 2u);
  EXPECT_EQ(rotated->old_kid, t.kid);
  EXPECT_EQ(rotated->new_kid, key_fingerprint(next.public_key()));
  EXPECT_EQ(f.event_texts(), std::vector<std::string>{"KeyRotated(" + hex_lower(t.device_id) + ", " + hex_lower(t.kid) +
                                                      " -> " + hex_lower(rotated->new_kid) + ", seq 2)"});

  // The old key no longer authenticates; a token for the new key does.
  EXPECT_EQ(f.engine.check_device_token(t).error().kind(), Kind::KeyNotActive);
  const auto record = f.store->device_record(t.device_id);
  ASSERT_TRUE(record.has_value());
  const DeviceToken fresh{t.device_id, rotated->new_kid, record->epoch, false};
  EXPECT_EQ(f.engine.check_device_token(fresh), false);
  EXPECT_TRUE(f.store->key_ever_used(current.public_key()));

  // Replaying the same statements fails: the old key is no longer active.
  auto replay = f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0 + 2);
  ASSERT_FALSE(replay.has_value());
}

TEST(KeyRotation, Refusals) {
  const SigningKey current = key_from(1);
  const SigningKey next = key_from(2);
  const SigningKey other = key_from(3);
  struct Case {
    const char* name;
    std::function<std::expected<RotationRecord, IdentityError>(EngineFixture&, const DeviceToken&)> run;
    Kind kind;
    std::string_view display = {};
  };
  const std::vector<Case> cases = {
      {"payloads differ by one byte",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Challenge c = rotation_challenge(f, t);
         RotationStatement s = statement_for(c, t, next);
         s.current_kid = filled<32>(0x5A);  // an unknown key: a lookup would count a decoy
         const Bytes first = sign_cose_sign1(encode_rotation_statement(s),
                                             build_device_aad(DeviceSigner::RotationCurrentKey, kEngineAudience), other);
         RotationStatement s2 = s;
         s2.key_seq = 3;
         const Bytes second = sign_rotation_by_new_key(s2, next, kEngineAudience)->to_bytes();
         const std::uint64_t decoys = decoy_verification_count();
         auto got = f.engine.rotate_device_key(first, second, t, kT0);
         EXPECT_EQ(decoy_verification_count(), decoys);
         return got;
       },
       Kind::InvalidFormat, "formato do payload inválido: payloads de rotação divergentes"},
      {"key_seq unchanged",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Rotation r = sign_rotation(statement_for(rotation_challenge(f, t), t, next, 1), current, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
       },
       Kind::KeySeq, "key_seq fora de sequência"},
      {"key_seq two ahead",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Rotation r = sign_rotation(statement_for(rotation_challenge(f, t), t, next, 3), current, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
       },
       Kind::KeySeq},
      {"new key seen before",
       [&](EngineFixture& f, const DeviceToken& t) {
         f.enroll(2, other);
         const Rotation r = sign_rotation(statement_for(rotation_challenge(f, t), t, other), current, other);
         return f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
       },
       Kind::KeyReused, "chave pública já usada (ativa, histórica ou pendente)"},
      {"signatures swapped",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Rotation r = sign_rotation(statement_for(rotation_challenge(f, t), t, next), current, next);
         return f.engine.rotate_device_key(r.by_new, r.by_current, t, kT0);
       },
       Kind::KidMismatch},
      {"new-key signature made with the current-key role",
       [&](EngineFixture& f, const DeviceToken& t) {
         const RotationStatement s = statement_for(rotation_challenge(f, t), t, next);
         const Bytes first = sign_rotation_by_current_key(s, current, kEngineAudience)->to_bytes();
         const Bytes second = sign_cose_sign1(encode_rotation_statement(s),
                                              build_device_aad(DeviceSigner::RotationCurrentKey, kEngineAudience), next);
         return f.engine.rotate_device_key(first, second, t, kT0);
       },
       Kind::BadSignature},
      {"current key unknown",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Challenge c = rotation_challenge(f, t);
         DeviceToken stranger_token = t;
         stranger_token.kid = key_fingerprint(other.public_key());
         const Rotation r = sign_rotation(statement_for(c, stranger_token, next), other, next);
         const std::uint64_t decoys = decoy_verification_count();
         auto got = f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
         EXPECT_EQ(decoy_verification_count(), decoys + 1);
         return got;
       },
       Kind::KeyUnknown},
      {"device still awaiting acceptance",
       [&](EngineFixture& f, const DeviceToken&) {
         const DeviceToken waiting = f.enroll(2, other, kDeviceAwaitingAcceptance);
         const Challenge c = *f.store->issue_challenge(RotationBinding{waiting.device_id, waiting.kid}, 60, kT0);
         const Rotation r = sign_rotation(statement_for(c, waiting, next), other, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, waiting, kT0);
       },
       Kind::NotAccepted},
      {"token of another device",
       [&](EngineFixture& f, const DeviceToken& t) {
         const DeviceToken second = f.enroll(2, other);
         const Rotation r = sign_rotation(statement_for(rotation_challenge(f, t), t, next), current, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, second, kT0);
       },
       Kind::DeviceMismatch},
      {"challenge for authentication",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Challenge c = f.open_challenge(DeviceAuthBinding{t.kid});
         const Rotation r = sign_rotation(statement_for(c, t, next), current, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
       },
       Kind::Challenge, "desafio: finalidade do desafio não confere"},
      {"nonce differs",
       [&](EngineFixture& f, const DeviceToken& t) {
         Challenge c = rotation_challenge(f, t);
         c.nonce[3] ^= 0x10;
         const Rotation r = sign_rotation(statement_for(c, t, next), current, next);
         return f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
       },
       Kind::ChallengeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    const DeviceToken t = f.enroll(1, current);
    auto got = c.run(f, t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    if (!c.display.empty()) {
      EXPECT_EQ(got.error().display(), c.display);
    }
    EXPECT_EQ(f.event_texts().back(), "VerificationFailed(DeviceRotation, " + got.error().debug() + ")");
    // Nothing changed but the consumed challenge: the current key is still the device's.
    EXPECT_EQ(f.engine.check_device_token(t), false);
  }
}

TEST(KeyRotation, LargestKeySeqCannotAdvance) {
  EngineFixture f;
  const SigningKey current = key_from(1);
  const SigningKey next = key_from(2);
  DeviceRecord record{device_id_of(1), {}, 1, tenant_of(1), kDeviceAccepted};
  ASSERT_TRUE(f.store->register_device(record, current.public_key(), UINT64_MAX).has_value());
  const DeviceToken t{device_id_of(1), key_fingerprint(current.public_key()), 1, false};
  const Challenge c = rotation_challenge(f, t);
  // key_seq wraps to 0 if the check were an unchecked addition.
  const Rotation r = sign_rotation(statement_for(c, t, next, 0), current, next);
  auto got = f.engine.rotate_device_key(r.by_current, r.by_new, t, kT0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::KeySeq);
}

}  // namespace
}  // namespace kz::identity
