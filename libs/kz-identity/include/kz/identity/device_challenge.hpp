// Single-use challenges that a device answers with a signed device message.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"

namespace kz::identity {

inline constexpr std::uint64_t kMaxChallengeValidity = 120;

enum class ChallengeError : std::uint8_t {
  Unknown = 0,
  Expired = 1,
  PurposeMismatch = 2,
  Consumed = 3,
  InvalidValidity = 4,
  Duplicate = 5,
  Rng = 6,
};
std::string_view display(ChallengeError e) noexcept;
// IdentityError case Challenge carrying this error's text.
IdentityError challenge_error(ChallengeError e);

enum class ChallengeBindingTag : std::uint8_t { DeviceAuth = 0, Pairing = 1, PairingAccept = 2, Rotation = 3 };

struct DeviceAuthBinding {
  Kid kid{};  // the key that must answer
  friend bool operator==(const DeviceAuthBinding&, const DeviceAuthBinding&) = default;
};
struct PairingBinding {
  friend bool operator==(const PairingBinding&, const PairingBinding&) = default;
};
struct PairingAcceptBinding {
  Bytes16 device_id{};
  Kid kid{};
  friend bool operator==(const PairingAcceptBinding&, const PairingAcceptBinding&) = default;
};
struct RotationBinding {
  Bytes16 device_id{};
  Kid kid{};  // the current key
  friend bool operator==(const RotationBinding&, const RotationBinding&) = default;
};
// Alternative index == tag.
using ChallengeBinding = std::variant<DeviceAuthBinding, PairingBinding, PairingAcceptBinding, RotationBinding>;

inline ChallengeBindingTag binding_tag(const ChallengeBinding& b) noexcept {
  return static_cast<ChallengeBindingTag>(b.index());
}
std::string debug_string(const ChallengeBinding& binding);

// The nonce is wiped when the challenge is released.
struct Challenge {
  Bytes16 challenge_id{};
  Bytes32 nonce{};
  ChallengeBinding binding;
  std::uint64_t issued_at = 0;
  std::uint64_t exp = 0;

  Challenge() = default;
  Challenge(const Challenge&) = default;
  Challenge(Challenge&&) noexcept = default;
  Challenge& operator=(const Challenge&) = default;
  Challenge& operator=(Challenge&&) noexcept = default;
  ~Challenge();
  void wipe_nonce() noexcept;
};
// Never shows the nonce.
std::string debug_string(const Challenge& challenge);

// Fills `out` from the operating system's random source; false on failure.
bool fill_system_random(std::span<std::uint8_t> out) noexcept;

// Validity 1..=120 s; exp = now + validity.
[[nodiscard]] std::expected<Challenge, ChallengeError> new_challenge(ChallengeBinding binding, std::uint64_t now,
                                                       std::uint64_t validity);

}  // namespace kz::identity
