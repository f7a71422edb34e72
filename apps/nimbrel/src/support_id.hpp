// The support-ID request: the agent's key pair for the run, the POST to the
// service and the strict check of its reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_error.hpp"
#include "kz/base/secret.hpp"
#include "kz/net/https_client.hpp"
#include "kz/net/tls_options.hpp"
#include "settings.hpp"

namespace kovra_wz {

// The run's Ed25519 signing key, from 32 bytes of the system random source.
class AgentKeyPair {
 public:
  static std::shared_ptr<const AgentKeyPair> generate();
  static std::shared_ptr<const AgentKeyPair> from_seed(std::span<const std::uint8_t, 32> seed);
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  // 64 bytes in libsodium's form (seed followed by the public key).
  const kz::base::Secret& secret_key() const noexcept { return secret_key_; }

 private:
  AgentKeyPair() = default;
  std::array<std::uint8_t, 32> public_key_{};
  kz::base::Secret secret_key_;
};

struct SupportIdSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::string user_agent = "kovra-wz/0.1.0";
  std::uint64_t max_body = 4096;
};

struct SupportIdReply {
  std::string public_id;
  std::int64_t expires_at = 0;
  kz::base::SecretString agent_token;
};

// {"agent_pk":"<43 base64url characters>"}
std::string support_id_request_body(std::span<const std::uint8_t, 32> public_key);
// servers.api with the path /v1/wz/public-ids in place of its own.
std::expected<std::string, AppError> support_id_url(const Config& config);
// "wz1." + public_id + "." + 43 characters of the base64url alphabet.
bool token_bound_to(std::string_view token, std::string_view public_id);

// Checks a finished exchange in order: clock (Date), size, status, caching
// header, then the body. `local_unix` is the local clock.
std::expected<SupportIdReply, AppError> check_support_id_result(kz::net::HttpsResult result,
                                                                std::uint64_t local_unix);
// The body alone (steps after the status).
std::expected<SupportIdReply, AppError> check_support_id_body(std::span<const std::uint8_t> body);

// The whole request on `pool`; `now` gives the local clock in Unix seconds.
// The support-ID request on its way: the exchange runs on the blocking pool
// while the caller goes on; result() waits for it and checks the reply.
class PendingSupportId {
 public:
  struct State;
  PendingSupportId(std::shared_ptr<State> state, std::function<std::uint64_t()> now)
      : state_(std::move(state)), now_(std::move(now)) {}
  boost::asio::awaitable<std::expected<SupportIdReply, AppError>> result();

 private:
  std::shared_ptr<State> state_;
  std::function<std::uint64_t()> now_;
};

// Builds the TLS configuration, the client and the URL (their failures are
// the request's) and puts the exchange on `pool` at once; the reply wakes a
// coroutine of `executor`.
std::expected<PendingSupportId, AppError> start_support_id_request(
    boost::asio::thread_pool& pool, boost::asio::any_io_executor executor, const Config& config,
    const kz::net::TlsOptions& tls, const AgentKeyPair& keys, SupportIdSettings settings = {},
    std::function<std::uint64_t()> now = unix_now);

boost::asio::awaitable<std::expected<SupportIdReply, AppError>> request_support_id(
    boost::asio::thread_pool& pool, const Config& config, const kz::net::TlsOptions& tls,
    const AgentKeyPair& keys, SupportIdSettings settings = {}, std::function<std::uint64_t()> now = unix_now);

}  // namespace kovra_wz
