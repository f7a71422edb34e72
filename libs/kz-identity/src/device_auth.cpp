#include "kz/identity/device_auth.hpp"

#include <algorithm>
#include <atomic>

#include "kz/base/sodium.hpp"
#include "device_auth_internal.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {

using device_detail::ct_both;
using device_detail::fail;
using Kind = IdentityError::Kind;

namespace {

std::atomic<std::uint64_t> g_decoy_count{0};

// A fresh random key per process: it only has to cost what a real key costs.
const SigningKey& decoy_key() {
  static const SigningKey key = SigningKey::generate();
  return key;
}

}  // namespace

std::uint64_t decoy_verification_count() noexcept { return g_decoy_count.load(std::memory_order_seq_cst); }

std::expected<PairingEngine, IdentityError> new_engine(std::string audience, std::optional<std::string> code_alphabet,
                                                       std::uint64_t pairing_ttl_secs,
                                                       std::shared_ptr<DeviceStore> store,
                                                       std::shared_ptr<PairingEventSink> events,
                                                       std::span<const std::uint8_t, 32> code_key) {
  if (code_alphabet) {
    if (auto ok = check_code_alphabet(*code_alphabet); !ok) return std::unexpected(ok.error());
  }
  PairingEngine engine;
  engine.audience_ = std::move(audience);
  engine.code_alphabet_ = std::move(code_alphabet);
  engine.pairing_ttl_secs_ = std::clamp(pairing_ttl_secs, kMinPairingTtl, kMaxPairingTtl);
  engine.store_ = std::move(store);
  engine.events_ = std::move(events);
  engine.code_key_ = base::Secret(code_key);
  return engine;
}

std::optional<std::string_view> PairingEngine::alphabet_view() const noexcept {
  if (!code_alphabet_) return std::nullopt;
  return std::string_view(*code_alphabet_);
}

std::uint64_t PairingEngine::expiry_from(std::uint64_t now) const noexcept {
  return add_saturating(now, pairing_ttl_secs_);
}

// An unknown kid still costs one signature check, against the decoy key.
std::expected<void, IdentityError> PairingEngine::unknown_key(const CoseSign1& message, DeviceSigner signer) const {
  (void)verify_device_message(message, signer, audience_, decoy_key().public_key());
  g_decoy_count.fetch_add(1, std::memory_order_seq_cst);
  return fail(Kind::KeyUnknown);
}

std::expected<Challenge, IdentityError> PairingEngine::issue_open_challenge(const ChallengeBinding& binding,
                                                                            std::uint64_t validity,
                                                                            std::uint64_t now) const {
  const ChallengeBindingTag tag = binding_tag(binding);
  if (tag != ChallengeBindingTag::DeviceAuth && tag != ChallengeBindingTag::Pairing) return fail(Kind::WrongPurpose);
  auto challenge = store_->issue_challenge(binding, validity, now);
  if (!challenge) return std::unexpected(challenge_error(challenge.error()));
  return std::move(*challenge);
}

std::expected<Challenge, IdentityError> PairingEngine::issue_token_challenge(ChallengeBindingTag tag,
                                                                             const DeviceToken& token,
                                                                             std::uint64_t validity,
                                                                             std::uint64_t now) const {
  if (tag != ChallengeBindingTag::PairingAccept && tag != ChallengeBindingTag::Rotation) {
    return fail(Kind::WrongPurpose);
  }
  auto awaiting = check_device_token(token);
  if (!awaiting) return std::unexpected(awaiting.error());
  ChallengeBinding binding;
  if (tag == ChallengeBindingTag::PairingAccept) {
    if (!*awaiting) return fail(Kind::NotAwaitingAcceptance);
    binding = PairingAcceptBinding{token.device_id, token.kid};
  } else {
    if (*awaiting) return fail(Kind::NotAccepted);
    binding = RotationBinding{token.device_id, token.kid};
  }
  auto challenge = store_->issue_challenge(binding, validity, now);
  if (!challenge) return std::unexpected(challenge_error(challenge.error()));
  return std::move(*challenge);
}

std::expected<bool, IdentityError> PairingEngine::check_device_token(const DeviceToken& token) const {
  auto key = store_->active_key(token.kid);
  if (!key) return fail(Kind::KeyNotActive);
  if (!kz::base::constant_time_equal(key->device_id, token.device_id)) return fail(Kind::DeviceMismatch);
  auto device = store_->device_record(token.device_id);
  if (!device) return fail(Kind::DeviceMismatch);
  const bool same_kid = kz::base::constant_time_equal(device->kid, token.kid);
  if (!same_kid || device->epoch != token.epoch) return fail(Kind::StaleToken);
  switch (device->state) {
    case kDeviceAwaitingAcceptance:
      if (!token.restricted) return fail(Kind::StaleToken);
      return true;
    case kDeviceAccepted:
      if (token.restricted) return fail(Kind::StaleToken);
      return false;
    default:
      return fail(Kind::DeviceRevoked);
  }
}

std::expected<void, IdentityError> PairingEngine::require_active_token(const DeviceToken& token) const {
  auto awaiting = check_device_token(token);
  if (!awaiting) return std::unexpected(awaiting.error());
  if (*awaiting) return fail(Kind::NotAccepted);
  return {};
}

std::expected<DeviceRecord, IdentityError> PairingEngine::verify_device_auth(std::span<const std::uint8_t> proof_bytes,
                                                                             std::uint64_t now) const {
  return device_detail::recording_failure<DeviceRecord>(*events_, DeviceMessageKind::DeviceAuth, [&]()
             -> std::expected<DeviceRecord, IdentityError> {
    auto cose = decode_device_envelope(proof_bytes);
    if (!cose) return std::unexpected(cose.error());
    auto proof = decode_device_auth_proof(cose->payload);
    if (!proof) return std::unexpected(proof.error());
    const Kid kid = kid_from_protected(cose->protected_header);
    auto key = store_->public_key(kid);
    if (!key) {
      auto decoy = unknown_key(*cose, DeviceSigner::DeviceAuth);
      return std::unexpected(decoy.error());
    }
    if (auto ok = verify_device_message(*cose, DeviceSigner::DeviceAuth, audience_, *key); !ok) {
      return std::unexpected(ok.error());
    }
    if (!kz::base::constant_time_equal(proof->kid, kid)) return fail(Kind::KidMismatch);
    auto challenge = store_->take_challenge(proof->challenge_id, ChallengeBindingTag::DeviceAuth, now);
    if (!challenge) return std::unexpected(challenge_error(challenge.error()));
    const auto* binding = std::get_if<DeviceAuthBinding>(&challenge->binding);
    static constexpr Kid kNoKid{};
    const bool bound = ct_both(binding ? std::span<const std::uint8_t>(binding->kid) : kNoKid, kid,
                               challenge->nonce, proof->nonce);
    const bool matches = device_detail::all_of(bound, binding != nullptr, true);
    challenge->wipe_nonce();
    if (!matches) return fail(Kind::ChallengeMismatch);
    if (!store_->active_key(kid)) return fail(Kind::KeyNotActive);
    return store_->record_authentication(proof->challenge_id, kid, now);
  });
}

std::expected<void, IdentityError> PairingEngine::revoke_key(const Kid& kid) const {
  auto result = store_->revoke_key(kid);
  if (result) events_->record(pairing_event::KeyRevoked{kid});
  return result;
}

std::optional<DeviceRecord> PairingEngine::revoke_device(const Bytes16& device_id) const {
  auto record = store_->revoke_device(device_id);
  if (record) events_->record(pairing_event::DeviceRevoked{device_id});
  return record;
}

std::pair<std::uint64_t, std::uint64_t> PairingEngine::store_maintenance(std::uint64_t first,
                                                                         std::uint64_t second) const {
  return store_->maintenance(first, second);
}

}  // namespace kz::identity
