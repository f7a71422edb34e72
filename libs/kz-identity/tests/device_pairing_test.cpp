#include <gtest/gtest.h>

#include <functional>

#include "device_auth_fixture.hpp"
#include "kz/identity/device_auth.hpp"

namespace kz::identity {
namespace {

using namespace kz::identity::testing;
using Kind = IdentityError::Kind;

constexpr std::string_view kCode = "K7Q2X9ZP";  // 8 symbols: exactly 2^40 with 32 symbols

Bytes pairing_proof(const SigningKey& key, const Challenge& c, std::string_view code = kCode) {
  PairingProof p;
  p.challenge_id = c.challenge_id;
  p.nonce = c.nonce;
  p.pairing_code = base::SecretString(code);
  p.public_key = key.public_key();
  return sign_pairing_proof(p, key, kEngineAudience)->to_bytes();
}

std::array<std::uint8_t, 8> short_fp(const SigningKey& key) {
  const Kid kid = key_fingerprint(key.public_key());
  std::array<std::uint8_t, 8> out{};
  std::copy_n(kid.begin(), 8, out.begin());
  return out;
}

// Submits and confirms; gives the restricted token of the new device.
DeviceToken pair(EngineFixture& f, const SigningKey& key, std::uint8_t tenant = 1, std::string_view code = kCode,
                 std::uint64_t now = kT0) {
  const Challenge c = f.open_challenge(PairingBinding{}, now);
  auto submitted = f.engine.submit_pairing(pairing_proof(key, c, code), now);
  EXPECT_TRUE(submitted.has_value()) << (submitted ? "" : submitted.error().display());
  const auto fp = short_fp(key);
  auto confirmed = f.engine.confirm_pairing(code, 0, tenant_of(tenant), fp, now);
  EXPECT_TRUE(confirmed.has_value()) << (confirmed ? "" : confirmed.error().display());
  return DeviceToken{confirmed->first, key_fingerprint(key.public_key()), 1, true};
}

Bytes acceptance_for(const SigningKey& key, const Challenge& c, const DeviceToken& t, const Bytes16& tenant) {
  PairingAcceptance a{c.challenge_id, c.nonce, t.kid, t.device_id, tenant};
  return sign_pairing_acceptance(a, key, kEngineAudience)->to_bytes();
}

TEST(DevicePairing, SubmitConfirmAccept) {
  EngineFixture f;
  const SigningKey key = key_from(1);

  const Challenge c = f.open_challenge(PairingBinding{});
  auto submitted = f.engine.submit_pairing(pairing_proof(key, c), kT0);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().display();
  EXPECT_EQ(submitted->outcome, SubmitOutcome::New);

  // The confirming party sees the device's short fingerprint for the typed code.
  auto lookup = f.engine.code_lookup("k7q2 x9zp", kT0);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().display();
  EXPECT_EQ(lookup->pairing_id, submitted->pairing_id);
  EXPECT_EQ(lookup->short_fingerprint, short_fp(key));
  EXPECT_EQ(lookup->expiry, kT0 + 300);

  auto confirmed = f.engine.confirm_pairing("k7q2-x9zp", 0, tenant_of(1), short_fp(key), kT0 + 5);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().display();
  EXPECT_EQ(confirmed->second, tenant_of(1));
  const DeviceToken restricted{confirmed->first, key_fingerprint(key.public_key()), 1, true};
  EXPECT_EQ(f.engine.check_device_token(restricted), true);

  auto accept_challenge = f.engine.issue_token_challenge(ChallengeBindingTag::PairingAccept, restricted, 60, kT0 + 6);
  ASSERT_TRUE(accept_challenge.has_value()) << accept_challenge.error().display();
  auto accepted =
      f.engine.accept_pairing(acceptance_for(key, *accept_challenge, restricted, tenant_of(1)), 0, restricted, kT0 + 7);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->state, kDeviceAccepted);

  // The device now holds a full token of the next epoch; the restricted one is stale.
  const DeviceToken full{restricted.device_id, restricted.kid, accepted->epoch, false};
  EXPECT_EQ(f.engine.check_device_token(full), false);
  EXPECT_EQ(f.engine.check_device_token(restricted).error().kind(), Kind::StaleToken);

  EXPECT_EQ(f.event_texts(),
            (std::vector<std::string>{
                "PairingSubmitted(" + hex_lower(submitted->pairing_id) + ", New)",
                "PairingConfirmed(" + hex_lower(confirmed->first) + ", " + hex_lower(confirmed->second) + ")",
                "LocalAccepted(" + hex_lower(restricted.device_id) + ")",
            }));
}

TEST(DevicePairing, CodeDigestNormalisesAndEnforcesPolicy) {
  EngineFixture f;
  auto a = f.engine.code_digest("k7q2-x9zp");
  auto b = f.engine.code_digest(" K7Q2 X9ZP ");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, hmac_sha256(filled<32>(0xC0), as_bytes("K7Q2X9ZP")));

  const struct {
    std::string_view code;
    Kind kind;
  } refused[] = {{"k7q2-x9z", Kind::CodePolicy}, {"k7q2\tx9zp", Kind::InvalidCode}, {"", Kind::InvalidCode}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.code);
    auto got = f.engine.code_digest(r.code);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), r.kind);
  }

  // With a decimal alphabet 13 digits pass, 12 fail, and letters are outside it.
  EngineFixture digits;
  digits.engine = digits.make(std::string("0123456789"), 60);
  EXPECT_TRUE(digits.engine.code_digest("1234-5678-90123").has_value());
  EXPECT_EQ(digits.engine.code_digest("123456789012").error().kind(), Kind::CodePolicy);
  EXPECT_EQ(digits.engine.code_digest("K7Q2X9ZPK7Q2X").error().kind(), Kind::CodePolicy);
}

TEST(DevicePairing, SubmissionRefusals) {
  const SigningKey key = key_from(1);
  const SigningKey other = key_from(2);
  struct Case {
    const char* name;
    std::function<Bytes(EngineFixture&)> make;
    Kind kind;
    bool challenge_taken;  // whether the store's challenge was consumed
  };
  const std::vector<Case> cases = {
      {"code of 7 symbols",
       [&](EngineFixture& f) { return pairing_proof(key, f.open_challenge(PairingBinding{}), "K7Q2X9Z"); },
       Kind::CodePolicy, false},
      {"header kid of another key",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(PairingBinding{});
         PairingProof p;
         p.challenge_id = c.challenge_id;
         p.nonce = c.nonce;
         p.pairing_code = base::SecretString(kCode);
         p.public_key = key.public_key();
         return sign_cose_sign1(encode_pairing_proof(p), build_device_aad(DeviceSigner::DevicePairing, kEngineAudience),
                                other);
       },
       Kind::KidMismatch, false},
      {"signed for another audience",
       [&](EngineFixture& f) {
         const Challenge c = f.open_challenge(PairingBinding{});
         PairingProof p;
         p.challenge_id = c.challenge_id;
         p.nonce = c.nonce;
         p.pairing_code = base::SecretString(kCode);
         p.public_key = key.public_key();
         return sign_pairing_proof(p, key, "https://elsewhere.example")->to_bytes();
       },
       Kind::BadSignature, false},
      {"nonce differs",
       [&](EngineFixture& f) {
         Challenge c = f.open_challenge(PairingBinding{});
         c.nonce[31] ^= 1;
         return pairing_proof(key, c);
       },
       Kind::ChallengeMismatch, true},
      {"device-auth challenge",
       [&](EngineFixture& f) {
         return pairing_proof(key, f.open_challenge(DeviceAuthBinding{key_fingerprint(key.public_key())}));
       },
       Kind::Challenge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    const Bytes proof = c.make(f);
    const std::uint64_t decoys = decoy_verification_count();
    auto got = f.engine.submit_pairing(proof, kT0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    EXPECT_EQ(decoy_verification_count(), decoys);  // self-signed: never a decoy check
    EXPECT_EQ(f.store->live_challenges(kT0), c.challenge_taken ? 0u : 1u);
    EXPECT_EQ(f.store->open_pairings(kT0), 0u);
    EXPECT_EQ(f.event_texts(), std::vector<std::string>{"VerificationFailed(DevicePairing, " + got.error().debug() + ")"});
  }
}

TEST(DevicePairing, StoreOutcomesOfRepeatedSubmissions) {
  EngineFixture f;
  const SigningKey key = key_from(1);
  const SigningKey rival = key_from(2);
  auto first = f.engine.submit_pairing(pairing_proof(key, f.open_challenge(PairingBinding{})), kT0);
  auto again = f.engine.submit_pairing(pairing_proof(key, f.open_challenge(PairingBinding{})), kT0 + 1);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->outcome, SubmitOutcome::Resubmitted);
  EXPECT_EQ(again->pairing_id, first->pairing_id);
  auto contested = f.engine.submit_pairing(pairing_proof(rival, f.open_challenge(PairingBinding{})), kT0 + 2);
  ASSERT_TRUE(contested.has_value());
  EXPECT_EQ(contested->outcome, SubmitOutcome::Contested);

  // A contested code can no longer be confirmed.
  auto confirm = f.engine.confirm_pairing(kCode, 0, tenant_of(1), short_fp(key), kT0 + 3);
  ASSERT_FALSE(confirm.has_value());
  EXPECT_EQ(confirm.error().kind(), Kind::PairingContested);
  EXPECT_EQ(f.event_texts().back(), "ConfirmRefused(PairingContested)");
}

TEST(DevicePairing, ConfirmationFailuresAndTheirEvents) {
  const SigningKey key = key_from(1);
  struct Case {
    const char* name;
    std::function<std::expected<ConfirmAnswer, IdentityError>(EngineFixture&)> run;
    Kind kind;
    std::vector<std::string> tail;  // last events, in order
  };
  const std::vector<Case> cases = {
      {"code of 7 symbols",
       [&](EngineFixture& f) { return f.engine.confirm_pairing("K7Q2X9Z", 0, tenant_of(1), short_fp(key), kT0); },
       Kind::CodePolicy, {"ConfirmRefused(CodePolicy)"}},
      {"closed code",
       [&](EngineFixture& f) {
         pair(f, key);
         return f.engine.confirm_pairing(kCode, 0, tenant_of(1), short_fp(key), kT0 + 1);
       },
       Kind::PairingClosed, {"ConfirmOnClosedCode", "ConfirmRefused(PairingClosed)"}},
      {"fingerprint read back wrong",
       [&](EngineFixture& f) {
         EXPECT_TRUE(f.engine.submit_pairing(pairing_proof(key, f.open_challenge(PairingBinding{})), kT0));
         auto fp = short_fp(key);
         fp[7] ^= 1;
         return f.engine.confirm_pairing(kCode, 0, tenant_of(1), fp, kT0 + 1);
       },
       Kind::FingerprintMismatch, {"FingerprintMismatch", "ConfirmRefused(FingerprintMismatch)"}},
      {"nothing submitted",
       [&](EngineFixture& f) { return f.engine.confirm_pairing(kCode, 0, tenant_of(1), short_fp(key), kT0); },
       Kind::PairingUnknown, {"ConfirmRefused(PairingUnknown)"}},
      {"pairing expired",
       [&](EngineFixture& f) {
         EXPECT_TRUE(f.engine.submit_pairing(pairing_proof(key, f.open_challenge(PairingBinding{})), kT0));
         return f.engine.confirm_pairing(kCode, 0, tenant_of(1), short_fp(key), kT0 + 300);
       },
       Kind::PairingUnknown, {"ConfirmRefused(PairingUnknown)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    auto got = c.run(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    const auto texts = f.event_texts();
    ASSERT_GE(texts.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(c.tail.size()), texts.end()), c.tail);
  }
}

TEST(DevicePairing, AcceptanceRefusals) {
  const SigningKey key = key_from(1);
  const SigningKey other = key_from(2);
  struct Case {
    const char* name;
    std::function<std::expected<DeviceRecord, IdentityError>(EngineFixture&, const DeviceToken&)> run;
    Kind kind;
  };
  auto challenge_for = [](EngineFixture& f, const DeviceToken& t) {
    return *f.engine.issue_token_challenge(ChallengeBindingTag::PairingAccept, t, 60, kT0);
  };
  const std::vector<Case> cases = {
      {"already accepted",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Challenge c = challenge_for(f, t);
         EXPECT_TRUE(f.engine.accept_pairing(acceptance_for(key, c, t, tenant_of(1)), 0, t, kT0));
         const Challenge c2 = *f.store->issue_challenge(PairingAcceptBinding{t.device_id, t.kid}, 60, kT0);
         const DeviceToken full{t.device_id, t.kid, 2, false};
         return f.engine.accept_pairing(acceptance_for(key, c2, full, tenant_of(1)), 0, full, kT0);
       },
       Kind::NotAwaitingAcceptance},
      {"another tenant",
       [&](EngineFixture& f, const DeviceToken& t) {
         return f.engine.accept_pairing(acceptance_for(key, challenge_for(f, t), t, tenant_of(2)), 0, t, kT0);
       },
       Kind::TenantMismatch},
      {"token of another device",
       [&](EngineFixture& f, const DeviceToken& t) {
         const DeviceToken second = pair(f, other, 1, "K7Q2X9ZQ");
         return f.engine.accept_pairing(acceptance_for(key, challenge_for(f, t), t, tenant_of(1)), 0, second, kT0);
       },
       Kind::DeviceMismatch},
      {"challenge of another device",
       [&](EngineFixture& f, const DeviceToken& t) {
         const DeviceToken second = pair(f, other, 1, "K7Q2X9ZQ");
         const Challenge c = challenge_for(f, second);
         const PairingAcceptance a{c.challenge_id, c.nonce, t.kid, t.device_id, tenant_of(1)};
         return f.engine.accept_pairing(sign_pairing_acceptance(a, key, kEngineAudience)->to_bytes(), 0, t, kT0);
       },
       Kind::ChallengeMismatch},
      {"unknown key",
       [&](EngineFixture& f, const DeviceToken& t) {
         const SigningKey stranger = key_from(7);
         const DeviceToken fake{t.device_id, key_fingerprint(stranger.public_key()), 1, true};
         return f.engine.accept_pairing(acceptance_for(stranger, challenge_for(f, t), fake, tenant_of(1)), 0, fake,
                                        kT0);
       },
       Kind::KeyUnknown},
      {"acceptance time ran out",
       [&](EngineFixture& f, const DeviceToken& t) {
         const Challenge c = *f.store->issue_challenge(PairingAcceptBinding{t.device_id, t.kid}, 60, kT0 + 299);
         return f.engine.accept_pairing(acceptance_for(key, c, t, tenant_of(1)), 0, t, kT0 + 300);
       },
       Kind::AcceptanceExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    const DeviceToken t = pair(f, key, 1);
    auto got = c.run(f, t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    EXPECT_EQ(f.event_texts().back(), "VerificationFailed(DevicePairingAccept, " + got.error().debug() + ")");
  }
}

TEST(DevicePairing, LocalRefusal) {
  EngineFixture f;
  const SigningKey key = key_from(1);
  const DeviceToken t = pair(f, key);
  auto refused = f.engine.refuse_pairing(0, t);
  ASSERT_TRUE(refused.has_value()) << refused.error().display();
  EXPECT_EQ(f.event_texts().back(), "LocalRefused(" + hex_lower(t.device_id) + ")");
  auto after = f.engine.check_device_token(t);
  ASSERT_FALSE(after.has_value());

  // An accepted device cannot be refused.
  EngineFixture g;
  const DeviceToken full = g.enroll(1, key);
  auto no = g.engine.refuse_pairing(0, full);
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().kind(), Kind::NotAwaitingAcceptance);
  EXPECT_EQ(g.event_texts().back(), "VerificationFailed(DevicePairingAccept, NotAwaitingAcceptance)");
}

TEST(DevicePairing, ExpiredAcceptancesAreReportedInTheStoresOrder) {
  EngineFixture f;
  f.engine = f.make(std::nullopt, 60);
  std::vector<Bytes16> ids;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const SigningKey key = key_from(i);
    const Challenge c = f.open_challenge(PairingBinding{});
    const std::string code = std::string("K7Q2X9Z") + static_cast<char>('A' + i);
    ASSERT_TRUE(f.engine.submit_pairing(pairing_proof(key, c, code), kT0));
    auto confirmed = f.engine.confirm_pairing(code, 0, tenant_of(1), short_fp(key), kT0);
    ASSERT_TRUE(confirmed.has_value());
    ids.push_back(confirmed->first);
  }
  const std::size_t before = f.log->recorded_events().size();
  EXPECT_TRUE(f.engine.expire_acceptances(kT0 + 59).empty());
  const std::vector<Bytes16> expired = f.engine.expire_acceptances(kT0 + 60);
  EXPECT_EQ(expired, ids);
  const auto texts = f.event_texts();
  ASSERT_EQ(texts.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(texts[before + i], "AcceptanceExpired(" + hex_lower(expired[i]) + ")");
}

TEST(DevicePairing, ExpirySaturatesAtTheLargestTime) {
  EngineFixture f;
  const SigningKey key = key_from(1);
  const std::uint64_t late = UINT64_MAX - 100;
  const Challenge c = *f.store->issue_challenge(PairingBinding{}, 60, late);
  ASSERT_TRUE(f.engine.submit_pairing(pairing_proof(key, c), late));
  auto lookup = f.engine.code_lookup(kCode, late);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->expiry, UINT64_MAX);
}

}  // namespace
}  // namespace kz::identity
