// One HTTPS exchange (Beast over OpenSSL): https only, HTTP/1.1, no redirects, one
// deadline for the whole exchange, a proxy policy, a byte cap on the reply body
// (checked before the status is looked at) and the first Date, Retry-After and
// Cache-Control values of the reply. Blocking at its core; async_https_request
// runs it on a blocking pool and completes on the caller's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kz/base/secret.hpp"
#include "kz/net/net_error.hpp"
#include "kz/net/tls_options.hpp"

namespace kz::net {

enum class ProxyPolicy {
  Environment,  // HTTPS_PROXY / ALL_PROXY / NO_PROXY (either case)
  None,         // never a proxy, whatever the environment says
};

struct HttpsClientSettings {
  std::shared_ptr<const TlsConfig> tls;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // whole exchange
  std::optional<std::string> user_agent;                        // none: no User-Agent header
  ProxyPolicy proxy = ProxyPolicy::Environment;
};

struct HttpsRequest;
class HttpsClient;
struct HttpsReply;
struct HttpsError;
using HttpsResult = std::expected<HttpsReply, HttpsError>;
HttpsResult perform_https_request(const HttpsClient& client, const HttpsRequest& request, std::stop_token stop);

// Cheap to copy; copies share the TLS configuration and its TLS context.
class HttpsClient {
 public:
  // Fails with Config when no TLS configuration is given, Transport when the
  // TLS context cannot take it.
  [[nodiscard]] static std::expected<HttpsClient, NetError> create(HttpsClientSettings settings);
  const HttpsClientSettings& settings() const noexcept { return settings_; }

 private:
  struct Context;
  HttpsClient(HttpsClientSettings s, std::shared_ptr<Context> c) : settings_(std::move(s)), context_(std::move(c)) {}
  friend HttpsResult perform_https_request(const HttpsClient&, const HttpsRequest&, std::stop_token);
  HttpsClientSettings settings_;
  std::shared_ptr<Context> context_;
};

struct RequestHeader {
  std::string name;
  kz::base::SecretString value;  // wiped on release, whether sensitive or not
  bool sensitive = false;        // never printed by us or the library

  static RequestHeader plain(std::string name, std::string_view value);
  static RequestHeader secret(std::string name, kz::base::SecretString value);
};

// The reply head as far as the clients look at it. Header values are the raw
// bytes of the first header of that name, surrounding white space removed.
struct ReplyHead {
  std::uint16_t status = 0;
  std::optional<std::string> date;
  std::optional<std::string> retry_after;
  std::optional<std::string> cache_control;
  // The status came from a proxy refusing the tunnel (only 407 is reported so).
  bool from_proxy = false;
};

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<RequestHeader> headers;
  std::string body;  // sent only when non-empty or method is POST
  std::uint64_t max_body_bytes = 65536;
  // Called once when the reply head is complete, before any body byte; false
  // stops the exchange (HttpsError::Kind::Stopped, head kept).
  std::function<bool(const ReplyHead&)> on_head;
};

struct HttpsReply {
  ReplyHead head;
  kz::base::Secret body;  // reserved up front at the cap, wiped on release
};

struct HttpsError {
  enum class Kind {
    Request,   // transport failure; `error` describes it
    TooLarge,  // the body passed the cap (declared length or bytes read)
    Stopped,   // on_head said stop, or the stop token fired
  };
  Kind kind = Kind::Request;
  RequestError error;
  std::optional<ReplyHead> head;  // when the head had arrived

  // Request: map_http_error; TooLarge: TooLarge; Stopped: Transport "interrompido".
  NetError to_net_error() const;
};

// Runs the whole exchange on the calling thread.
HttpsResult perform_https_request(const HttpsClient& client, const HttpsRequest& request,
                                  std::stop_token stop = {});

// Visible ASCII: every byte 32..126 or a tab.
bool is_visible_ascii(std::string_view value) noexcept;
// Unsigned decimal seconds: visible ASCII, white space trimmed, one optional
// leading "+", digits only, no 64-bit overflow.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;

// Origin rule of the TURN and device clients; returns the canonical origin text.
[[nodiscard]] std::expected<std::string, NetError> validate_https_origin(std::string_view origin_url);

// Size checks of a byte string by its unpadded base64url length, 64..1024 characters.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> check_base64url_size(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::span<const std::uint8_t>, NetError> check_base64url_size_nonempty(
    std::span<const std::uint8_t> bytes);

// Runs perform_https_request on `pool` and completes with void(HttpsResult) on the
// handler's executor. Cancelling through the handler's cancellation slot stops
// the transfer (it then completes with Kind::Stopped). As with every Asio
// cancellation signal, emit it from the handler's executor.
template <typename CompletionToken>
auto async_https_request(boost::asio::thread_pool& pool, HttpsClient client, HttpsRequest request,
                         CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void(HttpsResult)>(
      [](auto handler, asio::thread_pool& p, HttpsClient c, HttpsRequest r) {
        auto stop = std::make_shared<std::stop_source>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        }
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        asio::post(p, [h = std::move(handler), c = std::move(c), r = std::move(r), stop,
                       work = std::move(work)]() mutable {
          auto result = perform_https_request(c, r, stop->get_token());
          auto hex = work.get_executor();
          asio::dispatch(hex, [h = std::move(h), result = std::move(result)]() mutable {
            auto s = asio::get_associated_cancellation_slot(h);
            if (s.is_connected()) s.clear();
            std::move(h)(std::move(result));
          });
        });
      },
      token, std::ref(pool), std::move(client), std::move(request));
}

inline boost::asio::awaitable<HttpsResult> co_https_request(boost::asio::thread_pool& pool,
                                                            HttpsClient client, HttpsRequest request) {
  co_return co_await async_https_request(pool, std::move(client), std::move(request),
                                         boost::asio::use_awaitable);
}

}  // namespace kz::net
