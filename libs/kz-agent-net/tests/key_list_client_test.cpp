#include "kz/net/key_list_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "kz/proto/base64url.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/service_keys.hpp"

namespace kz::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string b64(std::size_t chars) {
  // A canonical text of `chars` characters (chars mod 4 != 1).
  std::vector<std::uint8_t> bytes(chars * 3 / 4, 0x41);
  auto t = kz::proto::encode_base64url(bytes);
  return t;
}

TEST(KeyListReply, StrictReading) {
  const std::string ok64 = b64(64), ok8192 = b64(8192), bad63 = b64(63), bad8193 = b64(8194).substr(0, 8193);
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> error_prefix;  // none: accepted
  };
  const std::string prefix = "resposta fora do contrato: authz-keys: ";
  const Row rows[] = {
      {"plain", kz::tools::authz_keys_body(ok64), std::nullopt},
      {"keys with values of any kind", R"({"signed_list":")" + ok64 + R"(","not_after":"x","keys":[1,{"a":null},"s"]})",
       std::nullopt},
      {"as an array", R"([")" + ok64 + R"(","2099-01-01T00:00:00Z",[]])", std::nullopt},
      {"members in another order", R"({"keys":[],"not_after":"x","signed_list":")" + ok64 + R"("})", std::nullopt},
      {"8192 characters", kz::tools::authz_keys_body(ok8192), std::nullopt},
      {"trailing white space", kz::tools::authz_keys_body(ok64) + " \n", std::nullopt},
      {"a fourth member", R"({"signed_list":")" + ok64 + R"(","not_after":"x","keys":[],"extra":1})",
       prefix + "unknown field `extra`, expected one of `signed_list`, `not_after`, `keys`"},
      {"no keys", R"({"signed_list":")" + ok64 + R"(","not_after":"x"})", prefix + "missing field `keys`"},
      {"a repeated member", R"({"signed_list":")" + ok64 + R"(","signed_list":"a","not_after":"x","keys":[]})",
       prefix + "duplicate field `signed_list`"},
      {"keys not an array", R"({"signed_list":")" + ok64 + R"(","not_after":"x","keys":{}})",
       prefix + "invalid type: map, expected a sequence"},
      {"not_after not a string", R"({"signed_list":")" + ok64 + R"(","not_after":1,"keys":[]})",
       prefix + "invalid type: integer `1`, expected a string"},
      {"array of two", R"([")" + ok64 + R"(","x"])", prefix},
      {"trailing characters", kz::tools::authz_keys_body(ok64) + "x", prefix + "trailing characters"},
      {"63 characters", kz::tools::authz_keys_body(bad63), prefix + "signed_list não é base64url"},
      {"8193 characters", kz::tools::authz_keys_body(bad8193), prefix + "signed_list não é base64url"},
      {"padded", kz::tools::authz_keys_body(ok64.substr(0, 62) + "=="), prefix + "signed_list não é base64url"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_authz_keys_reply(row.body);
    if (!row.error_prefix) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<NetError::Protocol>());
    EXPECT_TRUE(r.error().display().starts_with(*row.error_prefix)) << r.error().display();
  }
  auto exact = read_authz_keys_reply(kz::tools::authz_keys_body(bad63));
  EXPECT_EQ(exact.error().display(), prefix + "signed_list não é base64url");
}

TEST(KeyListClient, OriginRules) {
  asio::thread_pool pool(1);
  TlsOptions tls;
  struct Row {
    const char* origin;
    const char* endpoint;  // nullptr: refused with `error`
    const char* error;
  };
  const Row rows[] = {
      {"https://auth.example", "https://auth.example/v1/auth/authz-keys", nullptr},
      {"https://auth.example:8443/base/path", "https://auth.example:8443/v1/auth/authz-keys", nullptr},
      {"https://u:p@auth.example/", "https://u:p@auth.example/v1/auth/authz-keys", nullptr},
      {"http://auth.example", nullptr, "a origem F1 tem de ser https sem consulta"},
      {"https://auth.example/?q=1", nullptr, "a origem F1 tem de ser https sem consulta"},
      {"https://auth.example/#f", nullptr, "a origem F1 tem de ser https sem consulta"},
      {"https:/no-host", nullptr, "origem F1 inválida"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    auto c = authz_keys_client_new(row.origin, tls, 15000ms, pool);
    if (row.endpoint) {
      ASSERT_TRUE(c.has_value()) << c.error().display();
      EXPECT_EQ((*c)->endpoint(), row.endpoint);
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error(), NetError(NetError::Config{row.error}));
    }
  }
  TlsOptions none;
  none.native_roots = false;
  auto c = authz_keys_client_new("https://auth.example", none, 15000ms, pool);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), NetError(NetError::Config{"nenhuma raiz TLS de confiança"}));
}

// Accepts connections on 127.0.0.1 and refuses every tunnel; counts what it saw.
class ProxyDouble {
 public:
  ProxyDouble() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProxyDouble() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return connections_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++connections_;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      static const std::string kRefusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      asio::async_write(*sock, asio::buffer(kRefusal), [sock](boost::system::error_code, std::size_t) {});
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

class KeyListAgainstDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kz::tools::ServiceDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    route = kz::tools::AuthzKeysRoute::install(*service);
    tls.native_roots = false;
    tls.extra_roots.push_back(service->ca_der());
  }
  void TearDown() override { service->stop(); }

  std::expected<std::vector<std::uint8_t>, NetError> fetch() {
    auto client = authz_keys_client_new(service->origin(), tls, 5000ms, pool);
    if (!client) return std::unexpected(client.error());
    asio::io_context io;
    auto f = asio::co_spawn(io, fetch_authz_keys(**client), asio::use_future);
    io.run();
    return f.get();
  }

  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::shared_ptr<kz::tools::AuthzKeysRoute> route;
  TlsOptions tls;
  asio::thread_pool pool{2};
};

TEST_F(KeyListAgainstDouble, FetchesTheSignedListWithAPlainGet) {
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto verified = kz::identity::verify_authz_key_list(*r, route->root_public_key(),
                                                       static_cast<std::uint64_t>(kz::tools::unix_time_now()));
  EXPECT_TRUE(verified.has_value());
  auto seen = route->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/auth/authz-keys");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(KeyListAgainstDouble, StatusAndSizeRules) {
  struct Row {
    unsigned status;
    std::string body;
    NetError want;
  };
  const Row rows[] = {
      {401, "{}", NetError::UnexpectedStatus{401}},
      {400, "{}", NetError::UnexpectedStatus{400}},
      {404, "", NetError::UnexpectedStatus{404}},
      {302, "", NetError::UnexpectedStatus{302}},
      {503, "", NetError::Server{503}},
      {429, "", NetError::RateLimited{std::nullopt}},
      {200, std::string(65'537, ' '), NetError::TooLarge{}},
      {503, std::string(65'537, ' '), NetError::TooLarge{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    kz::tools::ScriptedReply reply;
    reply.status = row.status;
    reply.body = row.body;
    if (row.status == 429) reply.headers = {{"Retry-After", "30"}};
    route->push(reply);
    auto r = fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want) << r.error().debug_string();
  }
  // A body of exactly the cap is read (and then refused by the reader, not the cap).
  kz::tools::ScriptedReply exact;
  exact.body = std::string(65'536, ' ');
  route->push(exact);
  auto r = fetch();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<NetError::Protocol>());
}

TEST_F(KeyListAgainstDouble, FetcherReportsTheDisplayText) {
  kz::tools::ScriptedReply limited;
  limited.status = 429;
  route->push(limited);
  auto client = authz_keys_client_new(service->origin(), tls, 5000ms, pool);
  ASSERT_TRUE(client.has_value());
  std::shared_ptr<KeyListFetcher> fetcher = *client;
  asio::io_context io;
  auto f = asio::co_spawn(io, fetcher->fetch(), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "limite de requisições excedido (429)");
}

TEST_F(KeyListAgainstDouble, ProxyVariablesAreIgnored) {
  ProxyDouble proxy;
  struct Env {
    const char* name;
    std::optional<std::string> old;
  } vars[] = {{"HTTPS_PROXY", {}}, {"https_proxy", {}}, {"ALL_PROXY", {}}, {"NO_PROXY", {}}, {"no_proxy", {}}};
  for (auto& v : vars) {
    if (const char* o = ::getenv(v.name)) v.old = o;
  }
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  auto r = fetch();
  // The same variables do reach a client that honours them: the proxy double
  // is seen by an environment-proxy client, so its silence above means something.
  auto config = build_tls_config(tls);
  ASSERT_TRUE(config.has_value());
  HttpsClientSettings settings;
  settings.tls = *config;
  settings.timeout = 5000ms;
  settings.proxy = ProxyPolicy::Environment;
  auto honouring = HttpsClient::create(settings);
  ASSERT_TRUE(honouring.has_value());
  HttpsRequest probe;
  probe.url = service->origin() + "/v1/auth/authz-keys";
  auto through_proxy = perform_https_request(*honouring, probe);

  for (auto& v : vars) {
    if (v.old) {
      ::setenv(v.name, v.old->c_str(), 1);
    } else {
      ::unsetenv(v.name);
    }
  }
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(through_proxy.has_value());
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(route->seen().size(), 1u);
}

}  // namespace
}  // namespace kz::net
