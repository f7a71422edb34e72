#include "kz/net/https_client.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <array>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sodium.h>

#include "kz/identity/origin.hpp"
#include "kz/proto/base64url.hpp"

namespace kz::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What curl kept of a reply head (100 KB a line, 300 KB in all): more is a
// reply too large.
constexpr std::uint32_t kHeadLimit = 300 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

IoErrorKind io_kind_of(int os_errno) {
  switch (os_errno) {
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    default: return IoErrorKind::Other;
  }
}

CertVerifyReason cert_reason_of(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return CertVerifyReason::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertVerifyReason::NotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CertVerifyReason::UnknownIssuer;
    default: return CertVerifyReason::Other;
  }
}

// Where one exchange goes: the server from the URL, and the proxy tunnel to
// it when the policy and the environment name one.
struct Target {
  std::string host;  // without brackets
  std::string port;
  bool host_is_ip = false;
  std::string host_header;  // host[:port], brackets for IPv6
  std::string path;         // encoded path and query
};

std::optional<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Target t;
  const auto& u = *parsed;
  auto host = std::string(u.encoded_host());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u.host_address());
    t.host_is_ip = true;
  } else {
    t.host = std::string(u.host());
    t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4;
  }
  if (t.host.empty()) return std::nullopt;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string("443");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

std::string lowered(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* env_either(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// NO_PROXY: "*", or names and addresses separated by commas, each matching
// the host itself or (for names) a host ending in "." followed by it.
bool excluded_by_no_proxy(std::string_view host) {
  const char* list = env_either("no_proxy", "NO_PROXY");
  if (list == nullptr) return false;
  const std::string h = lowered(host);
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim_ows(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = lowered(entry);
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

struct Proxy {
  std::string host;
  std::string port;
  bool usable = true;  // false: a proxy is named, in a form this client does not speak
  kz::base::SecretString credentials;  // "user:password" from the proxy URL, for Basic
};

// HTTPS_PROXY, then ALL_PROXY (either case); an http:// proxy or a bare
// host[:port]. A proxy of another scheme fails the exchange rather than
// being bypassed.
std::optional<Proxy> proxy_for(const HttpsClientSettings& s, const Target& t) {
  if (s.proxy == ProxyPolicy::None) return std::nullopt;
  const char* value = env_either("https_proxy", "HTTPS_PROXY");
  if (value == nullptr) value = env_either("all_proxy", "ALL_PROXY");
  if (value == nullptr || excluded_by_no_proxy(t.host)) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || lowered(parsed->scheme()) != "http" || parsed->host().empty()) return Proxy{{}, {}, false};
  Proxy p;
  p.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                : std::string(parsed->host());
  p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : std::string("1080");
  if (parsed->has_userinfo()) {
    // Decoded user and password (percent-escapes resolved), as curl sent them.
    const auto user = parsed->user();
    const auto password = parsed->password();
    auto both = kz::base::SecretString::with_capacity(user.size() + 1 + password.size());
    both.append(user);
    both.append(":");
    both.append(password);
    p.credentials = std::move(both);
  }
  return p;
}

RequestError failure(std::string outer, bool connect = false) {
  RequestError e;
  e.connect = connect;
  e.chain.push_back(ErrorCause::plain(std::move(outer)));
  return e;
}

void add_io(RequestError& e, const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::generic_category() ||
      ec.category() == std::system_category()) {
    const int n = ec.value();
    auto msg = std::error_code(n, std::generic_category()).message();
    e.chain.push_back(ErrorCause::io(io_kind_of(n), fmt::format("{} (os error {})", msg, n)));
  } else {
    e.chain.push_back(ErrorCause::plain(ec.message()));
  }
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Request headers carry bearer tokens and the read buffer a reply's secrets:
// what holds them is wiped before it goes back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    kz::base::wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
using WipedFields = http::basic_fields<WipingAllocator<char>>;
using WipedBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// One exchange on a private io_context run by the calling thread: each step
// is started and the context run until it completes. The whole exchange has
// one deadline (the stream's expiry); a stop request cancels what runs.
class Exchange {
 public:
  Exchange(const HttpsClientSettings& settings, ssl::context& ctx, std::stop_token stop)
      : settings_(settings),
        stream_(io_, ctx),
        stop_(std::move(stop)),
        on_stop_(stop_, [this] {
          asio::post(io_, [this] {
            stopped_ = true;
            beast::get_lowest_layer(stream_).cancel();
          });
        }) {
    beast::get_lowest_layer(stream_).expires_after(settings.timeout);
  }

  HttpsResult run(const HttpsRequest& request);

 private:
  template <typename Start>
  beast::error_code step(Start start) {
    std::optional<beast::error_code> done;
    start([&done](beast::error_code ec, auto&&...) { done = ec; });
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    if (!done) return asio::error::operation_aborted;
    if (stopped_ && !*done) return asio::error::operation_aborted;
    return *done;
  }

  bool timed_out(const beast::error_code& ec) const { return ec == beast::error::timeout; }

  std::unexpected<HttpsError> request_error(RequestError e) {
    HttpsError out;
    out.kind = HttpsError::Kind::Request;
    out.error = std::move(e);
    if (head_done_) out.head = head_;
    return std::unexpected(std::move(out));
  }
  std::unexpected<HttpsError> stopped_error() {
    HttpsError out;
    out.kind = HttpsError::Kind::Stopped;
    if (head_done_) out.head = head_;
    return std::unexpected(std::move(out));
  }
  std::unexpected<HttpsError> too_large() {
    HttpsError out;
    out.kind = HttpsError::Kind::TooLarge;
    if (head_done_) out.head = head_;
    return std::unexpected(std::move(out));
  }
  // A failed step: stopped, timed out, or the step's own failure.
  std::unexpected<HttpsError> step_error(const beast::error_code& ec, const char* outer, bool connect) {
    if (stopped_) return stopped_error();
    if (timed_out(ec)) {
      RequestError e = failure("Timeout was reached", connect);
      e.timeout = true;
      return request_error(std::move(e));
    }
    RequestError e = failure(outer, connect);
    add_io(e, ec);
    return request_error(std::move(e));
  }

  std::optional<HttpsResult> connect(const std::string& host, const std::string& port, bool numeric);
  std::optional<HttpsResult> tunnel(const Target& target, const Proxy& proxy);
  std::optional<HttpsResult> handshake(const Target& target);

  const HttpsClientSettings& settings_;
  asio::io_context io_{1};
  Stream stream_;
  WipedBuffer buffer_;
  std::stop_token stop_;
  std::stop_callback<std::function<void()>> on_stop_;
  bool stopped_ = false;
  ReplyHead head_;
  bool head_done_ = false;
};

std::optional<HttpsResult> Exchange::connect(const std::string& host, const std::string& port, bool numeric) {
  // Resolved on this thread: the exchange already runs on a blocking worker.
  tcp::resolver resolver(io_);
  beast::error_code rec;
  auto flags = numeric ? tcp::resolver::numeric_host | tcp::resolver::numeric_service : tcp::resolver::flags();
  auto endpoints = resolver.resolve(host, port, flags, rec);
  if (rec) {
    RequestError e = failure("Couldn't resolve host name", true);
    e.chain.push_back(ErrorCause::plain(rec.message()));
    return request_error(std::move(e));
  }
  auto& tcp_layer = beast::get_lowest_layer(stream_);
  auto ec = step([&](auto handler) { tcp_layer.async_connect(endpoints, std::move(handler)); });
  if (ec) return step_error(ec, "Couldn't connect to server", true);
  beast::error_code nodelay;
  tcp_layer.socket().set_option(tcp::no_delay(true), nodelay);
  return std::nullopt;
}

std::optional<HttpsResult> Exchange::tunnel(const Target& target, const Proxy& proxy) {
  auto& tcp_layer = beast::get_lowest_layer(stream_);
  http::request<http::empty_body, WipedFields> req{http::verb::connect, target.host_header, 11};
  req.set(http::field::host, target.host_header);
  if (settings_.user_agent) req.set(http::field::user_agent, *settings_.user_agent);
  if (!proxy.credentials.empty()) {
    const auto raw = proxy.credentials.view();
    const std::size_t b64_len = sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL);
    auto encoded = kz::base::SecretString::with_capacity(6 + b64_len);
    encoded.append(std::string_view("Basic "));
    std::vector<char, WipingAllocator<char>> b64(b64_len);
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.append(std::string_view(b64.data()));
    req.set(http::field::proxy_authorization, encoded.view());
  }
  auto ec = step([&](auto handler) { http::async_write(tcp_layer, req, std::move(handler)); });
  if (ec) return step_error(ec, "Failed sending data to the peer", true);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  parser.skip(true);  // a reply to CONNECT has no body
  ec = step([&](auto handler) { http::async_read_header(tcp_layer, buffer_, parser, std::move(handler)); });
  if (ec == http::error::header_limit) return too_large();
  if (ec) return step_error(ec, "Failure when receiving data from the peer", true);
  const auto status = parser.get().result_int();
  if (status == 407) {
    ReplyHead head;
    head.status = 407;
    head.from_proxy = true;
    return HttpsResult(HttpsReply{std::move(head), kz::base::Secret()});
  }
  if (status < 200 || status > 299) {
    return request_error(failure(fmt::format("CONNECT tunnel failed, response {}", status), true));
  }
  if (buffer_.size() != 0) {
    return request_error(failure("Weird server reply", true));
  }
  return std::nullopt;
}

std::optional<HttpsResult> Exchange::handshake(const Target& target) {
  SSL* ssl = stream_.native_handle();
  bool named = false;
  if (target.host_is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
  } else {
    // No partial wildcards ("f*.example.com"), as curl's own name check had it.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 && SSL_set1_host(ssl, target.host.c_str()) == 1;
  }
  if (!named) return request_error(failure("SSL connect error", true));
  auto ec = step([&](auto handler) { stream_.async_handshake(ssl::stream_base::client, std::move(handler)); });
  if (!ec) return std::nullopt;
  if (stopped_ || timed_out(ec)) return step_error(ec, "SSL connect error", true);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    RequestError e = failure("SSL peer certificate or SSH remote key was not OK", true);
    e.chain.push_back(ErrorCause::cert(cert_reason_of(verify), X509_verify_cert_error_string(verify)));
    return request_error(std::move(e));
  }
  RequestError e = failure("SSL connect error", true);
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
    e.chain.push_back(ErrorCause::tls(ec.message()));
  } else {
    add_io(e, ec);
  }
  return request_error(std::move(e));
}

HttpsResult Exchange::run(const HttpsRequest& request) {
  if (stop_.stop_requested()) return stopped_error();
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed || lowered(parsed->scheme()) != "https") {
    return request_error(failure("Unsupported protocol"));
  }
  auto target = parse_target(request.url);
  if (!target) return request_error(failure("URL using bad/illegal format or missing URL"));

  if (auto proxy = proxy_for(settings_, *target)) {
    if (!proxy->usable) return request_error(failure("Unsupported proxy scheme", true));
    if (auto r = connect(proxy->host, proxy->port, false)) return std::move(*r);
    if (auto r = tunnel(*target, *proxy)) return std::move(*r);
  } else {
    if (auto r = connect(target->host, target->port, target->host_is_ip)) return std::move(*r);
  }
  if (auto r = handshake(*target)) return std::move(*r);

  http::request<http::string_body, WipedFields> req;
  req.version(11);
  req.method_string(request.method);
  req.target(target->path);
  req.set(http::field::host, target->host_header);
  if (settings_.user_agent) req.set(http::field::user_agent, *settings_.user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value.view());
  if (request.method == "POST" || !request.body.empty()) {
    req.body() = request.body;
    req.prepare_payload();
  }
  auto ec = step([&](auto handler) { http::async_write(stream_, req, std::move(handler)); });
  kz::base::wipe(req.body().data(), req.body().size());
  if (ec) return step_error(ec, "Failed sending data to the peer", false);

  // Interim 1xx heads are read past; the first final head is the reply's.
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (request.method == "HEAD") parser->skip(true);
    ec = step([&](auto handler) { http::async_read_header(stream_, buffer_, *parser, std::move(handler)); });
    if (ec == http::error::header_limit) return too_large();
    if (ec) return step_error(ec, "Failure when receiving data from the peer", false);
    const auto status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  const auto& fields = parser->get();
  head_.status = static_cast<std::uint16_t>(fields.result_int());
  for (const auto& f : fields) {
    auto name = f.name_string();
    auto value = trim_ows(std::string_view(f.value().data(), f.value().size()));
    auto keep_first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::string(value);
    };
    if (iequals(name, "date")) {
      keep_first(head_.date);
    } else if (iequals(name, "retry-after")) {
      keep_first(head_.retry_after);
    } else if (iequals(name, "cache-control")) {
      keep_first(head_.cache_control);
    }
  }
  head_done_ = true;
  if (auto declared = parser->content_length(); declared && *declared > request.max_body_bytes) return too_large();
  if (request.on_head && !request.on_head(head_)) return stopped_error();

  auto body = kz::base::Secret::with_capacity(static_cast<std::size_t>(request.max_body_bytes));
  std::array<char, 16384> chunk{};
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    ec = step([&](auto handler) { http::async_read(stream_, buffer_, *parser, std::move(handler)); });
    const auto n = chunk.size() - parser->get().body().size;
    if (n > 0) {
      const bool fits = static_cast<std::uint64_t>(body.size()) + n <= request.max_body_bytes &&
                        body.append({reinterpret_cast<const std::uint8_t*>(chunk.data()), n});
      kz::base::wipe(chunk.data(), n);
      if (!fits) return too_large();
    }
    if (ec == http::error::need_buffer) continue;
    // A body that runs to the end of the connection ends without TLS's
    // closing alert at many servers.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      beast::error_code eof;
      parser->put_eof(eof);
      if (!eof) break;
    }
    if (ec) return step_error(ec, "Failure when receiving data from the peer", false);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
  return HttpsReply{std::move(head_), std::move(body)};
}

}  // namespace

struct HttpsClient::Context {
  ssl::context ssl{ssl::context::tls_client};
};

std::expected<HttpsClient, NetError> HttpsClient::create(HttpsClientSettings settings) {
  if (!settings.tls) return std::unexpected(NetError::Config{"TLS ausente"});
  auto context = std::make_shared<Context>();
  if (!settings.tls->apply_to(context->ssl.native_handle())) {
    return std::unexpected(NetError::Transport{"contexto TLS indisponível"});
  }
  return HttpsClient(std::move(settings), std::move(context));
}

RequestHeader RequestHeader::plain(std::string name, std::string_view value) {
  return RequestHeader{std::move(name), kz::base::SecretString(value), false};
}
RequestHeader RequestHeader::secret(std::string name, kz::base::SecretString value) {
  return RequestHeader{std::move(name), std::move(value), true};
}

NetError HttpsError::to_net_error() const {
  switch (kind) {
    case Kind::TooLarge: return NetError::TooLarge{};
    case Kind::Stopped: return NetError::Transport{"interrompido"};
    case Kind::Request: break;
  }
  return map_http_error(error);
}

HttpsResult perform_https_request(const HttpsClient& client, const HttpsRequest& request, std::stop_token stop) {
  Exchange exchange(client.settings(), client.context_->ssl, std::move(stop));
  return exchange.run(request);
}

bool is_visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
  if (!is_visible_ascii(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::expected<std::string, NetError> validate_https_origin(std::string_view origin_url) {
  auto parsed = boost::urls::parse_uri(origin_url);
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  if (!parsed || lower(parsed->scheme()) != "https") {
    return std::unexpected(NetError::Config{"a origem F4 tem de ser https"});
  }
  const auto& u = *parsed;
  if (u.has_userinfo()) return std::unexpected(NetError::Config{"origem com credenciais"});
  if (u.has_query() || u.has_fragment() || !(u.encoded_path().empty() || u.encoded_path() == "/")) {
    return std::unexpected(NetError::Config{"origem com caminho, consulta ou fragmento"});
  }
  std::string origin = "https://" + lower(u.encoded_host());
  if (u.has_port() && !u.port().empty() && u.port() != "443") origin += ":" + std::string(u.port());
  auto canonical = kz::identity::canonical_origin(origin);
  if (!canonical) return std::unexpected(NetError::Config{"origem não canônica"});
  return *canonical;
}

std::expected<std::span<const std::uint8_t>, std::string> check_base64url_size(
    std::span<const std::uint8_t> bytes) {
  auto len = kz::proto::base64url_encoded_len(bytes.size());
  if (len < 64 || len > 1024) return std::unexpected(std::string("tamanho base64url fora dos limites"));
  return bytes;
}

std::expected<std::span<const std::uint8_t>, NetError> check_base64url_size_nonempty(
    std::span<const std::uint8_t> bytes) {
  auto len = kz::proto::base64url_encoded_len(bytes.size());
  if (bytes.empty() || len < 64 || len > 1024) return std::unexpected(NetError::TooLarge{});
  return bytes;
}

}  // namespace kz::net
