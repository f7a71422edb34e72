// The contract between the agent and its pop-up module: one entry point that
// makes the desktop pop-ups. The module is built with the agent, by the same
// compiler, and is never unloaded, so C++ types may cross.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "front_end.hpp"
#include "kz/base/thread_owner.hpp"

namespace kovra_wz {

// What the agent hands to the module's window mode.
struct WindowModeEntry {
  // The worker thread's body: the agent's run with the window's bridge.
  std::function<void(std::shared_ptr<GuiBridge>)> run_agent;
  std::function<void(std::string_view)> write_log_line;
};

}  // namespace kovra_wz

extern "C" {
// The caller owns the result; the pop-ups' own threads (notice box,
// indicator) run on `threads`, which must outlive it.
using KovraWzNewDesktopPopups = kovra_wz::ConsolePopups* (*)(kz::base::ThreadOwner* threads);
// Window mode to its end; the process exit code.
using KovraWzRunWindowMode = std::uint8_t (*)(const kovra_wz::WindowModeEntry&);
}

namespace kovra_wz {

inline constexpr const char* kPopupsModuleName = "kovra-wz-popups.so";
inline constexpr const char* kPopupsEntryPoint = "kovra_wz_new_desktop_popups";
inline constexpr const char* kWindowModeEntryPoint = "kovra_wz_run_window_mode";

}  // namespace kovra_wz
