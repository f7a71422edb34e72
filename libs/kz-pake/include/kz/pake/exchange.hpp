// The agent's side of the code-based key exchange: one run per session, fed
// the operator's `pake` messages (seq 0 and 2), answering seq 1, with the
// attempt accounting of the access code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "kz/pake/access_code.hpp"
#include "kz/pake/binding.hpp"
#include "kz/pake/cpace.hpp"
#include "kz/pake/error.hpp"
#include "kz/pake/random.hpp"
#include "kz/proto/message.hpp"

namespace kz::pake {

// The largest `pake` payload the contract carries, in base64url characters.
inline constexpr std::size_t kPakePayloadMaxChars = 512;
inline constexpr std::size_t kAgentReplySize = kCpaceMessageSize + kCpaceTagSize;  // 114

// What a successful run yields; `pake_confirm` goes into the signed result
// and the session transcript.
struct PakeOutcome {
  std::string public_id;
  std::string origin;
  Bytes16 session_id{};
  Bytes16 nonce_agent{};
  Bytes16 nonce_operator{};
  Bytes32 agent_pk{};
  Sid sid{};
  Bytes32 pake_confirm{};

  friend bool operator==(const PakeOutcome&, const PakeOutcome&) = default;
};

// A step either answers (the reply to send as its own `pake` message) or finishes.
using AgentStep = std::variant<kz::proto::Pake, PakeOutcome>;

class AgentRun {
 public:
  enum class State : std::uint8_t { AwaitingFirst, AwaitingConfirmation, Finished };

  AgentRun(AgentRun&&) noexcept = default;
  AgentRun& operator=(AgentRun&&) noexcept = default;
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  State state() const noexcept { return state_; }
  const PakeBinding& binding() const noexcept { return binding_; }

 private:
  friend std::expected<AgentRun, PakeError> new_agent_pake(PakeBinding, RandomSource&);
  friend std::expected<AgentStep, PakeError> agent_pake_step(AgentRun&, AgentCode&, const kz::proto::Pake&);
  friend void abort_agent_pake(AgentRun&, AgentCode&);

  AgentRun(PakeBinding binding, RandomSource& rng) : binding_(std::move(binding)), rng_(&rng) {}
  [[nodiscard]] std::expected<AgentStep, PakeError> on_first(AgentCode& code, const kz::proto::Pake& msg);
  [[nodiscard]] std::expected<AgentStep, PakeError> on_confirmation(AgentCode& code, const kz::proto::Pake& msg);
  void drop_secrets() noexcept;

  PakeBinding binding_;
  RandomSource* rng_;
  State state_ = State::AwaitingFirst;
  // Held only while awaiting the operator's confirmation.
  Sid sid_{};
  Bytes16 nonce_operator_{};
  CpaceMessageBytes agent_msg_{};
  CpaceMessageBytes operator_msg_{};
  Isk isk_;
};

// Checks the binding's form (Binding) and starts a run awaiting seq 0. The
// random source must outlive the run; it supplies the agent's scalar.
[[nodiscard]]
std::expected<AgentRun, PakeError> new_agent_pake(PakeBinding binding, RandomSource& rng = system_random());

// One received `pake` message of the run's session. Every step ends the run
// unless it returns the seq 1 reply. Errors: Failed (exchange failed, or a
// message that does not fit), CodeInvalid (code exhausted or locked), Rng.
[[nodiscard]]
std::expected<AgentStep, PakeError> agent_pake_step(AgentRun& run, AgentCode& code, const kz::proto::Pake& msg);

// Ends the run early; an attempt awaiting confirmation counts as failed.
void abort_agent_pake(AgentRun& run, AgentCode& code);

}  // namespace kz::pake

template <>
struct fmt::formatter<kz::pake::AgentRun> : fmt::formatter<std::string_view> {
  auto format(const kz::pake::AgentRun&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("AgentRun", ctx);
  }
};
