#include "run.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kz/base/blocking.hpp"
#include "log_file.hpp"
#include "session_ui.hpp"

namespace kovra_wz {

namespace asio = boost::asio;

std::variant<LaunchArgs, int> parse_command_line(const std::vector<std::string>& args, std::FILE* err) {
  LaunchArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-h" || a == "--help") {
      fmt::print(err, "{}\n", kUsage);
      return 2;
    }
    if (a == "--config") {
      if (i + 1 >= args.size()) {
        fmt::print(err, "{}\n", kUsage);
        return 2;
      }
      out.config_path = args[++i];
    } else if (a == "--console") {
      out.console = true;
    } else {
      fmt::print(err, "argumento inesperado: {}\n{}\n", a, kUsage);
      return 2;
    }
  }
  return out;
}

asio::awaitable<int> run_agent(LaunchArgs args, std::shared_ptr<GuiBridge> bridge, asio::thread_pool& blocking,
                               std::shared_ptr<kz::base::ThreadOwner> threads, const RunSettings& settings) {
  auto config = args.config_path ? load_settings(*args.config_path) : default_settings();
  if (!config) {
    std::fprintf(stderr, "erro: %s\n", config.error().display().c_str());
    std::fflush(stderr);
    write_log_line(fmt::format("configuração: {}", config.error().display()));
    if (bridge) bridge->show_finish("error", 1, "WZ-CONFIG");
    co_return 1;
  }
  auto channel = std::make_shared<CommandChannel>(co_await asio::this_coro::executor);
  CommandSender sender(channel);
  // The window's bridge outlives the run, and the channel's wake-up is a timer
  // of this run's io_context: the sink reaches the channel through a gate that
  // the run empties on its way out, so it is never the channel's last owner.
  struct SinkGate {
    std::mutex mutex;
    std::optional<CommandSender> sender;
  };
  auto gate = std::make_shared<SinkGate>();
  gate->sender = sender;
  if (bridge) {
    bridge->set_command_sink([gate] {
      std::lock_guard lock(gate->mutex);
      if (gate->sender) gate->sender->send(RunCommand::Close);
    });
  }
  auto front_end = FrontEnd::create(sender, bridge, settings.front_end);
  // Whatever still sends after the engagement (the console reader, a pop-up's
  // end button, the window) reaches a closed channel, never a gone io_context.
  struct CloseAtEnd {
    std::shared_ptr<CommandChannel> channel;
    std::shared_ptr<SinkGate> gate;
    ~CloseAtEnd() {
      channel->close();
      std::lock_guard lock(gate->mutex);
      gate->sender.reset();
    }
  } close_at_end{channel, gate};

  FlowContext ctx{*config, settings.tls, front_end, sender, channel, blocking, settings.support_id, settings.flow,
                  threads};
  // The start line and the console reader wait until the support-ID request
  // is on its way; nothing reaches the log or the console before then.
  ctx.while_requesting = [&] {
    write_log_line(fmt::format("início kovra-wz {} api={}", kVersion, redact_userinfo(config->servers.api)));
    start_console_command_thread(*threads, front_end);
  };
  auto result = co_await support_flow(ctx);
  // The finish may pause for its notice box: on the blocking pool.
  auto pool = blocking.get_executor();
  if (result) {
    auto entry = end_entry(*result);
    auto finish = [&] { front_end->present_finish(entry.reason_name, entry.exit_code, entry.user_message, std::nullopt); };
    co_await kz::base::run_blocking(pool, std::move(finish));
    co_return entry.exit_code;
  }
  const auto& e = result.error();
  // The failure's reason is written nowhere else: when the log cannot take it
  // (private directory read-only or full), standard error does.
  const auto failure_line = fmt::format("falha {}: {}", e.code, e.message);
  if (!try_write_log_line(failure_line)) {
    std::fprintf(stderr, "%s\n", sanitize_log_text(failure_line).c_str());
    std::fflush(stderr);
  }
  auto finish = [&] {
    front_end->present_finish(reason_name(e.kind), 1, fmt::format("{} (código {})", user_message(e.kind), e.code),
                              e.code);
  };
  co_await kz::base::run_blocking(pool, std::move(finish));
  co_return 1;
}

namespace {

void install_subscriber() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("kovra_wz", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace

int run_with_runtime(const LaunchArgs& launch, std::shared_ptr<GuiBridge> bridge, RunSettings settings,
                     bool console_popups, const std::function<void(int)>& on_stuck) {
  int exit_code = 1;
  // Declared first, so it goes last: its threads may still hold what the
  // run made.
  auto threads = std::make_shared<kz::base::ThreadOwner>();
  if (console_popups) settings.front_end.popups = desktop_popups(threads);
  // One engagement needs few threads: the I/O pool carries the signalling
  // task, the transport loop, its receive tasks and the timers; the blocking
  // pool the HTTPS exchanges (a key-list and a TURN request may overlap),
  // the frame source's start and the finish pause.
  constexpr unsigned kIoThreads = 3;
  constexpr std::size_t kBlockingThreads = 3;
  asio::io_context io(static_cast<int>(kIoThreads));
  asio::thread_pool blocking(kBlockingThreads);
  asio::co_spawn(io, run_agent(launch, std::move(bridge), blocking, threads, settings),
                 [&](std::exception_ptr error, int code) {
                   exit_code = error ? 1 : code;
                   io.stop();
                 });
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1U, kIoThreads) - 1;
  std::vector<std::jthread> io_threads;
  for (unsigned i = 0; i < workers; ++i) io_threads.emplace_back([&io] { io.run(); });
  io.run();
  io_threads.clear();
  // The run's own threads (console reader, frame pumps, consent prompts) and
  // the blocking workers get at most 2 s each to finish; what does not end
  // by then must not hold up the exit.
  const bool threads_ended = threads->stop_and_join_for(std::chrono::seconds(2));
  blocking.stop();
  auto joined = std::async(std::launch::async, [&blocking] { blocking.join(); });
  if (!threads_ended || joined.wait_for(std::chrono::seconds(2)) != std::future_status::ready) on_stuck(exit_code);
  return exit_code;
}

int run_main(int argc, char** argv) {
  // A closed standard output must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  install_subscriber();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_command_line(args, stderr);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto launch = std::get<LaunchArgs>(parsed);

  if (!launch.console) return run_gui_mode(launch);

  RunSettings settings;
  return run_with_runtime(launch, nullptr, settings, true, [](int exit_code) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  });
}

}  // namespace kovra_wz
