// The session's log target.
#pragma once

#include <memory>

#include "kz/base/log.hpp"

namespace kz::core {

inline constexpr std::string_view kSessionLogTarget = "kz_agent_core::session";

inline const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto log = kz::base::logger(kSessionLogTarget);
  return log;
}

}  // namespace kz::core
