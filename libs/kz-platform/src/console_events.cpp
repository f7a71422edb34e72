#include "kz/platform/console_events.hpp"

#include <csignal>

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kz::platform {

namespace {
constexpr std::array<ConsoleSignal, 3> kSignals{{
    {SIGINT, ConsoleEvent::Interrupt},
    {SIGHUP, ConsoleEvent::Close},
    {SIGTERM, ConsoleEvent::Terminate},
}};
}  // namespace

std::span<const ConsoleSignal> console_signals() noexcept { return kSignals; }

boost::asio::awaitable<std::optional<ConsoleEvent>> wait_console_event() {
  namespace asio = boost::asio;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (const auto& s : kSignals) {
    signals.add(s.number, ec);
    if (ec) co_return std::nullopt;
  }
  const int number = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  for (const auto& s : kSignals)
    if (s.number == number) co_return s.event;
  co_return std::nullopt;
}

}  // namespace kz::platform
