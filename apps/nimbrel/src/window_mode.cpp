#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kz/base/log.hpp"
#include "log_file.hpp"
#include "popups_module.hpp"
#include "run.hpp"
#include "session_ui.hpp"

namespace kovra_wz {

namespace {

void window_unavailable(std::string_view why) {
  fmt::print(stderr, "janela indisponível ({}); use --console\n", why);
  std::fflush(stderr);
  write_log_line(fmt::format("janela indisponível: {}", why));
}

}  // namespace

int run_gui_mode(const LaunchArgs& launch) {
  auto entry = window_module_entry(kWindowModeEntryPoint);
  if (!entry) {
    window_unavailable(entry.error());
    return 1;
  }
  WindowModeEntry hooks;
  hooks.write_log_line = [](std::string_view line) { write_log_line(line); };
  hooks.run_agent = [launch](std::shared_ptr<GuiBridge> bridge) {
    RunSettings settings;
    auto keep = bridge;
    try {
      run_with_runtime(launch, std::move(bridge), settings, false, [](int) {
        // Something the run started does not end: the window keeps the
        // finish on screen and the process ends without this thread.
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
      });
    } catch (const std::exception& e) {
      write_log_line(fmt::format("runtime: {}", e.what()));
      keep->show_finish("error", 1, "WZ-RT");
    }
  };
  return reinterpret_cast<KovraWzRunWindowMode>(*entry)(hooks);
}

}  // namespace kovra_wz
