#include "kz/net/turn_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "kz/proto/base64url.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/service_keys.hpp"

namespace kz::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string grant(std::string servers, std::string expires = "2030-01-01T00:00:00Z") {
  return R"({"ice_servers":)" + servers + R"(,"expires_at":")" + expires + R"("})";
}
std::string server(std::string urls) { return R"({"urls":)" + urls + "}"; }
std::string many(std::size_t n, const std::string& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(TurnGrantCheck, Table) {
  const std::string one = many(1, server(R"(["turn:relay.example:3478"])"));
  const std::string url512 = "turn:" + std::string(507, 'a');
  struct Row {
    const char* name;
    std::string body;
    const char* reason;  // nullptr: accepted
  };
  const Row rows[] = {
      {"one server", grant(one), nullptr},
      {"sixteen servers", grant(many(16, server(R"(["stun:x"])"))), nullptr},
      {"seventeen servers", grant(many(17, server(R"(["stun:x"])"))), "ice_servers vazio ou grande demais"},
      {"no server", grant("[]"), "ice_servers vazio ou grande demais"},
      {"no url", grant(many(1, server("[]"))), "urls vazio ou grande demais"},
      {"seventeen urls", grant(many(1, server(many(17, R"("stun:x")")))), "urls vazio ou grande demais"},
      {"exactly stun:", grant(many(1, server(R"(["stun:"])"))), nullptr},
      {"turns: needs six bytes", grant(many(1, server(R"(["turns:"])"))), nullptr},
      {"turns without a colon", grant(many(1, server(R"(["turnsx"])"))), "URL ICE fora do padrão"},
      {"upper case", grant(many(1, server(R"(["STUN:x"])"))), "URL ICE fora do padrão"},
      {"a space", grant(many(1, server(R"(["turn:a b"])"))), "URL ICE fora do padrão"},
      {"a no-break space", grant(many(1, server("[\"turn:a\xc2\xa0\"]"))), "URL ICE fora do padrão"},
      {"an ideographic space", grant(many(1, server("[\"turn:a\xe3\x80\x80\"]"))), "URL ICE fora do padrão"},
      {"512 bytes", grant(many(1, server("[\"" + url512 + "\"]"))), nullptr},
      {"513 bytes", grant(many(1, server("[\"" + url512 + "a\"]"))), "URL ICE fora do padrão"},
      {"null username", grant(R"([{"urls":["turn:x"],"username":null,"credential":"c"}])"), nullptr},
      {"credential of 512", grant(R"([{"urls":["turn:x"],"credential":")" + std::string(512, 'c') + R"("}])"), nullptr},
      {"credential of 513", grant(R"([{"urls":["turn:x"],"credential":")" + std::string(513, 'c') + R"("}])"),
       "credencial grande demais"},
      {"username of 513", grant(R"([{"urls":["turn:x"],"username":")" + std::string(513, 'u') + R"("}])"),
       "credencial grande demais"},
      {"records as arrays", R"([[[["turn:x"],"u",null]],"2030-01-01T00:00:00Z"])", nullptr},
      {"unknown member", R"({"ice_servers":)" + one + R"(,"expires_at":"2030-01-01T00:00:00Z","x":1})",
       "JSON fora do contrato"},
      {"repeated member", R"({"ice_servers":)" + one + R"(,"ice_servers":[],"expires_at":"2030-01-01T00:00:00Z"})",
       "JSON fora do contrato"},
      {"unknown server member", grant(R"([{"urls":["turn:x"],"password":"p"}])"), "JSON fora do contrato"},
      {"trailing data", grant(one) + "x", "JSON fora do contrato"},
      {"not JSON", "ice_servers", "JSON fora do contrato"},
      {"not a leap year", grant(one, "2025-02-29T00:00:00Z"), "expires_at inválido"},
      {"fraction without digits", grant(one, "2024-01-01T00:00:00.Z"), "expires_at inválido"},
      {"numeric offset", grant(one, "2024-01-01T00:00:00+00:00"), "expires_at inválido"},
      {"lower-case t", grant(one, "2024-01-01t00:00:00Z"), "expires_at inválido"},
      {"lower-case z", grant(one, "2024-01-01T00:00:00z"), "expires_at inválido"},
      {"no seconds", grant(one, "2024-01-01T00:00Z"), "expires_at inválido"},
      {"year 1969", grant(one, "1969-12-31T23:59:59Z"), "expires_at inválido"},
      {"hour 24", grant(one, "2024-01-01T24:00:00Z"), "expires_at inválido"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = validate_turn_grant(row.body);
    if (row.reason == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), NetError(NetError::Protocol{std::string("F7: ") + row.reason}));
    }
  }
}

TEST(TurnGrantCheck, ExpiryValuesAndServerOrder) {
  struct Row {
    const char* text;
    std::uint64_t unix;
  };
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00Z", 1'704'067'200},
      {"2024-01-01T00:00:00.5Z", 1'704'067'200},
      {"2024-02-29T23:59:60Z", 1'709'251'200},  // the value of 2024-03-01T00:00:00Z
      {"2024-03-01T00:00:00Z", 1'709'251'200},
      {"2000-02-29T12:30:15.123456Z", 951'827'415},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_turn_expiry(row.text), row.unix);
  }
  auto g = validate_turn_grant(
      grant(R"([{"urls":["turn:a","turns:b"],"username":"u","credential":"c"},{"urls":["stun:c"]}])"));
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->turn_servers.size(), 2u);
  EXPECT_EQ(g->turn_servers[0].urls, (std::vector<std::string>{"turn:a", "turns:b"}));
  EXPECT_EQ(g->turn_servers[0].username->view(), "u");
  EXPECT_EQ(g->turn_servers[0].credential->view(), "c");
  EXPECT_FALSE(g->turn_servers[1].username.has_value());
  EXPECT_EQ(g->turn_servers[0].debug_string(),
            R"(TurnServer { urls: ["turn:a", "turns:b"], username: Some(<redacted>), credential: Some(<redacted>) })");
  EXPECT_EQ(g->expires_at, 1'893'456'000u);
}

TEST(TurnStatus, Table) {
  struct Row {
    std::uint16_t status;
    std::optional<std::string_view> retry_after;
    NetError want;
    const char* display;
  };
  const Row rows[] = {
      {400, std::nullopt, NetError::BadRequest{std::nullopt}, "requisição recusada (400)"},
      {401, std::nullopt, NetError::Unauthorized{}, "não autenticado"},
      {429, "30", NetError::RateLimited{30s}, "limite de requisições excedido (429)"},
      {429, " +30 ", NetError::RateLimited{30s}, "limite de requisições excedido (429)"},
      {429, "soon", NetError::RateLimited{std::nullopt}, "limite de requisições excedido (429)"},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", NetError::RateLimited{std::nullopt}, "limite de requisições excedido (429)"},
      {429, "18446744073709551616", NetError::RateLimited{std::nullopt}, "limite de requisições excedido (429)"},
      {429, std::nullopt, NetError::RateLimited{std::nullopt}, "limite de requisições excedido (429)"},
      {500, std::nullopt, NetError::Server{500}, "servidor indisponível (500)"},
      {599, std::nullopt, NetError::Server{599}, "servidor indisponível (599)"},
      {302, std::nullopt, NetError::UnexpectedStatus{302}, "status HTTP inesperado (302)"},
      {404, std::nullopt, NetError::UnexpectedStatus{404}, "status HTTP inesperado (404)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    auto e = turn_status_error(row.status, row.retry_after);
    EXPECT_EQ(e, row.want) << e.debug_string();
    EXPECT_EQ(e.display(), row.display);
  }
}

TEST(TurnClientNew, OriginRuleAndEndpoint) {
  asio::thread_pool pool(1);
  auto ok = turn_client_new(turn_client_config_default("https://api.example"), pool);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->endpoint(), "https://api.example/v1/turn/credentials");
  EXPECT_EQ(ok->debug_string(), R"(TurnClient { endpoint: "https://api.example/v1/turn/credentials", .. })");
  auto http = turn_client_new(turn_client_config_default("http://api.example"), pool);
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error(), NetError(NetError::Config{"a origem F4 tem de ser https"}));
  auto path = turn_client_new(turn_client_config_default("https://api.example/x"), pool);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), NetError(NetError::Config{"origem com caminho, consulta ou fragmento"}));
}

class TurnAgainstDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kz::tools::ServiceDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    route = kz::tools::TurnCredentialsRoute::install(*service);
    auto config = turn_client_config_default(service->origin());
    config.tls.native_roots = false;
    config.tls.extra_roots.push_back(service->ca_der());
    config.use_env_proxy = false;
    auto c = turn_client_new(config, pool);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    client.emplace(std::move(*c));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    thread.join();
    service->stop();
  }

  std::expected<TurnGrant, NetError> fetch(std::vector<std::uint8_t> bearer) {
    TurnClient copy = *client;
    auto f = asio::co_spawn(io, fetch_turn_credentials(std::move(copy), session_id, std::move(bearer)), asio::use_future);
    return f.get();
  }

  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::shared_ptr<kz::tools::TurnCredentialsRoute> route;
  asio::thread_pool pool{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::optional<TurnClient> client;
  std::array<std::uint8_t, 16> session_id{1, 2, 3};
  std::vector<std::uint8_t> authz = {0xd2, 0x84, 0x58, 0x26, 0xff};
};

TEST_F(TurnAgainstDouble, PostsTheSessionIdWithTheAuthorizationAsBearer) {
  auto g = fetch(authz);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->turn_servers.size(), 2u);
  auto seen = route->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/turn/credentials");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kz::proto::encode_base64url(authz));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "kovra-zolt/0.1.0");
  EXPECT_EQ(seen[0].body, R"({"session_id":")" + kz::proto::encode_base64url(session_id) + R"("})");
}

TEST_F(TurnAgainstDouble, StatusesThroughTheWire) {
  struct Row {
    unsigned status;
    std::vector<kz::tools::Header> headers;
    std::string body;
    NetError want;
  };
  const Row rows[] = {
      {429, {{"Retry-After", "30"}}, "", NetError::RateLimited{30s}},
      {429, {{"Retry-After", "soon"}}, "", NetError::RateLimited{std::nullopt}},
      {401, {}, "", NetError::Unauthorized{}},
      {400, {}, "{}", NetError::BadRequest{std::nullopt}},
      {503, {}, "", NetError::Server{503}},
      {200, {}, std::string(65'537, ' '), NetError::TooLarge{}},
      {200, {}, "{}", NetError::Protocol{"F7: JSON fora do contrato"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    kz::tools::ScriptedReply reply;
    reply.status = row.status;
    reply.headers = row.headers;
    reply.body = row.body;
    route->push(reply);
    auto g = fetch(authz);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), row.want) << g.error().debug_string();
  }
}

TEST_F(TurnAgainstDouble, EmptyAuthorizationNeverReachesTheNetwork) {
  auto g = fetch({});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), NetError(NetError::Config{"session-authz vazia"}));
  EXPECT_TRUE(route->seen().empty());
}

TEST_F(TurnAgainstDouble, ASecondFetchAbortsTheFirst) {
  kz::tools::ScriptedReply slow;
  slow.delay = 3000ms;
  slow.body = kz::tools::turn_credentials_body(111);
  route->push(slow);
  TurnCredentialSlot slot;
  slot.client = *client;
  spawn_turn_fetch(slot, io.get_executor(), session_id, authz);
  base::TaskHandle first = slot.pending->task();
  // Wait until the slow request is at the double before replacing it.
  for (int i = 0; i < 500 && route->seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(route->seen().size(), 1u);
  spawn_turn_fetch(slot, io.get_executor(), session_id, authz);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(first.wait_blocking_for(2s));  // aborted well before the slow reply
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(slot.pending->task().wait_blocking_for(5s));
  auto outcome = slot.pending->take_result();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_NE(outcome->value().expires_at, 111u);  // the second reply, not the slow one
  EXPECT_TRUE(await_turn_credentials(slot, std::move(*outcome)));
  EXPECT_TRUE(slot.grant.has_value());
}

TEST_F(TurnAgainstDouble, DroppingTheSlotAbortsThePendingFetch) {
  kz::tools::ScriptedReply slow;
  slow.delay = 3000ms;
  route->push(slow);
  base::TaskHandle task;
  {
    TurnCredentialSlot slot;
    slot.client = *client;
    spawn_turn_fetch(slot, io.get_executor(), session_id, authz);
    task = slot.pending->task();
    for (int i = 0; i < 500 && route->seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(task.wait_blocking_for(2s));
}

TEST(TurnSlot, FailureKeepsTheEarlierGrantAndNoClientMeansNoFetch) {
  TurnCredentialSlot slot;
  asio::io_context io;
  spawn_turn_fetch(slot, io.get_executor(), {}, {1, 2, 3});
  EXPECT_EQ(slot.pending, nullptr);
  auto good = validate_turn_grant(grant(many(1, server(R"(["stun:x"])"))));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(await_turn_credentials(slot, std::move(*good)));
  EXPECT_FALSE(await_turn_credentials(slot, std::unexpected(NetError(NetError::Timeout{}))));
  ASSERT_TRUE(slot.grant.has_value());
  EXPECT_EQ(slot.grant->turn_servers[0].urls[0], "stun:x");
}

}  // namespace
}  // namespace kz::net
