// One operator session of the agent, as the run sees it: what it hands over
// with a session request, and the outcome the session task gives back. The
// session's own record and steps are the library's business.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kz/core/key_list_source.hpp"
#include "kz/core/session_env.hpp"
#include "kz/core/session_signaling.hpp"
#include "kz/identity/cose.hpp"
#include "kz/pake/access_code.hpp"
#include "kz/proto/message.hpp"

namespace kz::core {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

struct SessionOutcome {
  kz::proto::SessionEndReason reason = kz::proto::SessionEndReason::EndedByAgent;
  bool by_agent = false;  // the agent decided the end and sent session_end itself
  friend bool operator==(const SessionOutcome&, const SessionOutcome&) = default;
};

// The access code shared by the run and its sessions, always used under the mutex.
struct SharedAgentCode {
  explicit SharedAgentCode(kz::pake::AgentCode c) : code(std::move(c)) {}
  std::mutex mutex;
  kz::pake::AgentCode code;
};

// Given by the run with a nimbrel request for its own support ID.
struct CodeExchangeContext {
  std::string public_id;
  std::shared_ptr<const kz::identity::SigningKey> agent_key;  // its public key is agent_pk
  std::shared_ptr<SharedAgentCode> code;
};

// What the run hands to a new session.
struct SessionStart {
  std::shared_ptr<const SessionEnv> env;
  std::shared_ptr<KeyListSource> key_list_store;
  SessionId session_id{};
  // Present for a request on the agent's own support ID (the code exchange).
  std::optional<CodeExchangeContext> code_context;
};

// Runs the session to its end; every failure is an end reason.
boost::asio::awaitable<SessionOutcome> session_task(SessionStart start, SessionSignaling signaling);

}  // namespace kz::core
