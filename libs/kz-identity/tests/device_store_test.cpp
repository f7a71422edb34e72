#include "kz/identity/device_store.hpp"

#include <gtest/gtest.h>

#include "device_auth_fixture.hpp"

namespace kz::identity {
namespace {

using namespace kz::identity::testing;

TEST(MemoryDeviceStore, TakeChallengeTable) {
  MemoryDeviceStore store;
  const Challenge c = *store.issue_challenge(PairingBinding{}, 10, kT0);  // exp kT0 + 10
  const Bytes16 unknown = filled<16>(0xEE);
  const struct {
    const char* name;
    Bytes16 id;
    ChallengeBindingTag tag;
    std::uint64_t now;
    std::optional<ChallengeError> error;  // none: taken
  } steps[] = {
      {"unknown id", unknown, ChallengeBindingTag::Pairing, kT0, ChallengeError::Unknown},
      {"other purpose", c.challenge_id, ChallengeBindingTag::DeviceAuth, kT0, ChallengeError::PurposeMismatch},
      {"after exp", c.challenge_id, ChallengeBindingTag::Pairing, kT0 + 11, ChallengeError::Expired},
      {"at exp", c.challenge_id, ChallengeBindingTag::Pairing, kT0 + 10, std::nullopt},
      {"second take", c.challenge_id, ChallengeBindingTag::Pairing, kT0 + 10, ChallengeError::Consumed},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = store.take_challenge(s.id, s.tag, s.now);
    ASSERT_EQ(got.has_value(), !s.error.has_value());
    if (got) {
      EXPECT_EQ(got->nonce, c.nonce);
    } else {
      EXPECT_EQ(got.error(), *s.error);
    }
  }
}

TEST(MemoryDeviceStore, MaintenanceDropsWhatExpired) {
  MemoryDeviceStore store;
  ASSERT_TRUE(store.issue_challenge(PairingBinding{}, 10, kT0));
  ASSERT_TRUE(store.issue_challenge(PairingBinding{}, 100, kT0));
  PairingSubmission s;
  s.code_digest = filled<32>(1);
  s.public_key = key_from(1).public_key();
  s.fresh = filled<16>(2);
  s.expiry = kT0 + 50;
  ASSERT_EQ(store.submit_pairing(s, kT0)->outcome, SubmitOutcome::New);
  EXPECT_EQ(store.live_challenges(kT0), 2u);
  EXPECT_EQ(store.open_pairings(kT0), 1u);

  EXPECT_EQ(store.maintenance(kT0 + 11, 0), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(store.maintenance(kT0 + 50, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(store.live_challenges(kT0 + 50), 1u);
  EXPECT_EQ(store.open_pairings(kT0 + 50), 0u);
}

TEST(MemoryDeviceStore, SubmissionOutcomes) {
  MemoryDeviceStore store(/*max_open_pairings=*/2);
  auto submission = [](std::uint8_t digest, std::uint8_t key) {
    PairingSubmission s;
    s.code_digest = filled<32>(digest);
    s.public_key = key_from(key).public_key();
    s.fresh = filled<16>(static_cast<std::uint8_t>(digest * 16 + key));
    s.expiry = kT0 + 60;
    return s;
  };
  const struct {
    const char* name;
    PairingSubmission s;
    SubmitOutcome outcome;
  } steps[] = {
      {"first", submission(1, 1), SubmitOutcome::New},
      {"same device again", submission(1, 1), SubmitOutcome::Resubmitted},
      {"second code", submission(2, 2), SubmitOutcome::New},
      {"third code over the limit", submission(3, 3), SubmitOutcome::Saturated},
      {"rival for the first code", submission(1, 4), SubmitOutcome::Contested},
      {"first device after the contest", submission(1, 1), SubmitOutcome::Contested},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto got = store.submit_pairing(step.s, kT0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, step.outcome);
  }
  EXPECT_EQ(kind_name(SubmitOutcome::CodeClosed), "CodeClosed");
}

}  // namespace
}  // namespace kz::identity
