// The operator's side of the code-based key exchange, for tests and the
// operator double. Not part of the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kz/pake/binding.hpp"
#include "kz/pake/cpace.hpp"
#include "kz/pake/error.hpp"
#include "kz/pake/random.hpp"
#include "kz/proto/message.hpp"

namespace kz::pake {

// After the first message: waiting for the agent's seq 1.
class OperatorAwaitAgent {
 public:
  OperatorAwaitAgent(OperatorAwaitAgent&&) noexcept = default;
  OperatorAwaitAgent& operator=(OperatorAwaitAgent&&) noexcept = default;

  const PakeBinding& binding() const noexcept { return binding_; }
  const Sid& sid() const noexcept { return sid_; }
  const Bytes16& nonce_operator() const noexcept { return nonce_operator_; }

 private:
  friend struct OperatorAccess;
  OperatorAwaitAgent() = default;

  PakeBinding binding_;
  Sid sid_{};
  Bytes16 nonce_operator_{};
  Scalar y_;
  CpaceMessageBytes operator_msg_{};
};

struct OperatorStart {
  OperatorAwaitAgent state;
  kz::proto::Pake first;  // seq 0, with the nonce and the 50-byte message
};

struct OperatorFinish {
  kz::proto::Pake confirmation;  // seq 2, the operator's tag
  Sid sid{};
  Bytes32 pake_confirm{};
};

// Checks the binding's form (Binding), parses the typed code (CodeFormat)
// and builds the first message (Rng when the random source fails).
std::expected<OperatorStart, PakeError> start_operator_pake(const PakeBinding& binding, std::string_view typed_code,
                                                            const Bytes16& nonce_operator,
                                                            RandomSource& rng = system_random());

// Checks the agent's reply (message and tag) and answers with the operator's
// tag. Failed for anything that does not fit, including a wrong code.
std::expected<OperatorFinish, PakeError> finish_operator_pake(OperatorAwaitAgent&& state,
                                                              const kz::proto::Pake& agent_reply);

// A `pake` message within the contract's bounds: seq 0..=7 ("seq fora de
// 0..=7") and a payload of at most 512 base64url characters ("tamanho
// base64url fora dos limites").
std::expected<kz::proto::Pake, std::string> build_pake_message(const Bytes16& session_id, kz::proto::Role role,
                                                               std::uint64_t seq,
                                                               std::optional<Bytes16> nonce_operator,
                                                               std::span<const std::uint8_t> payload);

}  // namespace kz::pake
