// The TURN-credential client: POST /v1/turn/credentials on the API origin
// with the accepted session authorization as bearer, a strict check of the
// reply, and the per-session slot that runs one fetch in the background
// (a new fetch or dropping the slot aborts the one before).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kz/base/secret.hpp"
#include "kz/net/https_client.hpp"
#include "kz/net/net_error.hpp"
#include "kz/base/channel.hpp"
#include "kz/net/tls_options.hpp"

namespace kz::net {

inline constexpr std::string_view kTurnLogTarget = "kz_agent_net::f7";
inline constexpr std::size_t kTurnMaxServers = 16;
inline constexpr std::size_t kTurnMaxUrls = 16;
inline constexpr std::size_t kTurnMaxTextBytes = 512;

struct TurnClientConfig {
  std::string origin;
  TlsOptions tls;
  std::string user_agent = "kovra-zolt/0.1.0";
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::uint64_t max_response = 65'536;
  bool use_env_proxy = true;
};

TurnClientConfig turn_client_config_default(std::string origin);

// The HTTPS client of a service client built from `config`: its roots,
// time-out, user agent and proxy rule (the origin is the caller's to check).
[[nodiscard]]
std::expected<HttpsClient, NetError> https_client_from(const TurnClientConfig& config, const RootSources& roots);

// Cheap to copy; copies share the TLS configuration and the blocking pool.
class TurnClient {
 public:
  const std::string& endpoint() const noexcept { return endpoint_; }
  std::uint64_t max_response() const noexcept { return max_response_; }
  // Shows the endpoint only.
  std::string debug_string() const;

  boost::asio::awaitable<HttpsResult> request(HttpsRequest request) const {
    return co_https_request(*pool_, client_, std::move(request));
  }

 private:
  friend std::expected<TurnClient, NetError> turn_client_new(const TurnClientConfig&, boost::asio::thread_pool&,
                                                             const RootSources&);
  TurnClient(std::string endpoint, HttpsClient client, std::uint64_t max_response, boost::asio::thread_pool& pool)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), max_response_(max_response), pool_(&pool) {}
  std::string endpoint_;
  HttpsClient client_;
  std::uint64_t max_response_;
  boost::asio::thread_pool* pool_;
};

// The origin passes the common origin rule; the endpoint replaces its path.
[[nodiscard]]
std::expected<TurnClient, NetError> turn_client_new(const TurnClientConfig& config, boost::asio::thread_pool& pool,
                                                    const RootSources& roots = RootSources::from_environment());

// One checked relay; username and credential are wiped when released.
struct TurnServer {
  std::vector<std::string> urls;
  std::optional<kz::base::SecretString> username;
  std::optional<kz::base::SecretString> credential;

  TurnServer() = default;
  TurnServer(TurnServer&&) noexcept = default;
  TurnServer& operator=(TurnServer&&) noexcept = default;
  TurnServer(const TurnServer& o);
  TurnServer& operator=(const TurnServer& o);
  // URLs shown; a present username or credential as "<redacted>".
  std::string debug_string() const;
};

struct TurnGrant {
  std::vector<TurnServer> turn_servers;  // 1 to 16, in reply order
  std::uint64_t expires_at = 0;          // Unix seconds
};

// The 200 body, strictly: Protocol "F7: <reason>" on the first failure.
[[nodiscard]] std::expected<TurnGrant, NetError> validate_turn_grant(std::string_view body);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in Unix seconds (a second of 60 adds 60).
std::optional<std::uint64_t> parse_turn_expiry(std::string_view text);

// Status rules of this client for a reply other than 200.
NetError turn_status_error(std::uint16_t status, std::optional<std::string_view> retry_after);

// The whole fetch; the bearer text is wiped on every path.
boost::asio::awaitable<std::expected<TurnGrant, NetError>> fetch_turn_credentials(
    TurnClient client, std::array<std::uint8_t, 16> session_id, std::vector<std::uint8_t> session_authz);

// A fetch running on its own; abort() stops it (the transfer too) and drops
// whatever it would have produced. Dropping the object aborts it.
class TurnFetchTask {
 public:
  ~TurnFetchTask();
  TurnFetchTask(const TurnFetchTask&) = delete;
  TurnFetchTask& operator=(const TurnFetchTask&) = delete;

  const base::TaskHandle& task() const noexcept;
  // The outcome once the task has finished and was not aborted; given once.
  std::optional<std::expected<TurnGrant, NetError>> take_result();
  void abort();

  struct State;
  explicit TurnFetchTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<TurnFetchTask> spawn_turn_fetch_task(boost::asio::any_io_executor executor, const TurnClient& client,
                                                     std::array<std::uint8_t, 16> session_id,
                                                     std::vector<std::uint8_t> session_authz);

// Held by a session: at most one pending fetch, and the last good grant.
struct TurnCredentialSlot {
  std::optional<TurnClient> client;
  std::optional<TurnGrant> grant;
  std::unique_ptr<TurnFetchTask> pending;  // aborted when replaced or dropped
};

// Without a client: nothing. Otherwise aborts a pending fetch and starts a new one.
void spawn_turn_fetch(TurnCredentialSlot& slot, boost::asio::any_io_executor executor,
                      std::array<std::uint8_t, 16> session_id, std::vector<std::uint8_t> session_authz);
// Stores a grant (true) or logs the failure and keeps the grant held before.
bool await_turn_credentials(TurnCredentialSlot& slot, std::expected<TurnGrant, NetError> outcome);
// Aborts the pending fetch.
void drop_turn_fetch(TurnCredentialSlot& slot);

}  // namespace kz::net
