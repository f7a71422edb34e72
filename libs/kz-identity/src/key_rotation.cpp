// Key rotation: one statement signed by both the current and the new key.
#include "device_auth_internal.hpp"

namespace kz::identity {

using device_detail::ct_both;
using device_detail::fail;
using Kind = IdentityError::Kind;

std::expected<RotationRecord, IdentityError> PairingEngine::rotate_device_key(
    std::span<const std::uint8_t> by_current_key, std::span<const std::uint8_t> by_new_key, const DeviceToken& token,
    std::uint64_t now) const {
  auto record = device_detail::recording_failure<RotationRecord>(*events_, DeviceMessageKind::DeviceRotation, [&]()
      -> std::expected<RotationRecord, IdentityError> {
    auto first = decode_device_envelope(by_current_key);
    if (!first) return std::unexpected(first.error());
    auto second = decode_device_envelope(by_new_key);
    if (!second) return std::unexpected(second.error());
    if (first->payload != second->payload) {
      return std::unexpected(IdentityError::invalid_format("payloads de rotação divergentes"));
    }
    auto statement = decode_rotation_statement(first->payload);
    if (!statement) return std::unexpected(statement.error());
    const Kid new_kid = statement->new_kid();
    if (!ct_both(kid_from_protected(first->protected_header), statement->current_kid,
                 kid_from_protected(second->protected_header), new_kid)) {
      return fail(Kind::KidMismatch);
    }
    auto current_key = store_->public_key(statement->current_kid);
    if (!current_key) return std::unexpected(unknown_key(*first, DeviceSigner::RotationCurrentKey).error());
    if (auto ok = verify_device_message(*first, DeviceSigner::RotationCurrentKey, audience_, *current_key); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = verify_device_message(*second, DeviceSigner::RotationNewKey, audience_, statement->new_public_key);
        !ok) {
      return std::unexpected(ok.error());
    }
    auto challenge = store_->take_challenge(statement->challenge_id, ChallengeBindingTag::Rotation, now);
    if (!challenge) return std::unexpected(challenge_error(challenge.error()));
    const auto* binding = std::get_if<RotationBinding>(&challenge->binding);
    const RotationBinding none{};
    const RotationBinding& b = binding ? *binding : none;
    const bool bound = ct_both(b.device_id, statement->device_id, b.kid, statement->current_kid);
    const bool nonce_ok = kz::base::constant_time_equal(challenge->nonce, statement->nonce);
    const bool matches = device_detail::all_of(bound, nonce_ok, binding != nullptr);
    challenge->wipe_nonce();
    if (!matches) return fail(Kind::ChallengeMismatch);
    if (!ct_both(token.device_id, statement->device_id, token.kid, statement->current_kid)) {
      return fail(Kind::DeviceMismatch);
    }
    auto awaiting = check_device_token(token);
    if (!awaiting) return std::unexpected(awaiting.error());
    if (*awaiting) return fail(Kind::NotAccepted);
    auto active = store_->active_key(statement->current_kid);
    if (!active) return fail(Kind::KeyNotActive);
    if (!kz::base::constant_time_equal(active->device_id, statement->device_id)) return fail(Kind::DeviceMismatch);
    if (active->key_seq == UINT64_MAX || statement->key_seq != active->key_seq + 1) return fail(Kind::KeySeq);
    if (store_->key_ever_used(statement->new_public_key)) return fail(Kind::KeyReused);
    return store_->rotate_key(statement->challenge_id, statement->device_id, statement->current_kid,
                              active->key_seq, statement->new_public_key, now);
  });
  if (record) {
    events_->record(pairing_event::KeyRotated{record->device_id, record->old_kid, record->new_kid, record->key_seq});
  }
  return record;
}

}  // namespace kz::identity
