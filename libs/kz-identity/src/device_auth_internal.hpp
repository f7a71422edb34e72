// Helpers shared by the engine's source files.
#pragma once

#include <expected>

#include "kz/base/sodium.hpp"
#include "kz/identity/device_auth.hpp"

namespace kz::identity::device_detail {

inline std::unexpected<IdentityError> fail(IdentityError::Kind kind) { return std::unexpected(IdentityError(kind)); }

// Runs `body`; a failure is recorded as VerificationFailed(kind, error) first.
template <typename T, typename Body>
[[nodiscard]]
std::expected<T, IdentityError> recording_failure(PairingEventSink& sink, DeviceMessageKind kind, Body&& body) {
  std::expected<T, IdentityError> result = body();
  if (!result) sink.record(pairing_event::VerificationFailed{kind, result.error()});
  return result;
}

// Both comparisons always run; the results are combined without branching.
inline bool ct_both(std::span<const std::uint8_t> a1, std::span<const std::uint8_t> b1,
                    std::span<const std::uint8_t> a2, std::span<const std::uint8_t> b2) noexcept {
  const bool first = kz::base::constant_time_equal(a1, b1);
  const bool second = kz::base::constant_time_equal(a2, b2);
  return static_cast<bool>(static_cast<unsigned>(first) & static_cast<unsigned>(second));
}

// Combines already computed results without short-circuit branches.
inline bool all_of(bool a, bool b, bool c) noexcept {
  return static_cast<bool>(static_cast<unsigned>(a) & static_cast<unsigned>(b) & static_cast<unsigned>(c));
}

}  // namespace kz::identity::device_detail
