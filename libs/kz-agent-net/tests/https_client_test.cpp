// The one-exchange HTTPS client against the service double on 127.0.0.1:
// reply head values, the byte cap, no redirects, time-outs, stopping,
// proxies and the error chain of certificate failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kz/net/https_client.hpp"
#include "kz/tools/service_double.hpp"

namespace kz::net {
namespace {

using kz::tools::ScriptedReply;

class Https : public ::testing::Test {
 protected:
  void SetUp() override { start(kz::tools::LeafProfile::Valid); }

  void start(kz::tools::LeafProfile leaf) {
    auto d = kz::tools::ServiceDouble::start({.leaf = leaf});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    service->add_route("GET", "/r", [this](const kz::tools::HttpRequest& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      return next;
    });
    auto tls = build_tls_config(TlsOptions{}, RootSources{service->ca_file(), {}});
    ASSERT_TRUE(tls.has_value());
    settings.tls = *tls;
    settings.timeout = std::chrono::seconds(10);
    settings.proxy = ProxyPolicy::None;
  }

  HttpsResult get(ScriptedReply reply, std::uint64_t cap = 65536) {
    {
      std::lock_guard lock(mutex);
      next = std::move(reply);
    }
    HttpsRequest req;
    req.url = service->origin() + "/r";
    req.max_body_bytes = cap;
    return perform_https_request(*HttpsClient::create(settings), req);
  }

  std::unique_ptr<kz::tools::ServiceDouble> service;
  HttpsClientSettings settings;
  std::mutex mutex;
  ScriptedReply next;
  std::vector<kz::tools::HttpRequest> seen;
};

ScriptedReply reply(unsigned status, std::string body, std::vector<kz::tools::Header> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST_F(Https, FirstHeaderValuesAndBody) {
  auto r = get(reply(200, "hello",
                     {{"Date", " Mon, 01 Jan 2024 00:00:00 GMT "},
                      {"date", "second"},
                      {"Retry-After", "30"},
                      {"Retry-After", "40"},
                      {"cache-control", "private"},
                      {"Cache-Control", "no-store"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.date, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(r->head.retry_after, "30");
  EXPECT_EQ(r->head.cache_control, "private");
  EXPECT_FALSE(r->head.from_proxy);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->body.data()), r->body.size()), "hello");
}

TEST_F(Https, ByteCap) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::uint64_t cap;
    bool too_large;
  };
  auto chunked = [](ScriptedReply r) {
    r.chunked = true;
    return r;
  };
  auto declared = [](ScriptedReply r, std::uint64_t n) {
    r.declared_length = n;
    return r;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", reply(200, std::string(65536, 'a')), 65536, false},
      {"exactly the cap in chunks", chunked(reply(200, std::string(65536, 'a'))), 65536, false},
      {"one over in chunks", chunked(reply(200, std::string(65537, 'a'))), 65536, true},
      {"one over with a length", reply(200, std::string(65537, 'a')), 65536, true},
      {"declared 70000, nothing sent", declared(reply(200, ""), 70000), 65536, true},
      {"404 of 100 KB", reply(404, std::string(100000, 'x')), 65536, true},
      {"empty body", reply(204, ""), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.reply, c.cap);
    if (c.too_large) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, HttpsError::Kind::TooLarge);
      ASSERT_TRUE(r.error().head.has_value());
      EXPECT_EQ(r.error().head->status, c.reply.status);
      EXPECT_EQ(r.error().to_net_error(), NetError(NetError::TooLarge{}));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().error.display();
      EXPECT_EQ(r->body.size(), c.reply.body.size());
    }
  }
}

// A reply head beyond what curl keeps is a reply too large, not a lack of memory.
TEST_F(Https, OversizedReplyHeadIsTooLarge) {
  struct Case {
    const char* name;
    std::vector<kz::tools::Header> headers;
  };
  std::vector<kz::tools::Header> many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("X-Filler-" + std::to_string(i), std::string(500, 'h'));
  const std::vector<Case> cases = {
      {"one header of 10 MB", {{"X-Huge", std::string(10 << 20, 'h')}}},
      {"2000 headers of 500 bytes", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply r = reply(200, "ok");
    r.headers = c.headers;
    auto got = get(r, 65536);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_net_error(), NetError(NetError::TooLarge{})) << got.error().error.display();
  }
}

TEST_F(Https, RedirectIsNotFollowed) {
  auto r = get(reply(302, "", {{"Location", "/elsewhere"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.status, 302);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1U);
}

TEST_F(Https, RequestHeaders) {
  settings.user_agent = "kovra-zolt/0.1.0";
  HttpsRequest req;
  req.method = "POST";
  req.url = service->origin() + "/p";
  req.body = R"({"session_id":"x"})";
  req.headers.push_back(RequestHeader::secret("Authorization", kz::base::SecretString("Bearer abc")));
  req.headers.push_back(RequestHeader::plain("Content-Type", "application/json"));
  std::vector<kz::tools::HttpRequest> posted;
  service->add_route("POST", "/p", [&](const kz::tools::HttpRequest& r) {
    posted.push_back(r);
    return reply(201, "");
  });
  auto r = perform_https_request(*HttpsClient::create(settings), req);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(posted.size(), 1U);
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(posted[0].header("User-Agent"), "kovra-zolt/0.1.0");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(posted[0].header("Accept").has_value());
  EXPECT_FALSE(posted[0].header("Expect").has_value());
  EXPECT_EQ(posted[0].body, R"({"session_id":"x"})");

  settings.user_agent.reset();
  ASSERT_TRUE(get(reply(200, "")).has_value());
  std::lock_guard lock(mutex);
  EXPECT_FALSE(seen.back().header("User-Agent").has_value());
}

TEST_F(Https, WholeExchangeTimeout) {
  settings.timeout = std::chrono::milliseconds(300);
  auto slow = reply(200, "late");
  slow.delay = std::chrono::milliseconds(3000);
  auto r = get(slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsError::Kind::Request);
  EXPECT_TRUE(r.error().error.timeout);
  EXPECT_EQ(r.error().to_net_error(), NetError(NetError::Timeout{}));
}

TEST_F(Https, RefusedConnectionTextHasNoUrl) {
  auto url = service->origin() + "/r";
  service->stop();
  HttpsRequest req;
  req.url = url;
  auto r = perform_https_request(*HttpsClient::create(settings), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.connect);
  auto net = r.error().to_net_error();
  ASSERT_TRUE(net.is<NetError::Transport>());
  EXPECT_EQ(net.display().find(url), std::string::npos) << net.display();
  bool refused = false;
  for (const auto& c : r.error().error.chain) refused |= c.io_kind == IoErrorKind::ConnectionRefused;
  EXPECT_TRUE(refused) << r.error().error.display();
}

TEST_F(Https, OnlyHttps) {
  HttpsRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(service->port()) + "/r";
  auto r = perform_https_request(*HttpsClient::create(settings), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsError::Kind::Request);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Https, StoppingByHeadAndByToken) {
  {
    std::lock_guard lock(mutex);
    next = reply(503, "body");
  }
  HttpsRequest req;
  req.url = service->origin() + "/r";
  req.on_head = [](const ReplyHead& h) { return h.status != 503; };
  auto r = perform_https_request(*HttpsClient::create(settings), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpsError::Kind::Stopped);
  ASSERT_TRUE(r.error().head.has_value());
  EXPECT_EQ(r.error().head->status, 503);

  std::stop_source stop;
  stop.request_stop();
  HttpsRequest again;
  again.url = service->origin() + "/r";
  auto s = perform_https_request(*HttpsClient::create(settings), again, stop.get_token());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, HttpsError::Kind::Stopped);
}

TEST_F(Https, AsyncRequestAndCancellation) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  auto slow = reply(200, "late");
  slow.delay = std::chrono::milliseconds(5000);
  {
    std::lock_guard lock(mutex);
    next = slow;
  }
  auto client = *HttpsClient::create(settings);
  HttpsRequest req;
  req.url = service->origin() + "/r";
  boost::asio::cancellation_signal cancel;
  std::optional<HttpsResult> result;
  async_https_request(pool, client, std::move(req),
                      boost::asio::bind_cancellation_slot(
                          cancel.slot(), boost::asio::bind_executor(io, [&](HttpsResult r) { result = std::move(r); })));
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(200));
  timer.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, HttpsError::Kind::Stopped);
  // Stopped well before the reply would have come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
  pool.join();
}

// A proxy that answers every tunnel request with 407 and counts them.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          last_request_ = in;
        }
        ++connections_;
        std::string out = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        auto w = ::write(c, out.data(), out.size());
        static_cast<void>(w);
        ::close(c);
      }
    });
  }
  ~RefusingProxy() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  mutable std::mutex mutex_;
  std::string last_request_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(Https, ProxyPolicy) {
  RefusingProxy proxy;
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  settings.proxy = ProxyPolicy::None;
  auto direct = get(reply(200, "direct"));
  EXPECT_TRUE(direct.has_value());
  EXPECT_EQ(proxy.connections(), 0);

  settings.proxy = ProxyPolicy::Environment;
  auto tunnelled = get(reply(200, "direct"));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  EXPECT_EQ(proxy.connections(), 1);
  ASSERT_TRUE(tunnelled.has_value());
  EXPECT_EQ(tunnelled->head.status, 407);
  EXPECT_TRUE(tunnelled->head.from_proxy);
}

// Which variable names the proxy, which hosts NO_PROXY exempts, and a proxy
// form the client does not speak (never bypassed).
TEST_F(Https, ProxyEnvironment) {
  RefusingProxy proxy;
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  auto clear = [&] {
    for (const char* n : names) ::unsetenv(n);
  };
  enum class Outcome { Direct, Tunnelled, Refused };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    Outcome outcome;
    std::string authorization = {};  // the tunnel request's Proxy-Authorization, if any
  };
  const std::string host_port = proxy.url().substr(std::string("http://").size());
  const std::vector<Case> cases = {
      {"lower-case https_proxy", {{"https_proxy", proxy.url()}}, Outcome::Tunnelled},
      {"ALL_PROXY alone", {{"ALL_PROXY", proxy.url()}}, Outcome::Tunnelled},
      {"a bare host and port", {{"HTTPS_PROXY", host_port}}, Outcome::Tunnelled},
      {"NO_PROXY names the host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.org, 127.0.0.1"}},
       Outcome::Direct},
      {"no_proxy is everything", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "*"}}, Outcome::Direct},
      {"NO_PROXY names another host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.10,.example.org"}},
       Outcome::Tunnelled},
      {"a SOCKS proxy", {{"HTTPS_PROXY", "socks5://" + host_port}}, Outcome::Refused},
      {"credentials in the proxy URL", {{"HTTPS_PROXY", "http://user:pa%20ss@" + host_port}}, Outcome::Tunnelled,
       "Basic dXNlcjpwYSBzcw=="},
  };
  settings.proxy = ProxyPolicy::Environment;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    const int before = proxy.connections();
    std::size_t seen_before = 0;
    {
      std::lock_guard lock(mutex);
      seen_before = seen.size();
    }
    auto r = get(reply(200, "direct"));
    clear();
    std::size_t reached = 0;
    {
      std::lock_guard lock(mutex);
      reached = seen.size() - seen_before;
    }
    switch (c.outcome) {
      case Outcome::Direct:
        ASSERT_TRUE(r.has_value()) << r.error().error.display();
        EXPECT_EQ(r->head.status, 200);
        EXPECT_EQ(proxy.connections(), before);
        EXPECT_EQ(reached, 1U);
        break;
      case Outcome::Tunnelled:
        ASSERT_TRUE(r.has_value()) << r.error().error.display();
        EXPECT_EQ(r->head.status, 407);
        EXPECT_TRUE(r->head.from_proxy);
        EXPECT_EQ(proxy.connections(), before + 1);
        EXPECT_EQ(reached, 0U);
        {
          const auto request = proxy.last_request();
          EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(service->port()) + " HTTP/1.1\r\n", 0), 0U)
              << request;
          const auto at = request.find("Proxy-Authorization: ");
          if (c.authorization.empty()) {
            EXPECT_EQ(at, std::string::npos) << request;
          } else {
            EXPECT_NE(request.find("Proxy-Authorization: " + c.authorization + "\r\n"), std::string::npos) << request;
          }
        }
        break;
      case Outcome::Refused:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpsError::Kind::Request);
        EXPECT_EQ(proxy.connections(), before);
        EXPECT_EQ(reached, 0U);
        break;
    }
  }
}

TEST(HttpsTls, CertificateFailuresInTheChain) {
  struct Case {
    kz::tools::LeafProfile leaf;
    std::optional<CertVerifyReason> reason;
  };
  const std::vector<Case> cases = {
      {kz::tools::LeafProfile::Expired, CertVerifyReason::Expired},
      {kz::tools::LeafProfile::NotYetValid, CertVerifyReason::NotYetValid},
      {kz::tools::LeafProfile::UntrustedIssuer, CertVerifyReason::UnknownIssuer},
      {kz::tools::LeafProfile::WrongName, CertVerifyReason::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.leaf));
    auto service = kz::tools::ServiceDouble::start({.leaf = c.leaf});
    ASSERT_TRUE(service.has_value());
    auto tls = build_tls_config(TlsOptions{}, RootSources{(*service)->ca_file(), {}});
    ASSERT_TRUE(tls.has_value());
    HttpsClientSettings s;
    s.tls = *tls;
    s.proxy = ProxyPolicy::None;
    HttpsRequest req;
    req.url = (*service)->origin() + "/x";
    auto r = perform_https_request(*HttpsClient::create(s), req);
    ASSERT_FALSE(r.has_value());
    const auto& chain = r.error().error.chain;
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.back().kind, ErrorCause::Kind::CertVerify);
    EXPECT_EQ(chain.back().cert_reason, *c.reason) << r.error().error.display();
    EXPECT_TRUE((*service)->requests().empty());
  }
}

TEST(HttpsTls, DirectoryRootsAreFoundByTheirHashedName) {
  auto service = kz::tools::ServiceDouble::start({});
  auto other = kz::tools::ServiceDouble::start({});
  ASSERT_TRUE(service.has_value() && other.has_value());
  std::string tmpl = (std::filesystem::temp_directory_path() / "kz-https-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  auto put = [&](const std::string& name, const std::string& pem) {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << pem;
  };
  put("trusted/" + (*service)->ca_hash_name(), (*service)->ca_pem());
  put("unhashed/ca.pem", (*service)->ca_pem());
  // The right CA under a name that is not its hash, beside a CA of the same
  // name and another key (all the doubles' CAs share one name).
  put("misnamed/ca.pem", (*service)->ca_pem());
  put("misnamed/" + (*other)->ca_hash_name(), (*other)->ca_pem());

  struct Case {
    const char* name;
    std::vector<std::filesystem::path> dirs;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"hashed name", {dir / "trusted"}, true},
      {"after a directory without hashed names", {dir / "unhashed", dir / "trusted"}, true},
      {"only under another name", {dir / "misnamed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = build_tls_config(TlsOptions{}, RootSources{std::nullopt, c.dirs});
    ASSERT_TRUE(tls.has_value()) << tls.error().display();
    HttpsClientSettings s;
    s.tls = *tls;
    s.proxy = ProxyPolicy::None;
    HttpsRequest req;
    req.url = (*service)->origin() + "/x";
    auto r = perform_https_request(*HttpsClient::create(s), req);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error().error.display();
      EXPECT_EQ(r->head.status, 404);
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_FALSE(r.error().error.chain.empty());
      EXPECT_EQ(r.error().error.chain.back().cert_reason, CertVerifyReason::UnknownIssuer);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kz::net
