// The session's TURN-credential slot: the client (when one is configured),
// the fetch that is running, and the last credentials received. Fetches run
// on the runtime by themselves; the session only starts, waits on and reads
// them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kz/base/secret.hpp"
#include "kz/core/clock.hpp"
#include "kz/base/channel.hpp"
#include "kz/net/turn_client.hpp"

namespace kz::core {

// One granted relay; the credential texts are wiped when it goes away.
struct TurnServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<kz::base::SecretString> credential;

  TurnServer() = default;
  TurnServer(std::vector<std::string> u, std::optional<std::string> user, std::optional<kz::base::SecretString> cred)
      : urls(std::move(u)), username(std::move(user)), credential(std::move(cred)) {}
  TurnServer(const TurnServer& o) : urls(o.urls), username(o.username) {
    if (o.credential) credential = o.credential->clone();
  }
  TurnServer& operator=(const TurnServer& o) {
    if (this != &o) *this = TurnServer(o);
    return *this;
  }
  TurnServer(TurnServer&&) noexcept = default;
  TurnServer& operator=(TurnServer&&) noexcept = default;
  ~TurnServer() {
    if (username) kz::base::wipe(username->data(), username->size());
  }
};

struct TurnCredentials {
  std::vector<TurnServer> servers;
  std::uint64_t expires_at = 0;  // whole seconds since 1970
};

// The result of a finished fetch: credentials or the failure's text.
using TurnFetchResult = std::expected<TurnCredentials, std::string>;

// One running fetch. `task` finishes when the fetch has ended, with or
// without a result (none when it failed abnormally or was aborted).
class TurnFetch {
 public:
  virtual ~TurnFetch() = default;
  virtual const kz::base::TaskHandle& task() const = 0;
  virtual std::optional<TurnFetchResult> take_result() = 0;
  virtual void abort() = 0;
};

// The TURN-credential client of the settings; the bearer token is the
// session authorization's COSE bytes.
class TurnClient {
 public:
  virtual ~TurnClient() = default;
  virtual std::unique_ptr<TurnFetch> spawn_fetch(boost::asio::any_io_executor executor,
                                                 const std::array<std::uint8_t, 16>& session_id,
                                                 std::span<const std::uint8_t> bearer) = 0;
};

struct TurnSlot {
  std::shared_ptr<TurnClient> client;
  std::unique_ptr<TurnFetch> fetch;
  std::optional<TurnCredentials> credentials;
};

// With a client: aborts a fetch still running and starts a new one. Without
// one: nothing.
void spawn_turn_fetch(TurnSlot& slot, boost::asio::any_io_executor executor,
                      const std::array<std::uint8_t, 16>& session_id, std::span<const std::uint8_t> bearer);

// A failure is logged and the credentials held before are kept; credentials
// replace the held ones.
void store_turn_credentials(TurnSlot& slot, TurnFetchResult result);

// The service's TURN-credential client (kz::net) behind the session's interface.
std::shared_ptr<TurnClient> make_turn_client(kz::net::TurnClient client);
TurnCredentials turn_credentials_from_grant(const kz::net::TurnGrant& grant);

// Waits until the task has finished or `limit` has passed; true when finished.
boost::asio::awaitable<bool> wait_task_for(const kz::base::TaskHandle& task, Duration limit);

}  // namespace kz::core
