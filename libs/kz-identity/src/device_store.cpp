#include "kz/identity/device_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kz/base/sodium.hpp"

namespace kz::identity {
namespace {

IdentityError err(IdentityError::Kind kind) { return IdentityError(kind); }

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view kind_name(SubmitOutcome outcome) noexcept {
  switch (outcome) {
    case SubmitOutcome::New: return "New";
    case SubmitOutcome::Resubmitted: return "Resubmitted";
    case SubmitOutcome::Contested: return "Contested";
    case SubmitOutcome::CodeClosed: return "CodeClosed";
    case SubmitOutcome::Saturated: return "Saturated";
  }
  return "SubmitOutcome";
}

std::string display(const PairingEvent& event) {
  using namespace pairing_event;
  return std::visit(
      Overloaded{
          [](const VerificationFailed& e) {
            return fmt::format("VerificationFailed({}, {})", kind_name(e.kind), e.error.debug());
          },
          [](const PairingSubmitted& e) {
            return fmt::format("PairingSubmitted({}, {})", hex_lower(e.pairing_id), kind_name(e.outcome));
          },
          [](const PairingConfirmed& e) {
            return fmt::format("PairingConfirmed({}, {})", hex_lower(e.first), hex_lower(e.second));
          },
          [](const ConfirmRefused& e) { return fmt::format("ConfirmRefused({})", e.error.debug()); },
          [](const FingerprintMismatch&) { return std::string("FingerprintMismatch"); },
          [](const ConfirmOnClosedCode&) { return std::string("ConfirmOnClosedCode"); },
          [](const LocalAccepted& e) { return fmt::format("LocalAccepted({})", hex_lower(e.device_id)); },
          [](const LocalRefused& e) { return fmt::format("LocalRefused({})", hex_lower(e.device_id)); },
          [](const AcceptanceExpired& e) { return fmt::format("AcceptanceExpired({})", hex_lower(e.device_id)); },
          [](const KeyRotated& e) {
            return fmt::format("KeyRotated({}, {} -> {}, seq {})", hex_lower(e.device_id), hex_lower(e.old_kid),
                               hex_lower(e.new_kid), e.key_seq);
          },
          [](const KeyRevoked& e) { return fmt::format("KeyRevoked({})", hex_lower(e.kid)); },
          [](const DeviceRevoked& e) { return fmt::format("DeviceRevoked({})", hex_lower(e.device_id)); },
      },
      event);
}

std::vector<PairingEvent> clone_event_list(const std::vector<PairingEvent>& events) { return events; }

void MemoryEventLog::record(PairingEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<PairingEvent> MemoryEventLog::recorded_events() const {
  std::lock_guard lock(mutex_);
  return clone_event_list(events_);
}

// ---- MemoryDeviceStore ---------------------------------------------------------

MemoryDeviceStore::DeviceEntry* MemoryDeviceStore::find_device(const Bytes16& device_id) {
  for (auto& d : devices_) {
    if (d.record.device_id == device_id) return &d;
  }
  return nullptr;
}

std::expected<void, IdentityError> MemoryDeviceStore::register_device(const DeviceRecord& device,
                                                                      const PublicKey& public_key,
                                                                      std::uint64_t key_seq) {
  std::lock_guard lock(mutex_);
  const Kid kid = key_fingerprint(public_key);
  if (find_device(device.device_id) != nullptr || keys_.contains(kid) || used_keys_.contains(public_key)) {
    return std::unexpected(err(IdentityError::Kind::Conflict));
  }
  DeviceRecord record = device;
  record.kid = kid;
  devices_.push_back(DeviceEntry{record, UINT64_MAX});
  keys_[kid] = KeyEntry{public_key, device.device_id, key_seq, KeyState::Active};
  used_keys_.insert(public_key);
  return {};
}

std::expected<Challenge, ChallengeError> MemoryDeviceStore::take_challenge(const Bytes16& challenge_id,
                                                                           ChallengeBindingTag expected,
                                                                           std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto it = challenges_.find(challenge_id);
  if (it == challenges_.end()) return std::unexpected(ChallengeError::Unknown);
  HeldChallenge& held = it->second;
  if (held.consumed) return std::unexpected(ChallengeError::Consumed);
  if (now > held.challenge.exp) return std::unexpected(ChallengeError::Expired);
  if (binding_tag(held.challenge.binding) != expected) return std::unexpected(ChallengeError::PurposeMismatch);
  held.consumed = true;
  Challenge out = held.challenge;
  // The tombstone keeps the id (for Consumed) but not the nonce.
  held.challenge.wipe_nonce();
  return out;
}

std::size_t MemoryDeviceStore::live_challenges(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(challenges_.begin(), challenges_.end(), [&](const auto& entry) {
    return !entry.second.consumed && now <= entry.second.challenge.exp;
  }));
}

std::expected<Challenge, ChallengeError> MemoryDeviceStore::issue_challenge(const ChallengeBinding& binding,
                                                                            std::uint64_t validity,
                                                                            std::uint64_t now) {
  auto challenge = new_challenge(binding, now, validity);
  if (!challenge) return std::unexpected(challenge.error());
  std::lock_guard lock(mutex_);
  if (challenges_.contains(challenge->challenge_id)) return std::unexpected(ChallengeError::Duplicate);
  challenges_[challenge->challenge_id] = HeldChallenge{*challenge, false};
  return challenge;
}

std::expected<ActiveKeyRecord, IdentityError> MemoryDeviceStore::active_key(const Kid& kid) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  if (it == keys_.end() || it->second.state != KeyState::Active) {
    return std::unexpected(err(IdentityError::Kind::KeyNotActive));
  }
  return ActiveKeyRecord{it->second.device_id, it->second.key_seq};
}

std::optional<PublicKey> MemoryDeviceStore::public_key(const Kid& kid) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  return it->second.public_key;
}

std::optional<DeviceRecord> MemoryDeviceStore::device_record(const Bytes16& device_id) {
  std::lock_guard lock(mutex_);
  if (const DeviceEntry* d = find_device(device_id)) return d->record;
  return std::nullopt;
}

std::optional<ActiveKeyRecord> MemoryDeviceStore::key_owner(const Kid& kid) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  return ActiveKeyRecord{it->second.device_id, it->second.key_seq};
}

bool MemoryDeviceStore::key_ever_used(const PublicKey& public_key) {
  std::lock_guard lock(mutex_);
  return used_keys_.contains(public_key);
}

bool MemoryDeviceStore::set_device_state(const Bytes16& device_id, std::uint8_t state) {
  std::lock_guard lock(mutex_);
  DeviceEntry* d = find_device(device_id);
  if (d == nullptr) return false;
  d->record.state = state;
  return true;
}

std::expected<void, IdentityError> MemoryDeviceStore::revoke_key(const Kid& kid) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::unexpected(err(IdentityError::Kind::KeyUnknown));
  it->second.state = KeyState::Revoked;
  return {};
}

std::optional<DeviceRecord> MemoryDeviceStore::revoke_device(const Bytes16& device_id) {
  std::lock_guard lock(mutex_);
  DeviceEntry* d = find_device(device_id);
  if (d == nullptr) return std::nullopt;
  d->record.state = kDeviceRevoked;
  for (auto& [kid, key] : keys_) {
    if (key.device_id == device_id) key.state = KeyState::Revoked;
  }
  return d->record;
}

std::size_t MemoryDeviceStore::open_pairings(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(pairings_.begin(), pairings_.end(), [&](const auto& entry) {
    return entry.second.state != PairingState::Closed && now < entry.second.expiry;
  }));
}

std::expected<DeviceRecord, IdentityError> MemoryDeviceStore::record_authentication(const Bytes16&, const Kid& kid,
                                                                                    std::uint64_t) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::unexpected(err(IdentityError::Kind::KeyUnknown));
  DeviceEntry* d = find_device(it->second.device_id);
  if (d == nullptr) return std::unexpected(err(IdentityError::Kind::DeviceMismatch));
  if (d->record.state != kDeviceAwaitingAcceptance && d->record.state != kDeviceAccepted) {
    return std::unexpected(err(IdentityError::Kind::DeviceRevoked));
  }
  return d->record;
}

std::expected<RotationRecord, IdentityError> MemoryDeviceStore::rotate_key(const Bytes16&, const Bytes16& device_id,
                                                                           const Kid& current_kid,
                                                                           std::uint64_t current_key_seq,
                                                                           const PublicKey& new_public_key,
                                                                           std::uint64_t) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(current_kid);
  DeviceEntry* d = find_device(device_id);
  // Compare-and-set on the key the engine checked.
  if (it == keys_.end() || d == nullptr || it->second.state != KeyState::Active ||
      it->second.key_seq != current_key_seq || d->record.kid != current_kid) {
    return std::unexpected(err(IdentityError::Kind::Conflict));
  }
  if (used_keys_.contains(new_public_key)) return std::unexpected(err(IdentityError::Kind::KeyReused));
  const Kid new_kid = key_fingerprint(new_public_key);
  it->second.state = KeyState::Historical;
  keys_[new_kid] = KeyEntry{new_public_key, device_id, current_key_seq + 1, KeyState::Active};
  used_keys_.insert(new_public_key);
  d->record.kid = new_kid;
  d->record.epoch += 1;
  return RotationRecord{device_id, current_kid, new_kid, current_key_seq + 1};
}

std::expected<SubmitAnswer, IdentityError> MemoryDeviceStore::submit_pairing(const PairingSubmission& s,
                                                                             std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto it = pairings_.find(s.code_digest);
  if (it != pairings_.end() && now < it->second.expiry) {
    PairingEntry& p = it->second;
    if (p.state == PairingState::Closed) return SubmitAnswer{p.pairing_id, SubmitOutcome::CodeClosed};
    if (p.state == PairingState::Open && p.public_key == s.public_key) {
      p.expiry = s.expiry;
      return SubmitAnswer{p.pairing_id, SubmitOutcome::Resubmitted};
    }
    // Two devices claim one code: neither may be confirmed with it.
    p.state = PairingState::Contested;
    return SubmitAnswer{p.pairing_id, SubmitOutcome::Contested};
  }
  const auto open = std::count_if(pairings_.begin(), pairings_.end(), [&](const auto& entry) {
    return entry.second.state != PairingState::Closed && now < entry.second.expiry;
  });
  if (static_cast<std::size_t>(open) >= max_open_pairings_) return SubmitAnswer{s.fresh, SubmitOutcome::Saturated};
  if (used_keys_.contains(s.public_key)) return std::unexpected(err(IdentityError::Kind::KeyReused));
  pairings_[s.code_digest] = PairingEntry{s.fresh, s.public_key, s.expiry, PairingState::Open};
  return SubmitAnswer{s.fresh, SubmitOutcome::New};
}

std::expected<CodeLookupAnswer, IdentityError> MemoryDeviceStore::code_lookup(const CodeDigest& digest,
                                                                              std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto it = pairings_.find(digest);
  if (it == pairings_.end() || now >= it->second.expiry) {
    return std::unexpected(err(IdentityError::Kind::PairingUnknown));
  }
  if (it->second.state == PairingState::Closed) return std::unexpected(err(IdentityError::Kind::PairingClosed));
  if (it->second.state == PairingState::Contested) {
    return std::unexpected(err(IdentityError::Kind::PairingContested));
  }
  CodeLookupAnswer answer;
  answer.pairing_id = it->second.pairing_id;
  const Kid kid = key_fingerprint(it->second.public_key);
  std::copy_n(kid.begin(), answer.short_fingerprint.size(), answer.short_fingerprint.begin());
  answer.expiry = it->second.expiry;
  return answer;
}

std::expected<ConfirmAnswer, IdentityError> MemoryDeviceStore::confirm_pairing(
    const CodeDigest& digest, std::uint64_t, const Bytes16& caller_id, std::span<const std::uint8_t> caller_bytes,
    const Bytes16& fresh, std::uint64_t expiry, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto it = pairings_.find(digest);
  if (it == pairings_.end() || now >= it->second.expiry) {
    return std::unexpected(err(IdentityError::Kind::PairingUnknown));
  }
  PairingEntry& p = it->second;
  if (p.state == PairingState::Closed) return std::unexpected(err(IdentityError::Kind::PairingClosed));
  if (p.state == PairingState::Contested) return std::unexpected(err(IdentityError::Kind::PairingContested));
  // The confirming party read the device's short fingerprint back.
  const Kid kid = key_fingerprint(p.public_key);
  if (!kz::base::constant_time_equal(caller_bytes, std::span<const std::uint8_t>(kid.data(), 8))) {
    return std::unexpected(err(IdentityError::Kind::FingerprintMismatch));
  }
  if (find_device(fresh) != nullptr || keys_.contains(kid)) return std::unexpected(err(IdentityError::Kind::Conflict));
  p.state = PairingState::Closed;
  DeviceRecord record{fresh, kid, 1, caller_id, kDeviceAwaitingAcceptance};
  devices_.push_back(DeviceEntry{record, expiry});
  keys_[kid] = KeyEntry{p.public_key, fresh, 1, KeyState::Active};
  used_keys_.insert(p.public_key);
  return ConfirmAnswer{fresh, caller_id};
}

std::expected<DeviceRecord, IdentityError> MemoryDeviceStore::accept_device(const Bytes16&, std::uint64_t,
                                                                            const Bytes16& device_id, const Kid& kid,
                                                                            const Bytes16& tenant_id,
                                                                            std::uint64_t now) {
  std::lock_guard lock(mutex_);
  DeviceEntry* d = find_device(device_id);
  if (d == nullptr || d->record.kid != kid || d->record.tenant_id != tenant_id) {
    return std::unexpected(err(IdentityError::Kind::DeviceMismatch));
  }
  if (d->record.state != kDeviceAwaitingAcceptance) {
    return std::unexpected(err(IdentityError::Kind::NotAwaitingAcceptance));
  }
  if (now >= d->acceptance_deadline) return std::unexpected(err(IdentityError::Kind::AcceptanceExpired));
  d->record.state = kDeviceAccepted;
  d->record.epoch += 1;
  d->acceptance_deadline = UINT64_MAX;
  return d->record;
}

std::expected<DeviceRecord, IdentityError> MemoryDeviceStore::refuse_device(std::uint64_t, const DeviceToken& token,
                                                                            const Kid& kid, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  DeviceEntry* d = find_device(token.device_id);
  if (d == nullptr || d->record.kid != kid || d->record.epoch != epoch) {
    return std::unexpected(err(IdentityError::Kind::Conflict));
  }
  if (d->record.state != kDeviceAwaitingAcceptance) {
    return std::unexpected(err(IdentityError::Kind::NotAwaitingAcceptance));
  }
  d->record.state = kDeviceRevoked;
  if (auto k = keys_.find(kid); k != keys_.end()) k->second.state = KeyState::Revoked;
  return d->record;
}

std::pair<std::uint64_t, std::uint64_t> MemoryDeviceStore::maintenance(std::uint64_t now, std::uint64_t) {
  std::lock_guard lock(mutex_);
  const auto challenges =
      std::erase_if(challenges_, [&](const auto& entry) { return now > entry.second.challenge.exp; });
  const auto pairings = std::erase_if(pairings_, [&](const auto& entry) { return now >= entry.second.expiry; });
  return {challenges, pairings};
}

std::vector<Bytes16> MemoryDeviceStore::expire_acceptances(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  std::vector<Bytes16> expired;
  for (auto& d : devices_) {
    if (d.record.state == kDeviceAwaitingAcceptance && now >= d.acceptance_deadline) {
      d.record.state = kDeviceRevoked;
      if (auto k = keys_.find(d.record.kid); k != keys_.end()) k->second.state = KeyState::Revoked;
      expired.push_back(d.record.device_id);
    }
  }
  return expired;
}

}  // namespace kz::identity
