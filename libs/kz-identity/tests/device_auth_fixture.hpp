// A pairing engine over the in-memory store and event log, with helpers that
// build the device messages a real device would send.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kz/identity/device_auth.hpp"

namespace kz::identity::testing {

inline constexpr std::string_view kEngineAudience = "https://devices.kovra.example";
inline constexpr std::uint64_t kT0 = 1'800'000'000;

inline SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

inline Bytes16 device_id_of(std::uint8_t n) { return filled<16>(n); }
inline Bytes16 tenant_of(std::uint8_t n) { return filled<16>(static_cast<std::uint8_t>(0x70 + n)); }

struct EngineFixture {
  std::shared_ptr<MemoryDeviceStore> store = std::make_shared<MemoryDeviceStore>();
  std::shared_ptr<MemoryEventLog> log = std::make_shared<MemoryEventLog>();
  PairingEngine engine = make(std::nullopt, 300);

  PairingEngine make(std::optional<std::string> alphabet, std::uint64_t ttl) {
    auto e = new_engine(std::string(kEngineAudience), std::move(alphabet), ttl, store, log, filled<32>(0xC0));
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
  }

  // An accepted device with `key` as its first key (key_seq 1, epoch 1).
  DeviceToken enroll(std::uint8_t n, const SigningKey& key, std::uint8_t state = kDeviceAccepted) {
    DeviceRecord record{device_id_of(n), {}, 1, tenant_of(n), state};
    EXPECT_TRUE(store->register_device(record, key.public_key(), 1).has_value());
    return DeviceToken{device_id_of(n), key_fingerprint(key.public_key()), 1, state == kDeviceAwaitingAcceptance};
  }

  Challenge open_challenge(const ChallengeBinding& binding, std::uint64_t now = kT0) {
    auto c = engine.issue_open_challenge(binding, 60, now);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
    return *c;
  }

  Bytes auth_proof(const SigningKey& key, const Challenge& c) {
    DeviceAuthProof p{c.challenge_id, c.nonce, key_fingerprint(key.public_key())};
    return sign_device_auth_proof(p, key, kEngineAudience)->to_bytes();
  }

  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& e : log->recorded_events()) out.push_back(display(e));
    return out;
  }
};

}  // namespace kz::identity::testing
