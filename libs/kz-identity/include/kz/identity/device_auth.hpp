// Device pairing engine: checks device messages against single-use
// challenges and delegates every piece of state to a DeviceStore, reporting
// what happened to a PairingEventSink. It holds no mutable state itself.
//
// Callers of refuse_pairing must authenticate the restricted device token
// they pass in: a local refusal carries no signature, the token alone
// authorises it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/identity/device_challenge.hpp"
#include "kz/identity/device_messages.hpp"
#include "kz/identity/device_store.hpp"
#include "kz/identity/errors.hpp"
#include "kz/identity/pairing.hpp"

namespace kz::identity {

inline constexpr std::uint64_t kMinPairingTtl = 1;
inline constexpr std::uint64_t kMaxPairingTtl = 600;

class PairingEngine {
 public:
  PairingEngine(PairingEngine&&) noexcept = default;
  PairingEngine& operator=(PairingEngine&&) noexcept = default;

  const std::string& audience() const noexcept { return audience_; }
  const std::optional<std::string>& code_alphabet() const noexcept { return code_alphabet_; }
  std::uint64_t pairing_ttl_secs() const noexcept { return pairing_ttl_secs_; }

  // ---- challenges, tokens, authentication, revocation
  // DeviceAuth and Pairing only.
  [[nodiscard]] std::expected<Challenge, IdentityError> issue_open_challenge(const ChallengeBinding& binding,
                                                               std::uint64_t validity, std::uint64_t now) const;
  // PairingAccept (device awaiting acceptance) and Rotation (accepted device),
  // bound to the token's device and key.
  [[nodiscard]]
  std::expected<Challenge, IdentityError> issue_token_challenge(ChallengeBindingTag tag, const DeviceToken& token,
                                                                std::uint64_t validity, std::uint64_t now) const;
  // True when the device still awaits local acceptance.
  [[nodiscard]] std::expected<bool, IdentityError> check_device_token(const DeviceToken& token) const;
  [[nodiscard]] std::expected<void, IdentityError> require_active_token(const DeviceToken& token) const;
  [[nodiscard]] std::expected<DeviceRecord, IdentityError> verify_device_auth(std::span<const std::uint8_t> proof,
                                                                std::uint64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> revoke_key(const Kid& kid) const;
  std::optional<DeviceRecord> revoke_device(const Bytes16& device_id) const;
  std::pair<std::uint64_t, std::uint64_t> store_maintenance(std::uint64_t first, std::uint64_t second) const;

  // ---- pairing, local acceptance, rotation
  [[nodiscard]] std::expected<CodeDigest, IdentityError> code_digest(std::string_view code) const;
  [[nodiscard]] std::expected<SubmitAnswer, IdentityError> submit_pairing(std::span<const std::uint8_t> proof,
                                                            std::uint64_t now) const;
  [[nodiscard]]
  std::expected<ConfirmAnswer, IdentityError> confirm_pairing(std::string_view code, std::uint64_t caller_value,
                                                              const Bytes16& caller_id,
                                                              std::span<const std::uint8_t> caller_bytes,
                                                              std::uint64_t now) const;
  [[nodiscard]] std::expected<CodeLookupAnswer, IdentityError> code_lookup(std::string_view code,
                                                             std::uint64_t caller_value) const;
  [[nodiscard]] std::expected<DeviceRecord, IdentityError> accept_pairing(std::span<const std::uint8_t> acceptance,
                                                            std::uint64_t caller_value, const DeviceToken& token,
                                                            std::uint64_t now) const;
  // No signature: the caller must have authenticated `token`.
  [[nodiscard]] std::expected<DeviceRecord, IdentityError> refuse_pairing(std::uint64_t caller_value,
                                                            const DeviceToken& token) const;
  std::vector<Bytes16> expire_acceptances(std::uint64_t now) const;
  [[nodiscard]]
  std::expected<RotationRecord, IdentityError> rotate_device_key(std::span<const std::uint8_t> by_current_key,
                                                                 std::span<const std::uint8_t> by_new_key,
                                                                 const DeviceToken& token, std::uint64_t now) const;

 private:
  friend std::expected<PairingEngine, IdentityError> new_engine(std::string audience,
                                                                std::optional<std::string> code_alphabet,
                                                                std::uint64_t pairing_ttl_secs,
                                                                std::shared_ptr<DeviceStore> store,
                                                                std::shared_ptr<PairingEventSink> events,
                                                                std::span<const std::uint8_t, 32> code_key);
  PairingEngine() = default;

  [[nodiscard]] std::expected<void, IdentityError> unknown_key(const CoseSign1& message, DeviceSigner signer) const;
  std::optional<std::string_view> alphabet_view() const noexcept;
  std::uint64_t expiry_from(std::uint64_t now) const noexcept;

  std::string audience_;
  std::optional<std::string> code_alphabet_;
  std::uint64_t pairing_ttl_secs_ = kMinPairingTtl;
  std::shared_ptr<DeviceStore> store_;
  std::shared_ptr<PairingEventSink> events_;
  base::Secret code_key_;
};

// Lifetime clamped to 1..=600 s. A configured alphabet must pass
// check_code_alphabet (PolicyOutOfBounds otherwise): a repeated symbol would
// overstate the entropy of every code.
[[nodiscard]]
std::expected<PairingEngine, IdentityError> new_engine(std::string audience, std::optional<std::string> code_alphabet,
                                                       std::uint64_t pairing_ttl_secs,
                                                       std::shared_ptr<DeviceStore> store,
                                                       std::shared_ptr<PairingEventSink> events,
                                                       std::span<const std::uint8_t, 32> code_key);

// Signature checks made against the process's decoy key for unknown kids.
std::uint64_t decoy_verification_count() noexcept;

}  // namespace kz::identity
