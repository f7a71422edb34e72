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

namespace {

class NetTurnFetch final : public TurnFetch {
 public:
  explicit NetTurnFetch(std::unique_ptr<kz::net::TurnFetchTask> task) : task_(std::move(task)) {}
  const kz::base::TaskHandle& task() const override { return task_->task(); }
  std::optional<TurnFetchResult> take_result() override {
    auto result = task_->take_result();
    if (!result) return std::nullopt;
    if (!*result) return TurnFetchResult(std::unexpected(result->error().display()));
    return TurnFetchResult(turn_credentials_from_grant(**result));
  }
  void abort() override { task_->abort(); }

 private:
  std::unique_ptr<kz::net::TurnFetchTask> task_;
};

class NetTurnClient final : public TurnClient {
 public:
  explicit NetTurnClient(kz::net::TurnClient client) : client_(std::move(client)) {}
  std::unique_ptr<TurnFetch> spawn_fetch(asio::any_io_executor executor, const std::array<std::uint8_t, 16>& session_id,
                                         std::span<const std::uint8_t> bearer) override {
    return std::make_unique<NetTurnFetch>(kz::net::spawn_turn_fetch_task(
        std::move(executor), client_, session_id, std::vector<std::uint8_t>(bearer.begin(), bearer.end())));
  }

 private:
  kz::net::TurnClient client_;
};

}  // namespace

std::shared_ptr<TurnClient> make_turn_client(kz::net::TurnClient client) {
  return std::make_shared<NetTurnClient>(std::move(client));
}

TurnCredentials turn_credentials_from_grant(const kz::net::TurnGrant& grant) {
  TurnCredentials out;
  out.expires_at = grant.expires_at;
  for (const auto& server : grant.turn_servers) {
    TurnServer t;
    t.urls = server.urls;
    if (server.username) t.username = std::string(server.username->view());
    if (server.credential) t.credential = server.credential->clone();
    out.servers.push_back(std::move(t));
  }
  return out;
}

asio::awaitable<bool> wait_task_for(const kz::base::TaskHandle& task, Duration limit) {
  if (task.finished()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<kz::base::Waker>(ex);
  // The watcher outlives a wait that gave up; it ends with the task.
  asio::co_spawn(
      ex,
      [task, weak = std::weak_ptr<kz::base::Waker>(waker)]() -> asio::awaitable<void> {
        co_await task.wait();
        if (auto w = weak.lock()) w->notify();
      },
      asio::detached);
  auto deadline = kz::base::Waker::Clock::now() + std::chrono::duration_cast<kz::base::Waker::Clock::duration>(limit);
  while (!task.finished() && kz::base::Waker::Clock::now() < deadline) co_await waker->wait_until(deadline);
  co_return task.finished();
}

}  // namespace kz::core
