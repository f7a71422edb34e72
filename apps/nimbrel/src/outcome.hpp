// How an engagement ended: the session end reasons in protocol order, the
// run's own outcomes, and the table from outcome to reason name, exit code and
// user message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kz/base/channel.hpp"
#include "kz/proto/message.hpp"

namespace kovra_wz {

// The protocol's end reasons, values 0..12 in wire order.
using kz::proto::SessionEndReason;

// 0..12 a session end, then the run's own ends.
enum class RunOutcome : std::uint8_t {
  CodeLocked = 13,
  CodeExpired = 14,
  UserClosed = 15,
  ConnectionLost = 16,
};

inline RunOutcome outcome_of(SessionEndReason r) { return static_cast<RunOutcome>(static_cast<std::uint8_t>(r)); }

struct EndEntry {
  std::string_view reason_name;
  std::uint8_t exit_code;
  std::string_view user_message;
};

// Outcomes above 16 do not exist; they map like ConnectionLost.
EndEntry end_entry(RunOutcome outcome) noexcept;

// The label in "Sessão encerrada ({})."
std::string_view session_end_label(SessionEndReason reason) noexcept;

// End commands on the run's channel.
enum class RunCommand : std::uint8_t { Close = 0, ExpireCode = 1 };
using CommandChannel = kz::base::CommandChannel<RunCommand>;
using CommandSender = kz::base::CommandSender<RunCommand>;

}  // namespace kovra_wz
