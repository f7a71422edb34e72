// A local stand-in for the KOVRA service: an HTTPS server on 127.0.0.1 with a
// test CA made at start, a route table keyed by method and path with scripted
// replies, and hooks that take over WebSocket upgrades on a path. Tests run it
// in-process; the service-double program runs it for the demo.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kz::tools {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;  // target without the query
  std::vector<Header> headers;
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  unsigned status = 200;
  std::vector<Header> headers;  // written in order, repeats allowed
  std::string body;
  std::chrono::milliseconds delay{0};      // before the head is written
  bool chunked = false;                    // body in chunks, no Content-Length
  std::optional<std::uint64_t> declared_length;  // Content-Length to announce instead of the real one
  enum class Fault {
    None,
    CloseBeforeHead,  // clean TLS close without a reply
    ResetBeforeHead,  // TCP reset without a reply
  } fault = Fault::None;
};

using RouteHandler = std::function<ScriptedReply(const HttpRequest&)>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Takes over a connection whose request asked for a WebSocket upgrade on the
// hook's path; `buffer` holds whatever was read beyond the request.
using UpgradeHook = std::function<void(TlsStream stream, BeastRequest request, boost::beast::flat_buffer buffer)>;

enum class LeafProfile {
  Valid,            // signed by the CA, names 127.0.0.1, ::1 and localhost
  Expired,          // its validity ended yesterday
  NotYetValid,      // its validity starts tomorrow
  UntrustedIssuer,  // signed by another CA that is not in the CA file
  WrongName,        // names only other.invalid
};

struct ServiceDoubleOptions {
  std::filesystem::path ca_file;  // where the CA certificate (PEM) is written; empty: a temporary file
  LeafProfile leaf = LeafProfile::Valid;
  unsigned threads = 1;
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Unix seconds for the replies the double builds itself (Date, expiry);
  // empty: the system clock.
  std::function<std::int64_t()> clock;
};

class ServiceDouble {
 public:
  static std::expected<std::unique_ptr<ServiceDouble>, std::string> start(ServiceDoubleOptions options = {});
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  const std::string& ca_pem() const noexcept { return ca_pem_; }
  std::vector<std::uint8_t> ca_der() const;
  // The CA's file name in a c_rehash directory: "<subject hash>.0".
  std::string ca_hash_name() const;

  void add_route(std::string method, std::string path, RouteHandler handler);
  void add_upgrade_hook(std::string path, UpgradeHook hook);
  boost::asio::io_context& io() noexcept { return io_; }
  // The double's clock (Unix seconds), as given in its options.
  const std::function<std::int64_t()>& clock() const noexcept { return options_.clock; }
  boost::asio::ssl::context& tls() noexcept { return tls_; }

  // Every request served by a route, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Stops accepting and joins the threads; idempotent.
  void stop();

 private:
  explicit ServiceDouble(ServiceDoubleOptions options);
  struct Impl;
  friend struct Impl;
  ServiceDoubleOptions options_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::filesystem::path ca_file_;
  bool own_ca_file_ = false;
  std::string ca_pem_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
  std::map<std::string, UpgradeHook> upgrade_hooks_;
  std::vector<HttpRequest> requests_;
};

// One route's scripted replies (each used once, in order) and the requests it saw.
class ScriptedReplies {
 public:
  void push(ScriptedReply reply);
  std::vector<HttpRequest> seen() const;
  // Records the request and takes the next queued reply; none when the queue is empty.
  std::optional<ScriptedReply> take(const HttpRequest& request);

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> queue_;
  std::vector<HttpRequest> seen_;
};

// POST /v1/wz/public-ids: replies from a queue, then the default reply. The
// default is a valid reply built for each request at the double's clock,
// unless set_default fixed one.
class PublicIdsRoute {
 public:
  static std::shared_ptr<PublicIdsRoute> install(ServiceDouble& service);

  void push(ScriptedReply reply) { replies_.push(std::move(reply)); }
  void set_default(ScriptedReply reply);
  std::vector<HttpRequest> seen() const { return replies_.seen(); }

 private:
  ScriptedReply next(const HttpRequest& request);
  ScriptedReplies replies_;
  std::function<std::int64_t()> clock_;
  mutable std::mutex mutex_;
  std::optional<ScriptedReply> default_;
};

// "wz1.<public_id>.<43 characters>"
std::string agent_token_for(std::string_view public_id, char fill = 'A');
// An IMF-fixdate ("Mon, 21 Dec 2026 18:00:00 GMT") for a Unix time.
std::string http_date(std::int64_t unix_seconds);
// "YYYY-MM-DDTHH:MM:SSZ"
std::string utc_timestamp(std::int64_t unix_seconds);
std::int64_t unix_time_now();
// A 201 reply with a valid body: Date `now` (default: the system clock),
// Cache-Control no-store, expiry valid_for after it.
ScriptedReply valid_public_id_reply(std::string public_id = "123456789",
                                    std::chrono::seconds valid_for = std::chrono::minutes(30),
                                    std::optional<std::int64_t> now = std::nullopt);
std::string public_id_body(std::string_view public_id, std::string_view expires_at, std::string_view token);

// Installs the routes the service double program serves.
void install_standard_routes(ServiceDouble& service);

}  // namespace kz::tools
