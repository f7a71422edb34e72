// The window-mode entry: the bridge, the windows, the agent's run on a worker
// thread and the window loop on the calling thread; the exit code is the
// finish's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kz/gui/bridge.hpp"
#include "kz/gui/shell.hpp"

namespace kz::gui {

struct WindowModeHooks {
  // The worker thread's body: runs the agent to completion with the bridge
  // (it reports its own end through it).
  std::function<void(std::shared_ptr<GuiBridge>)> run_worker;
  // The program's log file.
  std::function<void(std::string_view)> write_log_line;
  std::optional<std::string> display;  // none: $DISPLAY
  ShellOptions shell;
  // Called on the window thread once the windows exist (tests, screenshots).
  std::function<void(WindowShell&)> on_created;
  // After the window loop: how long a run still going gets to end (its end
  // command is sent first) before the process ends without it.
  std::chrono::milliseconds worker_grace{3000};
};

// Standard error gets "janela indisponível ({}); use --console" when the
// windows cannot be made; the worker is then never started and the result is 1.
std::uint8_t run_gui_mode(WindowModeHooks hooks);

}  // namespace kz::gui
