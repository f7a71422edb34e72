#include "kz/tools/service_double.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki.hpp"

namespace kz::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

struct ServiceDouble::Impl {
  ServiceDouble& owner;
  tcp::acceptor acceptor;

  Impl(ServiceDouble& o) : owner(o), acceptor(o.io_) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // As the agent does: with Nagle on, the small TLS records of a reply
      // wait for the client's delayed ACK (about 40 ms per request).
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    TlsStream stream(std::move(socket), owner.tls_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    BeastRequest req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));

    if (beast::websocket::is_upgrade(req)) {
      UpgradeHook hook;
      {
        std::lock_guard lock(owner.mutex_);
        if (auto it = owner.upgrade_hooks_.find(path); it != owner.upgrade_hooks_.end()) hook = it->second;
      }
      if (hook) {
        beast::get_lowest_layer(stream).expires_never();
        hook(std::move(stream), std::move(req), std::move(buffer));
        co_return;
      }
    }

    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = target;
    request.path = path;
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.body = req.body();
    RouteHandler handler;
    {
      std::lock_guard lock(owner.mutex_);
      if (auto it = owner.routes_.find({request.method, path}); it != owner.routes_.end()) handler = it->second;
      owner.requests_.push_back(request);
    }
    ScriptedReply reply;
    if (handler) {
      reply = handler(request);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.fault == ScriptedReply::Fault::ResetBeforeHead) {
      auto& sock = beast::get_lowest_layer(stream).socket();
      ::linger lg{1, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      sock.close(ec);
      co_return;
    }
    if (reply.fault == ScriptedReply::Fault::CloseBeforeHead) {
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                  std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += "Connection: close\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr std::size_t kChunk = 1000;
      for (std::size_t i = 0; i < reply.body.size(); i += kChunk) {
        auto piece = std::string_view(reply.body).substr(i, kChunk);
        out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      out += "0\r\n\r\n";
    } else {
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.declared_length.value_or(reply.body.size()));
      out += reply.body;
    }
    co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
};

ServiceDouble::ServiceDouble(ServiceDoubleOptions options)
    : options_(std::move(options)), tls_(asio::ssl::context::tls_server) {}

std::expected<std::unique_ptr<ServiceDouble>, std::string> ServiceDouble::start(ServiceDoubleOptions options) {
  std::unique_ptr<ServiceDouble> d(new ServiceDouble(std::move(options)));
  auto pki = detail::make_test_pki(d->options_.leaf);
  if (!pki) return std::unexpected(pki.error());
  d->ca_pem_ = pki->ca_pem;
  boost::system::error_code ec;
  d->tls_.use_certificate_chain(asio::buffer(pki->leaf_pem), ec);
  if (!ec) d->tls_.use_private_key(asio::buffer(pki->leaf_key), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("certificado do servidor: " + ec.message());

  if (d->options_.ca_file.empty()) {
    char tmpl[] = "/tmp/kz-service-double-ca-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return std::unexpected(std::string("arquivo da CA não criado"));
    ::close(fd);
    d->ca_file_ = tmpl;
    d->own_ca_file_ = true;
  } else {
    d->ca_file_ = d->options_.ca_file;
  }
  {
    std::ofstream out(d->ca_file_, std::ios::binary | std::ios::trunc);
    out << d->ca_pem_;
    if (!out) return std::unexpected("arquivo da CA não gravado: " + d->ca_file_.string());
  }

  d->impl_ = std::make_unique<Impl>(*d);
  auto& acc = d->impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), d->options_.port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("127.0.0.1: " + ec.message());
  d->port_ = acc.local_endpoint().port();
  asio::co_spawn(d->io_, d->impl_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1U, d->options_.threads); ++i) {
    d->threads_.emplace_back([io = &d->io_] { io->run(); });
  }
  return d;
}

ServiceDouble::~ServiceDouble() {
  stop();
  if (own_ca_file_) {
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
  }
}

void ServiceDouble::stop() {
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // With the threads gone nothing else touches the acceptor; closing it
  // makes later connections fail at once instead of waiting in the backlog.
  if (impl_) {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  }
}

std::string ServiceDouble::origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<std::uint8_t> ServiceDouble::ca_der() const {
  BIO* in = BIO_new_mem_buf(ca_pem_.data(), static_cast<int>(ca_pem_.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  std::vector<std::uint8_t> out;
  if (cert == nullptr) return out;
  int len = i2d_X509(cert, nullptr);
  out.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return out;
}

std::string ServiceDouble::ca_hash_name() const {
  auto der = ca_der();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  auto name = fmt::format("{:08x}.0", cert != nullptr ? X509_subject_name_hash(cert) : 0UL);
  X509_free(cert);
  return name;
}

void ServiceDouble::add_route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void ServiceDouble::add_upgrade_hook(std::string path, UpgradeHook hook) {
  std::lock_guard lock(mutex_);
  upgrade_hooks_[std::move(path)] = std::move(hook);
}

std::vector<HttpRequest> ServiceDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::int64_t unix_time_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string http_date(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string utc_timestamp(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace kz::tools
