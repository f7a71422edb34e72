#include "kz/net/https_client.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "kz/identity/origin.hpp"
#include "kz/proto/base64url.hpp"

namespace kz::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// State shared with the curl callbacks of one exchange.
struct Exchange {
  const HttpsRequest* request = nullptr;
  CURL* curl = nullptr;
  std::stop_token stop;
  ReplyHead head;
  bool head_done = false;
  bool too_large = false;
  bool stopped = false;
  kz::base::Secret body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): start over.
    ex->head = ReplyHead{};
    return n;
  }
  if (trim_ows(line).empty()) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    ex->head.status = static_cast<std::uint16_t>(status);
    ex->head_done = true;
    curl_off_t declared = -1;
    curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > ex->request->max_body_bytes) {
      ex->too_large = true;
      return 0;
    }
    if (ex->request->on_head && !ex->request->on_head(ex->head)) {
      ex->stopped = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = line.substr(0, colon);
  auto value = trim_ows(line.substr(colon + 1));
  auto keep_first = [&](std::optional<std::string>& slot) {
    if (!slot) slot = std::string(value);
  };
  if (iequals(name, "date")) {
    keep_first(ex->head.date);
  } else if (iequals(name, "retry-after")) {
    keep_first(ex->head.retry_after);
  } else if (iequals(name, "cache-control")) {
    keep_first(ex->head.cache_control);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (static_cast<std::uint64_t>(ex->body.size()) + n > ex->request->max_body_bytes) {
    ex->too_large = true;
    ex->body.clear();
    return 0;
  }
  if (!ex->body.append({reinterpret_cast<const std::uint8_t*>(data), n})) {
    ex->too_large = true;
    ex->body.clear();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop.stop_requested()) {
    ex->stopped = true;
    return 1;
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsConfig*>(user);
  return tls->apply_to(static_cast<SSL_CTX*>(ssl_ctx), false) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

IoErrorKind io_kind_of(long os_errno) {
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

std::string without(std::string text, std::string_view url) {
  if (url.empty()) return text;
  for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url)) {
    text.erase(pos, url.size());
  }
  return text;
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// curl refuses a reply head above its own limits (one header line of 100 KB,
// 300 KB in all) before our callbacks see it. Before 8.6 it has no code of
// its own for that: a single line reports "out of memory" (its buffer cap),
// the total a receive error naming the headers.
bool head_over_curl_limit(CURLcode code, const char* errbuf, bool head_done) {
  if (head_done) return false;
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  if (code == CURLE_OUT_OF_MEMORY) return true;
  return code == CURLE_RECV_ERROR && errbuf != nullptr &&
         std::string_view(errbuf).starts_with("Too large response headers");
}

RequestError describe_failure(CURLcode code, CURL* curl, const char* errbuf, std::string_view url) {
  RequestError err;
  std::string outer = curl_easy_strerror(code);
  std::string detail = without(errbuf != nullptr ? std::string(errbuf) : std::string(), url);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  err.chain.push_back(ErrorCause::plain(outer));

  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      err.timeout = true;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      err.connect = true;
      break;
    default:
      break;
  }

  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    err.connect = true;
    long verify = X509_V_OK;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
    if (verify != X509_V_OK) {
      err.chain.push_back(ErrorCause::cert(cert_reason_of(verify), X509_verify_cert_error_string(verify)));
    } else {
      // Curl checks the host name itself after the handshake.
      err.chain.push_back(ErrorCause::cert(CertVerifyReason::Other,
                                           detail.empty() ? std::string("certificado inválido") : detail));
    }
    return err;
  }
  if (is_tls_code(code)) {
    err.connect = true;
    err.chain.push_back(ErrorCause::tls(detail.empty() ? outer : detail));
    return err;
  }
  if (!detail.empty() && detail != outer) err.chain.push_back(ErrorCause::plain(detail));
  // curl keeps the errno of its last socket call, which after a reset may be
  // the EPIPE of the closing alert; its own text still names the reset.
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) &&
      detail.find(std::error_code(ECONNRESET, std::generic_category()).message()) != std::string::npos) {
    os_errno = ECONNRESET;
  }
  if (os_errno != 0 && code != CURLE_OPERATION_TIMEDOUT) {
    auto msg = std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
    err.chain.push_back(
        ErrorCause::io(io_kind_of(os_errno), fmt::format("{} (os error {})", msg, os_errno)));
  }
  return err;
}

// curl reads header lists without copying them into its own nodes, so the
// values stay in our wiping buffers.
struct HeaderList {
  std::vector<kz::base::SecretString> lines;
  std::vector<curl_slist> nodes;

  void build(const std::vector<RequestHeader>& headers) {
    lines.reserve(headers.size() + 2);
    // Curl adds these two unless told not to; each line ends in a NUL for curl.
    lines.emplace_back(std::string_view("Accept:\0", 8));
    lines.emplace_back(std::string_view("Expect:\0", 8));
    for (const auto& h : headers) {
      auto line = kz::base::SecretString::with_capacity(h.name.size() + 2 + h.value.size() + 1);
      line.append(h.name);
      line.append(": ");
      line.append(h.value.view());
      line.append(std::string_view("\0", 1));
      lines.push_back(std::move(line));
    }
    // Each SecretString owns its block, so these pointers stay valid after the vector moves.
    nodes.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      nodes[i].data = const_cast<char*>(lines[i].data());
      nodes[i].next = i + 1 < lines.size() ? &nodes[i + 1] : nullptr;
    }
  }
};

}  // namespace

std::expected<HttpsClient, NetError> HttpsClient::create(HttpsClientSettings settings) {
  if (!settings.tls) return std::unexpected(NetError::Config{"TLS ausente"});
  global_init();
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(NetError::Transport{"libcurl indisponível"});
  curl_easy_cleanup(probe);
  return HttpsClient(std::move(settings));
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

namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// What the whole exchange may do: https only, no redirects, one deadline,
// HTTP/1.1, TLS 1.2 to 1.3 with the client's shared roots, the proxy policy.
void set_connection_options(CURL* curl, const HttpsClientSettings& s, const HttpsRequest& request, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory of curl's own: the store comes from on_ssl_ctx.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig*>(s.tls.get()));
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent->c_str());
  if (s.proxy == ProxyPolicy::None) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
}

// The request itself and the callbacks that watch the reply.
void set_exchange_options(CURL* curl, const HttpsRequest& request, const HeaderList& headers, Exchange& ex) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.nodes.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  auto set_body = [&] {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  };
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    set_body();
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) set_body();
  }
}

// Turns the transfer's outcome and what the callbacks saw into the result.
HttpsResult collect_result(CURLcode code, CURL* curl, Exchange& ex, const char* errbuf, const HttpsRequest& request) {
  if (code == CURLE_OK && !ex.too_large && !ex.stopped) {
    if (!ex.head_done) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      ex.head.status = static_cast<std::uint16_t>(status);
    }
    return HttpsReply{std::move(ex.head), std::move(ex.body)};
  }
  HttpsError e;
  if (ex.head_done) e.head = ex.head;
  if (ex.too_large || head_over_curl_limit(code, errbuf, ex.head_done)) {
    e.kind = HttpsError::Kind::TooLarge;
    return std::unexpected(std::move(e));
  }
  if (ex.stopped) {
    e.kind = HttpsError::Kind::Stopped;
    return std::unexpected(std::move(e));
  }
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code == 407 && !ex.head_done) {
    ReplyHead head;
    head.status = 407;
    head.from_proxy = true;
    return HttpsReply{std::move(head), kz::base::Secret()};
  }
  e.kind = HttpsError::Kind::Request;
  e.error = describe_failure(code, curl, errbuf, request.url);
  return std::unexpected(std::move(e));
}

}  // namespace

HttpsResult perform_https_request(const HttpsClient& client, const HttpsRequest& request,
                                  std::stop_token stop) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    HttpsError e;
    e.error.chain.push_back(ErrorCause::plain("libcurl indisponível"));
    return std::unexpected(std::move(e));
  }
  Exchange ex;
  ex.request = &request;
  ex.curl = curl.get();
  ex.stop = stop;
  ex.body = kz::base::Secret::with_capacity(static_cast<std::size_t>(request.max_body_bytes));
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  headers.build(request.headers);

  set_connection_options(curl.get(), client.settings(), request, errbuf);
  set_exchange_options(curl.get(), request, headers, ex);
  if (stop.stop_requested()) ex.stopped = true;
  CURLcode code = ex.stopped ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl.get());
  auto result = collect_result(code, curl.get(), ex, errbuf, request);
  // The handle goes before the buffers it points at (headers, errbuf).
  curl.reset();
  kz::base::wipe(errbuf, sizeof errbuf);
  return result;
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
