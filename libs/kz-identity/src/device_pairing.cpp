// Pairing submission and confirmation, local acceptance and refusal.
#include "device_auth_internal.hpp"

namespace kz::identity {

using device_detail::ct_both;
using device_detail::fail;
using Kind = IdentityError::Kind;

std::expected<CodeDigest, IdentityError> PairingEngine::code_digest(std::string_view code) const {
  auto normal = normalize_pairing_code(code);
  if (!normal) return std::unexpected(normal.error());
  if (auto ok = check_code_policy(alphabet_view(), normal->view()); !ok) return std::unexpected(ok.error());
  return hmac_sha256(std::span<const std::uint8_t, 32>(code_key_.data(), 32), as_bytes(normal->view()));
}

std::expected<SubmitAnswer, IdentityError> PairingEngine::submit_pairing(std::span<const std::uint8_t> proof_bytes,
                                                                         std::uint64_t now) const {
  auto answer = device_detail::recording_failure<SubmitAnswer>(*events_, DeviceMessageKind::DevicePairing, [&]()
      -> std::expected<SubmitAnswer, IdentityError> {
    auto cose = decode_device_envelope(proof_bytes);
    if (!cose) return std::unexpected(cose.error());
    auto proof = decode_pairing_proof(cose->payload);
    if (!proof) return std::unexpected(proof.error());
    // The code as sent: its normal form was checked by the decoder.
    if (auto ok = check_code_policy(alphabet_view(), proof->pairing_code.view()); !ok) {
      return std::unexpected(ok.error());
    }
    // Self-signed: the header must name the key the payload carries.
    if (!kz::base::constant_time_equal(kid_from_protected(cose->protected_header), proof->kid())) return fail(Kind::KidMismatch);
    if (auto ok = verify_device_message(*cose, DeviceSigner::DevicePairing, audience_, proof->public_key); !ok) {
      return std::unexpected(ok.error());
    }
    auto challenge = store_->take_challenge(proof->challenge_id, ChallengeBindingTag::Pairing, now);
    if (!challenge) return std::unexpected(challenge_error(challenge.error()));
    const bool pairing_binding = std::holds_alternative<PairingBinding>(challenge->binding);
    const bool nonce_ok = kz::base::constant_time_equal(challenge->nonce, proof->nonce);
    challenge->wipe_nonce();
    if (!device_detail::all_of(pairing_binding, nonce_ok, true)) return fail(Kind::ChallengeMismatch);

    PairingSubmission submission;
    submission.code_digest = hmac_sha256(std::span<const std::uint8_t, 32>(code_key_.data(), 32),
                                         as_bytes(proof->pairing_code.view()));
    submission.public_key = proof->public_key;
    submission.challenge_id = proof->challenge_id;
    submission.expiry = expiry_from(now);
    if (!fill_system_random(submission.fresh)) return fail(Kind::Rng);
    return store_->submit_pairing(submission, now);
  });
  if (answer) events_->record(pairing_event::PairingSubmitted{answer->pairing_id, answer->outcome});
  return answer;
}

std::expected<ConfirmAnswer, IdentityError> PairingEngine::confirm_pairing(std::string_view code,
                                                                           std::uint64_t caller_value,
                                                                           const Bytes16& caller_id,
                                                                           std::span<const std::uint8_t> caller_bytes,
                                                                           std::uint64_t now) const {
  auto answer = [&]() -> std::expected<ConfirmAnswer, IdentityError> {
    auto digest = code_digest(code);
    if (!digest) return std::unexpected(digest.error());
    Bytes16 fresh{};
    if (!fill_system_random(fresh)) return fail(Kind::Rng);
    return store_->confirm_pairing(*digest, caller_value, caller_id, caller_bytes, fresh, expiry_from(now), now);
  }();
  if (answer) {
    events_->record(pairing_event::PairingConfirmed{answer->first, answer->second});
    return answer;
  }
  if (answer.error().kind() == Kind::PairingClosed) events_->record(pairing_event::ConfirmOnClosedCode{});
  if (answer.error().kind() == Kind::FingerprintMismatch) events_->record(pairing_event::FingerprintMismatch{});
  events_->record(pairing_event::ConfirmRefused{answer.error()});
  return answer;
}

std::expected<CodeLookupAnswer, IdentityError> PairingEngine::code_lookup(std::string_view code,
                                                                          std::uint64_t caller_value) const {
  auto digest = code_digest(code);
  if (!digest) return std::unexpected(digest.error());
  return store_->code_lookup(*digest, caller_value);
}

std::expected<DeviceRecord, IdentityError> PairingEngine::accept_pairing(std::span<const std::uint8_t> bytes,
                                                                         std::uint64_t caller_value,
                                                                         const DeviceToken& token,
                                                                         std::uint64_t now) const {
  auto record = device_detail::recording_failure<DeviceRecord>(*events_, DeviceMessageKind::DevicePairingAccept, [&]()
      -> std::expected<DeviceRecord, IdentityError> {
    auto cose = decode_device_envelope(bytes);
    if (!cose) return std::unexpected(cose.error());
    auto acceptance = decode_pairing_acceptance(cose->payload);
    if (!acceptance) return std::unexpected(acceptance.error());
    const Kid kid = kid_from_protected(cose->protected_header);
    auto key = store_->public_key(kid);
    if (!key) return std::unexpected(unknown_key(*cose, DeviceSigner::DevicePairingAccept).error());
    if (auto ok = verify_device_message(*cose, DeviceSigner::DevicePairingAccept, audience_, *key); !ok) {
      return std::unexpected(ok.error());
    }
    if (!kz::base::constant_time_equal(acceptance->kid, kid)) return fail(Kind::KidMismatch);
    auto challenge = store_->take_challenge(acceptance->challenge_id, ChallengeBindingTag::PairingAccept, now);
    if (!challenge) return std::unexpected(challenge_error(challenge.error()));
    const auto* binding = std::get_if<PairingAcceptBinding>(&challenge->binding);
    const PairingAcceptBinding none{};
    const PairingAcceptBinding& b = binding ? *binding : none;
    const bool bound = ct_both(b.device_id, acceptance->device_id, b.kid, acceptance->kid);
    const bool nonce_ok = kz::base::constant_time_equal(challenge->nonce, acceptance->nonce);
    const bool matches = device_detail::all_of(bound, nonce_ok, binding != nullptr);
    challenge->wipe_nonce();
    if (!matches) return fail(Kind::ChallengeMismatch);
    if (!ct_both(token.device_id, acceptance->device_id, token.kid, acceptance->kid)) {
      return fail(Kind::DeviceMismatch);
    }
    auto awaiting = check_device_token(token);
    if (!awaiting) return std::unexpected(awaiting.error());
    if (!*awaiting) return fail(Kind::NotAwaitingAcceptance);
    auto device = store_->device_record(acceptance->device_id);
    if (!device) return fail(Kind::DeviceMismatch);
    if (!kz::base::constant_time_equal(device->tenant_id, acceptance->tenant_id)) return fail(Kind::TenantMismatch);
    return store_->accept_device(acceptance->challenge_id, caller_value, acceptance->device_id, acceptance->kid,
                                 acceptance->tenant_id, now);
  });
  if (record) events_->record(pairing_event::LocalAccepted{record->device_id});
  return record;
}

std::expected<DeviceRecord, IdentityError> PairingEngine::refuse_pairing(std::uint64_t caller_value,
                                                                         const DeviceToken& token) const {
  auto record = device_detail::recording_failure<DeviceRecord>(*events_, DeviceMessageKind::DevicePairingAccept, [&]()
      -> std::expected<DeviceRecord, IdentityError> {
    auto awaiting = check_device_token(token);
    if (!awaiting) return std::unexpected(awaiting.error());
    if (!*awaiting) return fail(Kind::NotAwaitingAcceptance);
    return store_->refuse_device(caller_value, token, token.kid, token.epoch);
  });
  if (record) events_->record(pairing_event::LocalRefused{record->device_id});
  return record;
}

std::vector<Bytes16> PairingEngine::expire_acceptances(std::uint64_t now) const {
  std::vector<Bytes16> expired = store_->expire_acceptances(now);
  for (const Bytes16& device_id : expired) events_->record(pairing_event::AcceptanceExpired{device_id});
  return expired;
}

}  // namespace kz::identity
