// The agent's signed statement that a key exchange succeeded (kind
// wz-pake-result), its verifier, and the instance statement (wz-instance)
// built the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"
#include "kz/pake/binding.hpp"
#include "kz/pake/error.hpp"
#include "kz/pake/exchange.hpp"

namespace kz::pake {

inline constexpr std::string_view kPakeResultPurpose = "wz-pake-result";
inline constexpr std::string_view kInstancePurpose = "wz-instance";
// The contract's bound for `pake_result.cose_sign1`, in base64url characters.
inline constexpr std::size_t kPakeResultMaxChars = 8192;

struct SignedPakeResult {
  kz::identity::Bytes cose_sign1;
  Bytes16 session_id{};
  Bytes32 digest{};  // SHA-256 of cose_sign1: what the session authorization refers to
};

// Signs the outcome with the run's key, the outcome's origin as audience.
// Binding for every problem (another key, a non-canonical origin, a bad
// public_id, an object the contract cannot carry); nothing is signed then.
[[nodiscard]] std::expected<SignedPakeResult, PakeError> sign_pake_result(const PakeOutcome& outcome,
                                                            const kz::identity::SigningKey& key);

// The payload {1: 1, 2: "wz-pake-result", 3: session_id, 4: public_id,
// 5: nonce_agent, 6: pake_confirm}, signed with [label, "agent", audience].
[[nodiscard]] std::expected<kz::identity::Bytes, kz::identity::ContextError> sign_pake_result_token(
    std::string_view public_id, const Bytes16& session_id, const Bytes16& nonce_agent, const Bytes32& pake_confirm,
    const kz::identity::SigningKey& key, std::string_view audience);

struct PakeResultClaims {
  std::string public_id;
  Bytes16 session_id{};
  Bytes16 nonce_agent{};
  Bytes32 pake_confirm{};

  friend bool operator==(const PakeResultClaims&, const PakeResultClaims&) = default;
};

// The operator's check of the agent's statement (the agent never calls it).
[[nodiscard]] std::expected<PakeResultClaims, kz::identity::AuthzError> verify_pake_result(
    std::span<const std::uint8_t> cose_sign1, std::span<const std::uint8_t, 32> agent_pk, std::string_view audience);

struct InstanceClaims {
  Bytes16 id{};
  Bytes32 first{};
  Bytes32 second{};

  friend bool operator==(const InstanceClaims&, const InstanceClaims&) = default;
};

// {1: 1, 2: "wz-instance", 3: id, 4: first, 5: audience, 6: second}, signed
// with [label, "wz-instance", audience].
kz::identity::Bytes sign_instance_statement(const Bytes16& id, const Bytes32& first, const Bytes32& second,
                                            std::string_view audience, const kz::identity::SigningKey& key);
[[nodiscard]] std::expected<InstanceClaims, kz::identity::AuthzError> verify_instance_statement(
    std::span<const std::uint8_t> cose_sign1, std::span<const std::uint8_t, 32> signer_pk, std::string_view audience);

// A valid Ed25519 encoding that is not of small order.
bool usable_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace kz::pake
