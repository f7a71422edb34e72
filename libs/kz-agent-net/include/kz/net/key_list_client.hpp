// The authorization-key-list client: GET /v1/auth/authz-keys on the
// authentication origin, never through a proxy, with no User-Agent, a 64 KiB
// reply cap and a strict reader of the reply. It yields the signed list's
// bytes; verifying them is the trust store's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kz/net/https_client.hpp"
#include "kz/net/net_error.hpp"
#include "kz/net/tls_options.hpp"

namespace kz::net {

inline constexpr std::uint64_t kAuthzKeysMaxReply = 65'536;
inline constexpr std::size_t kSignedListMinChars = 64;
inline constexpr std::size_t kSignedListMaxChars = 8'192;
inline constexpr std::string_view kKeyListLogTarget = "kz_agent_net::f1";

// Fetches the signed list: its bytes, or the failure's display text.
class KeyListFetcher {
 public:
  virtual ~KeyListFetcher() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch() = 0;
};

class AuthzKeysClient final : public KeyListFetcher {
 public:
  const std::string& endpoint() const noexcept { return endpoint_; }
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch() override;
  // One exchange with this client's settings, on its pool.
  boost::asio::awaitable<HttpsResult> request(HttpsRequest request) const {
    return co_https_request(*pool_, client_, std::move(request));
  }

 private:
  friend std::expected<std::shared_ptr<AuthzKeysClient>, NetError> authz_keys_client_new(
      std::string_view, const TlsOptions&, std::chrono::milliseconds, boost::asio::thread_pool&, const RootSources&);
  AuthzKeysClient(std::string endpoint, HttpsClient client, boost::asio::thread_pool& pool)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), pool_(&pool) {}
  std::string endpoint_;
  HttpsClient client_;
  boost::asio::thread_pool* pool_;
};

// `origin` is servers.auth; its path is replaced by /v1/auth/authz-keys. The
// exchange runs on `pool`, which must outlive the client.
[[nodiscard]] std::expected<std::shared_ptr<AuthzKeysClient>, NetError> authz_keys_client_new(
    std::string_view origin, const TlsOptions& tls, std::chrono::milliseconds timeout, boost::asio::thread_pool& pool,
    const RootSources& roots = RootSources::from_environment());

// The same as a NetError; fetch() shows it by its display text.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> fetch_authz_keys(
    const AuthzKeysClient& client);

// The reply of a 200: {"signed_list", "not_after", "keys"} (or those three as
// an array), strictly; yields the decoded signed_list.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NetError> read_authz_keys_reply(std::string_view body);

// Status rules of this client for a reply other than 200.
NetError authz_keys_status_error(std::uint16_t status);

}  // namespace kz::net
