// The program entry and the run of one support engagement.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_error.hpp"
#include "outcome.hpp"
#include "front_end.hpp"
#include "kz/net/tls_options.hpp"
#include "settings.hpp"
#include "support_flow.hpp"
#include "support_id.hpp"

namespace kovra_wz {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kUsage = "uso: kovra-wz [--config <arquivo.json>] [--console]";

struct LaunchArgs {
  std::optional<std::string> config_path;
  bool console = false;
};

// The parsed command line, or the exit code after usage was printed to `err`.
std::variant<LaunchArgs, int> parse_command_line(const std::vector<std::string>& args, std::FILE* err);

struct RunSettings {
  // Roots for the service's certificates: the system's store by default.
  kz::net::TlsOptions tls{true, {}};
  SupportIdSettings support_id;
  FrontEndOptions front_end;
  FlowSettings flow;
};

// One engagement, from the settings to the exit code.
// Plain threads it starts (the console reader, the sessions' frame pumps and
// consent prompts) run on `threads`, which the caller stops and joins after it.
boost::asio::awaitable<int> run_agent(LaunchArgs args, std::shared_ptr<GuiBridge> bridge,
                                      boost::asio::thread_pool& blocking,
                                      std::shared_ptr<kz::base::ThreadOwner> threads, const RunSettings& settings);

// run_agent on a runtime of its own (3 I/O threads, 3 blocking workers), then
// a bounded wait for what it started; `on_stuck` runs when something does not
// end within it. `console_popups`: the desktop pop-ups on the run's threads.
// The run's exit code.
int run_with_runtime(const LaunchArgs& launch, std::shared_ptr<GuiBridge> bridge, RunSettings settings,
                     bool console_popups, const std::function<void(int)>& on_stuck);

// Window mode: the windows on this thread, the run on a worker; the exit code
// is the one the window's finish shows. Without a display it fails at once
// ("janela indisponível ({}); use --console", 1), before any request is made.
int run_gui_mode(const LaunchArgs& launch);

int run_main(int argc, char** argv);

}  // namespace kovra_wz
