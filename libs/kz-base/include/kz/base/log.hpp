// Named loggers: targets such as "kovra_wz::media" share the process's sinks.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kz::base {

// The logger for a target, created on first use from the default logger's sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kz::base
