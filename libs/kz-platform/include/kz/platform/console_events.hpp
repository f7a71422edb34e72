// The console's control events, the role the Windows console control handler
// plays (Ctrl+C, Ctrl+Break, closed console, logoff, shutdown). On POSIX
// these are signals: SIGINT from the terminal, SIGHUP when the terminal goes
// away, SIGTERM at logout or a service stop.
//
//   auto event = co_await kz::platform::wait_console_event();
//   if (event) sender.send(RunCommand::Close);
#pragma once

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace kz::platform {

enum class ConsoleEvent { Interrupt, Close, Terminate };

struct ConsoleSignal {
  int number;
  ConsoleEvent event;
};

// Every signal that stands for a console control event.
std::span<const ConsoleSignal> console_signals() noexcept;

// Waits on the calling coroutine's executor for the next console control
// event; none when the signals cannot be watched or the wait was cancelled.
// While it waits, the signals no longer end the process by themselves.
boost::asio::awaitable<std::optional<ConsoleEvent>> wait_console_event();

}  // namespace kz::platform
