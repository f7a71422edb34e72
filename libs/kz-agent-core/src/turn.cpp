#include "kz/core/turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kz/base/log.hpp"
#include "session_log.hpp"

namespace kz::core {

namespace asio = boost::asio;

void spawn_turn_fetch(TurnSlot& slot, asio::any_io_executor executor, const std::array<std::uint8_t, 16>& session_id,
                      std::span<const std::uint8_t> bearer) {
  if (!slot.client) return;
  if (slot.fetch) slot.fetch->abort();
  slot.fetch = slot.client->spawn_fetch(std::move(executor), session_id, bearer);
}

void store_turn_credentials(TurnSlot& slot, TurnFetchResult result) {
  if (!result) {
    session_log()->warn("F7: credenciais TURN indisponíveis erro={}", result.error());
    return;
  }
  session_log()->debug("F7: credenciais TURN servidores={} expira={}", result->servers.size(), result->expires_at);
  slot.credentials = std::move(*result);
}

asio::awaitable<bool> wait_task_for(const kz::net::TaskHandle& task, Duration limit) {
  if (task.finished()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<kz::net::Waker>(ex);
  // The watcher outlives a wait that gave up; it ends with the task.
  asio::co_spawn(
      ex,
      [task, weak = std::weak_ptr<kz::net::Waker>(waker)]() -> asio::awaitable<void> {
        co_await task.wait();
        if (auto w = weak.lock()) w->notify();
      },
      asio::detached);
  auto deadline = kz::net::Waker::Clock::now() + std::chrono::duration_cast<kz::net::Waker::Clock::duration>(limit);
  while (!task.finished() && kz::net::Waker::Clock::now() < deadline) co_await waker->wait_until(deadline);
  co_return task.finished();
}

}  // namespace kz::core
