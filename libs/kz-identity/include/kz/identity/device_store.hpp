// What the device pairing engine relies on outside itself: the device store
// that holds all state, the events it reports and their sink, and in-memory
// implementations of both.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/device_challenge.hpp"
#include "kz/identity/device_messages.hpp"
#include "kz/identity/errors.hpp"
#include "kz/identity/pairing.hpp"

namespace kz::identity {

// Device state byte: anything other than these two is revoked.
inline constexpr std::uint8_t kDeviceAwaitingAcceptance = 0;
inline constexpr std::uint8_t kDeviceAccepted = 1;
inline constexpr std::uint8_t kDeviceRevoked = 2;

// What a device presents for operations that need an established device.
struct DeviceToken {
  Bytes16 device_id{};
  Kid kid{};  // the device's current key
  std::uint64_t epoch = 0;
  bool restricted = false;  // still awaiting local acceptance
};

struct ActiveKeyRecord {
  Bytes16 device_id{};
  std::uint64_t key_seq = 0;
};

struct DeviceRecord {
  Bytes16 device_id{};
  Kid kid{};
  std::uint64_t epoch = 0;
  Bytes16 tenant_id{};
  std::uint8_t state = kDeviceAwaitingAcceptance;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct RotationRecord {
  Bytes16 device_id{};
  Kid old_kid{};
  Kid new_kid{};
  std::uint64_t key_seq = 0;
  friend bool operator==(const RotationRecord&, const RotationRecord&) = default;
};

enum class SubmitOutcome : std::uint8_t { New = 0, Resubmitted = 1, Contested = 2, CodeClosed = 3, Saturated = 4 };
std::string_view kind_name(SubmitOutcome outcome) noexcept;

struct PairingSubmission {
  CodeDigest code_digest{};
  PublicKey public_key{};
  Bytes16 challenge_id{};
  Bytes16 fresh{};  // 16 random bytes from the engine
  std::uint64_t expiry = 0;
};

struct SubmitAnswer {
  Bytes16 pairing_id{};
  SubmitOutcome outcome = SubmitOutcome::New;
};

struct ConfirmAnswer {
  Bytes16 first{};   // the new device's id in the memory store
  Bytes16 second{};  // its tenant in the memory store
};

// What a code lookup tells the confirming party before it confirms.
struct CodeLookupAnswer {
  Bytes16 pairing_id{};
  std::array<std::uint8_t, 8> short_fingerprint{};  // first 8 bytes of the device's kid
  std::uint64_t expiry = 0;
};

// Operations in a fixed order (their positions are part of the contract).
// The engine calls 1, 3, 4, 5, 6, 8, 10, 11 and 13 to 21; 0, 2, 7, 9 and 12
// belong to the store's owner.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;

  // 0: adds a device with its first key (setup; not called by the engine).
  [[nodiscard]] virtual std::expected<void, IdentityError> register_device(const DeviceRecord& device,
                                                             const PublicKey& public_key,
                                                             std::uint64_t key_seq) = 0;
  // 1: removes and returns the challenge; Unknown, Expired, PurposeMismatch, Consumed.
  [[nodiscard]] virtual std::expected<Challenge, ChallengeError> take_challenge(const Bytes16& challenge_id,
                                                                  ChallengeBindingTag expected,
                                                                  std::uint64_t now) = 0;
  // 2: challenges held and not yet expired.
  virtual std::size_t live_challenges(std::uint64_t now) = 0;
  // 3: a new challenge kept until taken or expired.
  [[nodiscard]] virtual std::expected<Challenge, ChallengeError> issue_challenge(const ChallengeBinding& binding,
                                                                   std::uint64_t validity, std::uint64_t now) = 0;
  // 4
  [[nodiscard]] virtual std::expected<ActiveKeyRecord, IdentityError> active_key(const Kid& kid) = 0;
  // 5
  virtual std::optional<PublicKey> public_key(const Kid& kid) = 0;
  // 6
  virtual std::optional<DeviceRecord> device_record(const Bytes16& device_id) = 0;
  // 7: the key's device and sequence, whatever its state.
  virtual std::optional<ActiveKeyRecord> key_owner(const Kid& kid) = 0;
  // 8: active, historical or pending anywhere.
  virtual bool key_ever_used(const PublicKey& public_key) = 0;
  // 9: sets a device's state byte; false when unknown.
  virtual bool set_device_state(const Bytes16& device_id, std::uint8_t state) = 0;
  // 10
  [[nodiscard]] virtual std::expected<void, IdentityError> revoke_key(const Kid& kid) = 0;
  // 11
  virtual std::optional<DeviceRecord> revoke_device(const Bytes16& device_id) = 0;
  // 12: pairings submitted and neither confirmed nor expired.
  virtual std::size_t open_pairings(std::uint64_t now) = 0;
  // 13
  [[nodiscard]] virtual std::expected<DeviceRecord, IdentityError> record_authentication(const Bytes16& challenge_id,
                                                                           const Kid& kid, std::uint64_t now) = 0;
  // 14
  [[nodiscard]] virtual std::expected<RotationRecord, IdentityError> rotate_key(const Bytes16& challenge_id,
                                                                  const Bytes16& device_id, const Kid& current_kid,
                                                                  std::uint64_t current_key_seq,
                                                                  const PublicKey& new_public_key,
                                                                  std::uint64_t now) = 0;
  // 15
  [[nodiscard]] virtual std::expected<SubmitAnswer, IdentityError> submit_pairing(const PairingSubmission& submission,
                                                                    std::uint64_t now) = 0;
  // 16
  [[nodiscard]] virtual std::expected<CodeLookupAnswer, IdentityError> code_lookup(const CodeDigest& digest,
                                                                     std::uint64_t caller_value) = 0;
  // 17
  [[nodiscard]] virtual std::expected<ConfirmAnswer, IdentityError> confirm_pairing(const CodeDigest& digest,
                                                                      std::uint64_t caller_value,
                                                                      const Bytes16& caller_id,
                                                                      std::span<const std::uint8_t> caller_bytes,
                                                                      const Bytes16& fresh, std::uint64_t expiry,
                                                                      std::uint64_t now) = 0;
  // 18
  [[nodiscard]] virtual std::expected<DeviceRecord, IdentityError> accept_device(const Bytes16& challenge_id,
                                                                   std::uint64_t caller_value,
                                                                   const Bytes16& device_id, const Kid& kid,
                                                                   const Bytes16& tenant_id, std::uint64_t now) = 0;
  // 19
  [[nodiscard]] virtual std::expected<DeviceRecord, IdentityError> refuse_device(std::uint64_t caller_value,
                                                                   const DeviceToken& token, const Kid& kid,
                                                                   std::uint64_t epoch) = 0;
  // 20
  virtual std::pair<std::uint64_t, std::uint64_t> maintenance(std::uint64_t first, std::uint64_t second) = 0;
  // 21
  virtual std::vector<Bytes16> expire_acceptances(std::uint64_t now) = 0;
};

// ---- events ------------------------------------------------------------------

namespace pairing_event {
struct VerificationFailed {
  DeviceMessageKind kind;
  IdentityError error;
};
struct PairingSubmitted {
  Bytes16 pairing_id{};
  SubmitOutcome outcome = SubmitOutcome::New;
};
struct PairingConfirmed {
  Bytes16 first{};
  Bytes16 second{};
};
struct ConfirmRefused {
  IdentityError error;
};
struct FingerprintMismatch {};
struct ConfirmOnClosedCode {};
struct LocalAccepted {
  Bytes16 device_id{};
};
struct LocalRefused {
  Bytes16 device_id{};
};
struct AcceptanceExpired {
  Bytes16 device_id{};
};
struct KeyRotated {
  Bytes16 device_id{};
  Kid old_kid{};
  Kid new_kid{};
  std::uint64_t key_seq = 0;
};
struct KeyRevoked {
  Kid kid{};
};
struct DeviceRevoked {
  Bytes16 device_id{};
};
}  // namespace pairing_event

using PairingEvent =
    std::variant<pairing_event::VerificationFailed, pairing_event::PairingSubmitted, pairing_event::PairingConfirmed,
                 pairing_event::ConfirmRefused, pairing_event::FingerprintMismatch,
                 pairing_event::ConfirmOnClosedCode, pairing_event::LocalAccepted, pairing_event::LocalRefused,
                 pairing_event::AcceptanceExpired, pairing_event::KeyRotated, pairing_event::KeyRevoked,
                 pairing_event::DeviceRevoked>;

std::string display(const PairingEvent& event);

class PairingEventSink {
 public:
  virtual ~PairingEventSink() = default;
  virtual void record(PairingEvent event) = 0;
};

std::vector<PairingEvent> clone_event_list(const std::vector<PairingEvent>& events);

class MemoryEventLog final : public PairingEventSink {
 public:
  void record(PairingEvent event) override;
  // A copy, in recording order.
  std::vector<PairingEvent> recorded_events() const;
  // Reads the list under the log's mutex.
  template <typename F>
  auto with_events(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const std::vector<PairingEvent>&>(events_));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PairingEvent> events_;
};

// ---- in-memory store ------------------------------------------------------------

// A complete store kept in memory, guarded by one mutex. Pairings are keyed by
// code digest; a confirmation creates the device (id from the engine's fresh
// bytes, tenant from the caller's identifier) awaiting local acceptance until
// the expiry it was given; the caller's byte string must be the first 8 bytes
// of the device's kid (its short fingerprint, read back by the confirming
// party). The caller value of code_lookup is read as the current time; the
// other caller values are not used.
class MemoryDeviceStore final : public DeviceStore {
 public:
  // Open pairings beyond this number are answered Saturated.
  explicit MemoryDeviceStore(std::size_t max_open_pairings = 1024) : max_open_pairings_(max_open_pairings) {}

  [[nodiscard]]
  std::expected<void, IdentityError> register_device(const DeviceRecord& device, const PublicKey& public_key,
                                                     std::uint64_t key_seq) override;
  [[nodiscard]]
  std::expected<Challenge, ChallengeError> take_challenge(const Bytes16& challenge_id, ChallengeBindingTag expected,
                                                          std::uint64_t now) override;
  std::size_t live_challenges(std::uint64_t now) override;
  [[nodiscard]]
  std::expected<Challenge, ChallengeError> issue_challenge(const ChallengeBinding& binding, std::uint64_t validity,
                                                           std::uint64_t now) override;
  [[nodiscard]] std::expected<ActiveKeyRecord, IdentityError> active_key(const Kid& kid) override;
  std::optional<PublicKey> public_key(const Kid& kid) override;
  std::optional<DeviceRecord> device_record(const Bytes16& device_id) override;
  std::optional<ActiveKeyRecord> key_owner(const Kid& kid) override;
  bool key_ever_used(const PublicKey& public_key) override;
  bool set_device_state(const Bytes16& device_id, std::uint8_t state) override;
  [[nodiscard]] std::expected<void, IdentityError> revoke_key(const Kid& kid) override;
  std::optional<DeviceRecord> revoke_device(const Bytes16& device_id) override;
  std::size_t open_pairings(std::uint64_t now) override;
  [[nodiscard]]
  std::expected<DeviceRecord, IdentityError> record_authentication(const Bytes16& challenge_id, const Kid& kid,
                                                                   std::uint64_t now) override;
  [[nodiscard]]
  std::expected<RotationRecord, IdentityError> rotate_key(const Bytes16& challenge_id, const Bytes16& device_id,
                                                          const Kid& current_kid, std::uint64_t current_key_seq,
                                                          const PublicKey& new_public_key,
                                                          std::uint64_t now) override;
  [[nodiscard]] std::expected<SubmitAnswer, IdentityError> submit_pairing(const PairingSubmission& submission,
                                                            std::uint64_t now) override;
  [[nodiscard]] std::expected<CodeLookupAnswer, IdentityError> code_lookup(const CodeDigest& digest,
                                                             std::uint64_t caller_value) override;
  [[nodiscard]]
  std::expected<ConfirmAnswer, IdentityError> confirm_pairing(const CodeDigest& digest, std::uint64_t caller_value,
                                                              const Bytes16& caller_id,
                                                              std::span<const std::uint8_t> caller_bytes,
                                                              const Bytes16& fresh, std::uint64_t expiry,
                                                              std::uint64_t now) override;
  [[nodiscard]]
  std::expected<DeviceRecord, IdentityError> accept_device(const Bytes16& challenge_id, std::uint64_t caller_value,
                                                           const Bytes16& device_id, const Kid& kid,
                                                           const Bytes16& tenant_id, std::uint64_t now) override;
  [[nodiscard]]
  std::expected<DeviceRecord, IdentityError> refuse_device(std::uint64_t caller_value, const DeviceToken& token,
                                                           const Kid& kid, std::uint64_t epoch) override;
  // (now, unused): drops expired challenges and pairings; gives how many of each.
  std::pair<std::uint64_t, std::uint64_t> maintenance(std::uint64_t now, std::uint64_t unused) override;
  std::vector<Bytes16> expire_acceptances(std::uint64_t now) override;

 private:
  enum class KeyState : std::uint8_t { Active, Historical, Revoked };
  struct KeyEntry {
    PublicKey public_key{};
    Bytes16 device_id{};
    std::uint64_t key_seq = 0;
    KeyState state = KeyState::Active;
  };
  struct HeldChallenge {
    Challenge challenge;
    bool consumed = false;
  };
  enum class PairingState : std::uint8_t { Open, Contested, Closed };
  struct PairingEntry {
    Bytes16 pairing_id{};
    PublicKey public_key{};
    std::uint64_t expiry = 0;
    PairingState state = PairingState::Open;
  };
  struct DeviceEntry {
    DeviceRecord record;
    std::uint64_t acceptance_deadline = UINT64_MAX;
  };

  DeviceEntry* find_device(const Bytes16& device_id);

  std::size_t max_open_pairings_;
  std::mutex mutex_;
  std::map<Bytes16, HeldChallenge> challenges_;
  std::map<Kid, KeyEntry> keys_;
  std::set<PublicKey> used_keys_;
  std::vector<DeviceEntry> devices_;  // in creation order
  std::map<CodeDigest, PairingEntry> pairings_;
};

}  // namespace kz::identity
