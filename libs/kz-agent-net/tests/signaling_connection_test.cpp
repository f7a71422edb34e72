// The signalling connection against the service double on 127.0.0.1, with
// shortened durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "kz/base/log.hpp"
#include "kz/net/https_client.hpp"
#include "kz/net/signaling_rules.hpp"
#include "kz/tools/service_connections.hpp"
#include "signaling_fixture.hpp"

namespace kz::net {
namespace {

using namespace std::chrono_literals;
using kz::tools::SignalingAction;
using kz::tools::SignalingConnection;
using kz::tools::SignalingScript;
using testing::describe;
using testing::SignalingFixture;

const std::string kSessionId = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kSessionEnd =
    R"({"type":"session_end","session_id":")" + kSessionId + R"(","reason":"ended_by_operator"})";

std::string padded_ack(std::size_t total) {
  auto t = kz::tools::hello_ack_text(1);
  return t + std::string(total - t.size(), ' ');
}

// A service that answers hello, then does `actions`.
SignalingScript after_hello(std::vector<SignalingAction> actions) {
  SignalingScript s;
  s.after_hello = std::move(actions);
  return s;
}

// A service that refuses the upgrade with `status`.
SignalingScript refusing(unsigned status) {
  SignalingScript s;
  s.refuse_status = status;
  return s;
}

bool any_event(const std::vector<SignalingEvent>& events) { return !events.empty(); }

// Sends from the agent's own thread, as the run would.
std::expected<void, NetError> send_from_agent(SignalingFixture& f, const kz::proto::Message& m) {
  return f.run<std::expected<void, NetError>>([&]() { return signalling_send(f.handle, m); });
}

// One engagement per row, reconnect off: the agent's event sequence and the
// close code the double saw on the first connection.
struct Scenario {
  const char* name;
  SignalingScript script;
  std::string events;                      // debug forms joined by spaces, exactly
  std::optional<std::uint16_t> close_seen;  // none: the agent wrote no close frame
  std::function<void(SignalingConfig&)> tweak = nullptr;
  bool check_close = true;  // false: the library's own close frame races the release
};

std::vector<Scenario> scenarios() {
  auto hello_reply = [](std::optional<std::string> text, bool binary = false) {
    SignalingScript s;
    s.hello_reply = std::move(text);
    s.hello_reply_binary = binary;
    return s;
  };
  auto refused = [](unsigned status) {
    SignalingScript s = refusing(status);
    s.refuse_headers = {{"Retry-After", "30"}};
    return s;
  };
  SignalingScript wrong_proto;
  wrong_proto.subprotocol = "kovra-zolt.f5.v2";
  SignalingScript no_proto;
  no_proto.subprotocol.reset();
  SignalingScript close_before_ack = hello_reply(std::nullopt);
  close_before_ack.after_hello = {SignalingAction::close(4000)};
  SignalingScript silent_before_ack = hello_reply(std::nullopt);

  std::vector<Scenario> rows;
  // The open connection.
  rows.push_back({"binary frame", after_hello({SignalingAction::binary("x")}),
                  "Connected(1) Disconnected(ProtocolViolation(\"quadro binário\")) Stopped", 1003});
  rows.push_back({"text that is no message", after_hello({SignalingAction::text(R"({"type":"nope"})")}),
                  "Connected(1) Disconnected(ProtocolViolation(\"mensagem fora do contrato: unknown variant `nope`, "
                  "expected one of `hello`, `hello_ack`, `operator_auth_challenge`, `operator_auth`, "
                  "`operator_auth_ok`, `session_request`, `authorization_challenge`, `authorization`, `sdp_offer`, "
                  "`sdp_answer`, `session_context`, `ice_candidate`, `consent`, `pake`, `pake_result`, "
                  "`pake_failed`, `reauthorization_required`, `session_end`, `error` at line 1 column 14\")) Stopped",
                  1008});
  rows.push_back({"text one byte over the limit",
                  after_hello({SignalingAction::text(padded_ack(kSignalingMaxMessageSize + 1))}),
                  "Connected(1) Disconnected(MessageTooLarge) Stopped", 1009});
  rows.push_back({"text of exactly the limit, then a close with a code",
                  after_hello({SignalingAction::text(padded_ack(kSignalingMaxMessageSize)),
                               SignalingAction::close(4001)}),
                  "Connected(1) Received(hello_ack) Disconnected(Closed(4001)) Stopped", 4001});
  rows.push_back({"close without a code", after_hello({SignalingAction::close_without_code()}),
                  "Connected(1) Disconnected(Closed(1005)) Stopped", 1000});
  rows.push_back({"end of stream without a close frame", after_hello({SignalingAction::end_stream()}),
                  "Connected(1) Disconnected(Closed(1006)) Stopped", std::nullopt});
  rows.push_back({"TCP reset", after_hello({SignalingAction::reset()}),
                  "Connected(1) Disconnected(Transport(\"falha de transporte: Connection reset by peer\")) Stopped",
                  std::nullopt});
  rows.push_back({"idle time-out at the first tick", SignalingScript{},
                  "Connected(1) Disconnected(HeartbeatTimeout) Stopped", 1001,
                  [](SignalingConfig& c) {
                    c.heartbeat_interval = 50ms;
                    c.idle_timeout = 0s;
                  }});
  rows.push_back({"session_end then a drop, stop_after_session_end",
                  after_hello({SignalingAction::text(kSessionEnd), SignalingAction::wait(100ms),
                               SignalingAction::end_stream()}),
                  "Connected(1) Received(session_end) Disconnected(Closed(1006)) Stopped", std::nullopt,
                  [](SignalingConfig& c) {
                    c.reconnect = true;
                    c.stop_after_session_end = true;
                  }});
  // The attempt.
  rows.push_back({"upgrade refused 401", refused(401), "Disconnected(ConnectFailed(Unauthorized)) Stopped",
                  std::nullopt});
  rows.push_back({"upgrade refused 503", refused(503), "Disconnected(ConnectFailed(Server(503))) Stopped",
                  std::nullopt});
  rows.push_back({"upgrade refused 404", refused(404),
                  "Disconnected(ConnectFailed(UnexpectedStatus(404))) Stopped", std::nullopt});
  rows.push_back({"upgrade refused 429 with Retry-After", refused(429),
                  "Disconnected(ConnectFailed(RateLimited { retry_after: None })) Stopped", std::nullopt});
  rows.push_back({"another subprotocol", wrong_proto,
                  "Disconnected(ConnectFailed(Protocol(\"subprotocolo inesperado\"))) Stopped", std::nullopt});
  rows.push_back({"no subprotocol", no_proto,
                  "Disconnected(ConnectFailed(Protocol(\"subprotocolo inesperado\"))) Stopped", std::nullopt});
  rows.push_back({"hello_ack with a higher version", hello_reply(kz::tools::hello_ack_text(2)),
                  "Disconnected(ConnectFailed(VersionRejected)) Stopped", std::nullopt});
  rows.push_back({"hello_ack with a lower version than ours", hello_reply(kz::tools::hello_ack_text(2)),
                  "Connected(2) Disconnected(Shutdown) Stopped", 1000,
                  [](SignalingConfig& c) { c.protocol_version = 3; }});
  rows.push_back({"version error before hello_ack",
                  hello_reply(R"({"type":"error","code":"versao_protocolo_nao_suportada","trace_id":"abcdefgh"})"),
                  "Disconnected(ConnectFailed(VersionRejected)) Stopped", std::nullopt});
  rows.push_back({"another error before hello_ack",
                  hello_reply(R"({"type":"error","code":"interno","trace_id":"abcdefgh"})"),
                  "Disconnected(ConnectFailed(Protocol(\"esperado hello_ack, recebido error\"))) Stopped",
                  std::nullopt});
  rows.push_back({"session_request before hello_ack",
                  hello_reply(R"({"type":"session_request","session_id":")" + kSessionId +
                              R"(","scope":"stavel"})"),
                  "Disconnected(ConnectFailed(Protocol(\"esperado hello_ack, recebido session_request\"))) Stopped",
                  std::nullopt});
  rows.push_back({"binary before hello_ack", hello_reply(kz::tools::hello_ack_text(1), true),
                  "Disconnected(ConnectFailed(Protocol(\"quadro binário\"))) Stopped", std::nullopt});
  rows.push_back({"hello_ack of exactly the limit", hello_reply(padded_ack(kSignalingMaxMessageSize)),
                  "Connected(1) Disconnected(Shutdown) Stopped", 1000});
  rows.push_back({"hello_ack one byte over the limit", hello_reply(padded_ack(kSignalingMaxMessageSize + 1)),
                  "Disconnected(ConnectFailed(TooLarge)) Stopped", std::nullopt, nullptr, false});
  rows.push_back({"close frame before hello_ack", close_before_ack,
                  "Disconnected(ConnectFailed(Closed(4000))) Stopped", 4000});
  rows.push_back({"no answer to hello", silent_before_ack, "Disconnected(ConnectFailed(Timeout)) Stopped",
                  std::nullopt, [](SignalingConfig& c) { c.connect_timeout = 300ms; }});
  return rows;
}

TEST(SignalingConnection, Scenarios) {
  for (auto& row : scenarios()) {
    SCOPED_TRACE(row.name);
    SignalingFixture f;
    f.signaling->push_script(row.script);
    auto config = f.config();
    if (row.tweak) row.tweak(config);
    ASSERT_TRUE(f.start(config).has_value());
    const bool ends_by_itself = row.events.find("Shutdown") == std::string::npos;
    if (ends_by_itself) {
      ASSERT_TRUE(f.wait_stopped()) << describe(f.events());
    } else {
      ASSERT_TRUE(f.wait_events(any_event)) << describe(f.events());
      ASSERT_TRUE(f.shutdown());
      ASSERT_TRUE(f.wait_stopped()) << describe(f.events());
    }
    EXPECT_EQ(describe(f.events()), row.events);
    // The double records the close code when its side of the link has ended,
    // which may come after the agent's events: wait for that record.
    const auto expected = row.close_seen;
    const bool recorded = f.wait_double([&](const auto& c) {
      return !c.empty() && c[0].ended && (!row.check_close || !expected || c[0].close_code == expected);
    });
    ASSERT_TRUE(recorded) << "close code seen: "
                          << ::testing::PrintToString(f.signaling->connections().at(0).close_code);
    if (row.check_close) {
      EXPECT_EQ(f.signaling->connections()[0].close_code, row.close_seen);
    }
  }
}

TEST(SignalingConnection, RequestCarriesTokenAndSubprotocolOnlyAndHelloFirst) {
  SignalingFixture f;
  ASSERT_TRUE(f.start(f.config(), "wz1.123456789.segredo").has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  auto c = f.signaling->connections().at(0);
  EXPECT_EQ(c.target, "/v1/signaling/agent");
  EXPECT_EQ(c.header("Authorization"), "Bearer wz1.123456789.segredo");
  EXPECT_EQ(c.header("Sec-WebSocket-Protocol"), "kovra-zolt.f5.v1");
  EXPECT_EQ(c.header("User-Agent"), std::nullopt);
  EXPECT_EQ(c.header("Origin"), std::nullopt);
  ASSERT_FALSE(c.texts.empty());
  EXPECT_EQ(c.texts[0], R"({"type":"hello","protocol_version":1,"role":"agent"})");
}

TEST(SignalingConnection, TokenThatNoHeaderCanCarryFailsBeforeConnecting) {
  SignalingFixture f;
  ASSERT_TRUE(f.start(f.config(), "abc\ndef").has_value());
  ASSERT_TRUE(f.wait_stopped());
  EXPECT_EQ(describe(f.events()),
            "Disconnected(ConnectFailed(Protocol(\"token com caracteres inválidos\"))) Stopped");
  EXPECT_TRUE(f.signaling->connections().empty());
}

TEST(SignalingConnection, SilentServiceGetsPingsThenAGoingAwayClose) {
  SignalingFixture f;
  f.signaling->push_script(after_hello({SignalingAction::silence()}));
  auto config = f.config();
  config.heartbeat_interval = 200ms;
  config.idle_timeout = 500ms;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_stopped());
  EXPECT_EQ(describe(f.events()), "Connected(1) Disconnected(HeartbeatTimeout) Stopped");
  ASSERT_TRUE(f.wait_double([](const auto& c) { return !c.empty() && c[0].close_code; }));
  auto c = f.signaling->connections().at(0);
  // Ticks at 200 and 400 ms ping; the one at 600 ms finds 500 ms of silence.
  EXPECT_EQ(c.pings, 2u);
  EXPECT_EQ(c.close_code, 1001);
}

TEST(SignalingConnection, PongsKeepTheConnectionOpen) {
  SignalingFixture f;
  auto config = f.config();
  config.heartbeat_interval = 100ms;
  config.idle_timeout = 500ms;
  ASSERT_TRUE(f.start(config).has_value());
  // Eight pings span 800 ms, far past the idle time-out, and each got its pong.
  ASSERT_TRUE(f.wait_double([](const auto& c) { return !c.empty() && c[0].pings >= 8; }));
  EXPECT_EQ(describe(f.events()), "Connected(1)");
  ASSERT_TRUE(f.shutdown());
  EXPECT_EQ(describe(f.events()), "Connected(1) Disconnected(Shutdown) Stopped");
  ASSERT_TRUE(f.wait_double([](const auto& c) { return c[0].ended; }));
  EXPECT_EQ(f.signaling->connections()[0].close_code, 1000);
}

TEST(SignalingConnection, ReconnectsAfterADropAndAfterARefusedUpgrade) {
  SignalingFixture f;
  f.signaling->push_script(after_hello({SignalingAction::end_stream()}));
  f.signaling->push_script(refusing(503));
  auto config = f.config();
  config.reconnect = true;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events([&](const auto& e) { return f.count_of(e, 1) == 2; })) << describe(f.events());
  EXPECT_EQ(describe(f.events()),
            "Connected(1) Disconnected(Closed(1006)) Disconnected(ConnectFailed(Server(503))) Connected(1)");
  EXPECT_EQ(f.signaling->connections().size(), 3u);
}

TEST(SignalingConnection, SessionEndDoesNotStopReconnectionByDefault) {
  SignalingFixture f;
  f.signaling->push_script(
      after_hello({SignalingAction::text(kSessionEnd), SignalingAction::wait(50ms), SignalingAction::end_stream()}));
  auto config = f.config();
  config.reconnect = true;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events([&](const auto& e) { return f.count_of(e, 1) == 2; })) << describe(f.events());
  EXPECT_EQ(describe(f.events()),
            "Connected(1) Received(session_end) Disconnected(Closed(1006)) Connected(1)");
}

TEST(SignalingConnection, AttemptWithoutUsableRootsStopsReconnection) {
  SignalingFixture f;
  auto config = f.config();
  config.reconnect = true;
  config.tls.extra_roots.clear();
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_stopped());
  EXPECT_EQ(describe(f.events()),
            "Disconnected(ConnectFailed(Config(\"nenhuma raiz TLS de confiança\"))) Stopped");
}

TEST(SignalingConnection, ZeroConnectTimeoutRetriesWithoutEnd) {
  SignalingFixture f;
  auto config = f.config();
  config.reconnect = true;
  config.connect_timeout = 0s;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events([&](const auto& e) { return e.size() >= 3; }));
  for (const auto& e : f.events()) EXPECT_EQ(e.debug_string(), "Disconnected(ConnectFailed(Timeout))");
}

TEST(SignalingConnection, TextsQueuedWhileUnreachableAreNeverSent) {
  SignalingFixture f;
  f.signaling->push_script(refusing(503));
  auto config = f.config();
  config.reconnect = true;
  config.backoff = BackoffConfig{400ms, 400ms, 2};
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  kz::proto::Message early = kz::proto::PakeFailed{};
  ASSERT_TRUE(send_from_agent(f, early).has_value());
  ASSERT_TRUE(f.wait_events([&](const auto& e) { return f.count_of(e, 1) == 1; }));
  kz::proto::Message late = kz::proto::SessionEnd{};
  ASSERT_TRUE(send_from_agent(f, late).has_value());
  ASSERT_TRUE(f.wait_double([](const auto& c) { return c.size() == 2 && c[1].texts.size() == 2; }));
  auto texts = f.signaling->connections()[1].texts;
  EXPECT_EQ(texts[1], R"({"type":"session_end","session_id":"AAAAAAAAAAAAAAAAAAAAAA","reason":"ended_by_agent"})");
}

TEST(SignalingConnection, SendAfterTheTaskEndedFailsWithClosed) {
  SignalingFixture f;
  ASSERT_TRUE(f.start(f.config()).has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  kz::proto::Message m = kz::proto::ErrorMessage{*kz::proto::ErrorCode::make("a"),
                                                 *kz::proto::TraceId::make("abcdefgh"), {}};
  EXPECT_TRUE(try_signalling_send(f.handle, m).has_value());
  ASSERT_TRUE(f.wait_double([](const auto& c) { return c[0].texts.size() == 2; }));
  EXPECT_EQ(f.signaling->connections()[0].texts[1], R"({"type":"error","code":"a","trace_id":"abcdefgh"})");
  ASSERT_TRUE(f.shutdown());
  auto after = send_from_agent(f, m);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), NetError(NetError::Closed{1000}));
}

// The run queues a session's last message and asks for the shutdown at once:
// the message still reaches the service, before the agent's close. Both are
// ready when the task next runs, so each round is a fresh draw of which the
// task looks at first.
TEST(SignalingConnection, WhatWasQueuedBeforeTheShutdownStillGoesOut) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    SignalingFixture f;
    ASSERT_TRUE(f.start(f.config()).has_value());
    ASSERT_TRUE(f.wait_events(any_event));
    kz::proto::Message first = kz::proto::PakeFailed{};
    kz::proto::Message last = kz::proto::SessionEnd{};
    const bool queued = f.run<bool>([&]() -> boost::asio::awaitable<bool> {
      const bool sent =
          try_signalling_send(f.handle, first).has_value() && try_signalling_send(f.handle, last).has_value();
      co_await f.handle.shutdown();
      co_return sent;
    });
    ASSERT_TRUE(queued);
    ASSERT_TRUE(f.wait_double([](const auto& c) { return !c.empty() && c[0].ended; }));
    const auto conn = f.signaling->connections()[0];
    ASSERT_EQ(conn.texts.size(), 3u);
    EXPECT_EQ(conn.texts[2], R"({"type":"session_end","session_id":"AAAAAAAAAAAAAAAAAAAAAA","reason":"ended_by_agent"})");
    EXPECT_EQ(conn.close_code, 1000);
  }
}

TEST(SignalingConnection, SendOfAMessageAboveTheCapQueuesNothing) {
  SignalingFixture f;
  auto config = f.config();
  config.max_message_size = 1000;
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  kz::proto::SdpAnswer answer;
  answer.sdp = *kz::proto::Sdp::make(std::string(1000, 'v'));
  kz::proto::Message m = answer;
  auto r = send_from_agent(f, m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NetError(NetError::TooLarge{}));
  ASSERT_TRUE(f.shutdown());
  EXPECT_EQ(f.signaling->connections()[0].texts.size(), 1u);  // hello only
}

TEST(SignalingConnection, ShutdownReturnsWithAFullEventQueueAndNobodyReading) {
  SignalingFixture f;
  f.signaling->push_script(after_hello(std::vector(300, SignalingAction::text(kz::tools::hello_ack_text(1)))));
  ASSERT_TRUE(f.start(f.config(), "wz1.123456789.token", /*collect=*/false).has_value());
  ASSERT_TRUE(f.wait_double([](const auto& c) { return !c.empty() && c[0].opened; }));
  // Wait until the task is stuck: 256 events queued (Connected and 255 messages).
  for (int i = 0; i < 400 && f.handle.events().size() < kSignalingEventCapacity; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.handle.events().size(), kSignalingEventCapacity);
  EXPECT_TRUE(f.shutdown(3000ms));
  ASSERT_TRUE(f.wait_double([](const auto& c) { return c[0].ended; }));
  EXPECT_EQ(f.signaling->connections()[0].close_code, 1000);
}

TEST(SignalingConnection, ShutdownWhileBackingOffSendsOnlyStopped) {
  SignalingFixture f;
  f.signaling->set_default_script(refusing(503));
  auto config = f.config();
  config.reconnect = true;
  config.backoff = BackoffConfig{30s, 60s, 2};
  ASSERT_TRUE(f.start(config).has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.shutdown(3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  ASSERT_TRUE(f.wait_stopped());
  EXPECT_EQ(describe(f.events()), "Disconnected(ConnectFailed(Server(503))) Stopped");
  EXPECT_EQ(f.signaling->connections().size(), 1u);
}

TEST(SignalingConnection, WaitOnEventsAndCommandsLosesNothing) {
  SignalingFixture f;
  f.signaling->push_script(after_hello(std::vector(20, SignalingAction::text(kz::tools::hello_ack_text(1)))));
  ASSERT_TRUE(f.start(f.config(), "wz1.123456789.token", /*collect=*/false).has_value());
  auto [tx, rx] = base::make_queue<int>(0);
  for (int i = 0; i < 20; ++i) tx.try_send(i);
  tx.reset();  // a closed command queue is ignored once drained
  struct Seen {
    std::vector<int> commands;
    std::size_t received = 0;
    std::size_t connected = 0;
  };
  auto seen = f.run<Seen>([&]() -> boost::asio::awaitable<Seen> {
    Seen out;
    while (out.received < 20 || out.commands.size() < 20) {
      auto r = co_await recv_signaling_event(f.handle, rx);
      if (auto* cmd = std::get_if<2>(&r)) out.commands.push_back(*cmd);
      if (auto* ev = std::get_if<0>(&r)) {
        out.received += ev->is<SignalingEvent::Received>();
        out.connected += ev->is<SignalingEvent::Connected>();
      }
      if (std::holds_alternative<EventStreamEnded>(r)) break;
    }
    co_return out;
  });
  EXPECT_EQ(seen.connected, 1u);
  EXPECT_EQ(seen.received, 20u);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(seen.commands, want);
}

}  // namespace
}  // namespace kz::net

namespace kz::net {
namespace {

// The control channel that tests in other processes use, over HTTPS.
TEST(SignalingControlChannel, PushesToTheAgentAndReadsWhatItSent) {
  auto started = kz::tools::ServiceDouble::start();
  ASSERT_TRUE(started.has_value());
  auto service = std::move(*started);
  auto connections = kz::tools::install_service_connections(*service);
  EXPECT_EQ(connections.root_key_text().size(), 43u);

  TlsOptions tls;
  tls.native_roots = false;
  tls.extra_roots.push_back(service->ca_der());
  auto config = build_tls_config(tls);
  ASSERT_TRUE(config.has_value());
  HttpsClientSettings settings;
  settings.tls = *config;
  settings.proxy = ProxyPolicy::None;
  auto http = HttpsClient::create(settings);
  ASSERT_TRUE(http.has_value());
  auto call = [&](std::string method, std::string path, std::string body) {
    HttpsRequest r;
    r.method = std::move(method);
    r.url = service->origin() + path;
    r.body = std::move(body);
    return perform_https_request(*http, r);
  };
  auto none = call("POST", "/test/signaling/send", kSessionEnd);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->head.status, 409);

  boost::asio::io_context io;
  SignalingConfig c;
  c.url = boost::urls::url(
      boost::urls::parse_uri("wss://127.0.0.1:" + std::to_string(service->port()) + "/v1/signaling/agent").value());
  c.tls = tls;
  auto handle = spawn_signalling_connection(io.get_executor(), c, kz::base::SecretString("wz1.1.t"));
  ASSERT_TRUE(handle.has_value());
  std::vector<std::string> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (seen.size() < 2) {
          auto e = co_await handle->recv();
          if (!e) break;
          seen.push_back(e->debug_string());
          if (e->is<SignalingEvent::Connected>()) {
            // The double is driven from a plain thread, as another process would.
            std::thread([&] { (void)call("POST", "/test/signaling/send", kSessionEnd); }).join();
          }
        }
        co_await handle->shutdown();
      },
      boost::asio::detached);
  std::thread runner([&] { io.run_for(10s); });
  runner.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"Connected(1)", "Received(session_end)"}));
  auto sent = call("GET", "/test/signaling/received", "");
  ASSERT_TRUE(sent.has_value());
  const auto b = sent->body.bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
            R"(["{\"type\":\"hello\",\"protocol_version\":1,\"role\":\"agent\"}"])");
  service->stop();
}

}  // namespace
}  // namespace kz::net


namespace kz::net {
namespace {

// The attempt counter, read from the task's "nova tentativa" lines: failures
// raise it, a connection that stayed up for stable_after resets it, a short
// one does not. No line carries the token.
TEST(SignalingConnection, AttemptCounterResetsOnlyAfterAStableConnection) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  sink->set_pattern("%v");
  auto log = kz::base::logger(kSignalingLogTarget);
  const auto old_level = log->level();
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::debug);

  std::vector<std::string> lines;
  {
    SignalingFixture f;
    const SignalingScript refuse = refusing(503);
    const SignalingScript long_lived = after_hello({SignalingAction::wait(1000ms), SignalingAction::end_stream()});
    const SignalingScript short_lived = after_hello({SignalingAction::end_stream()});
    for (const auto& s : {refuse, refuse, long_lived, short_lived}) f.signaling->push_script(s);
    auto config = f.config();
    config.reconnect = true;
    config.stable_after = 600ms;  // wide margins both ways: sanitizer builds on a busy machine are slow
    config.random = [] { return std::uint64_t{0}; };
    ASSERT_TRUE(f.start(config, "wz1.123456789.segredo").has_value());
    ASSERT_TRUE(f.wait_double([](const auto& c) { return c.size() == 5 && c[4].opened; }));
    ASSERT_TRUE(f.shutdown());
    lines = sink->last_formatted();
  }
  log->sinks().pop_back();
  log->set_level(old_level);

  std::vector<std::string> attempts;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("segredo"), std::string::npos) << l;
    auto at = l.find("F5: nova tentativa");
    if (at == std::string::npos) continue;
    auto line = l.substr(at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    attempts.push_back(line);
  }
  // With r = 0 each wait is the low end: 5, 10, 5, 10 ms for steps 10, 20, 10, 20.
  EXPECT_EQ(attempts, (std::vector<std::string>{"F5: nova tentativa wait_ms=5 attempt=1",
                                                "F5: nova tentativa wait_ms=10 attempt=2",
                                                "F5: nova tentativa wait_ms=5 attempt=1",
                                                "F5: nova tentativa wait_ms=10 attempt=2"}));
}

}  // namespace
}  // namespace kz::net

namespace kz::net {
namespace {

TEST(SignalingConnection, DroppingTheHandleEndsTheTaskWithANormalClose) {
  SignalingFixture f;
  ASSERT_TRUE(f.start(f.config()).has_value());
  ASSERT_TRUE(f.wait_events(any_event));
  ASSERT_EQ(describe(f.events()), "Connected(1)");
  base::TaskHandle task = f.handle.task();
  // Dropped on the agent's own thread, as the run would.
  f.run<int>([&]() -> boost::asio::awaitable<int> {
    f.handle = SignalingHandle();
    co_return 0;
  });
  EXPECT_TRUE(task.wait_blocking_for(3s));
  ASSERT_TRUE(f.wait_double([](const auto& c) { return c[0].ended; }));
  EXPECT_EQ(f.signaling->connections()[0].close_code, 1000);
}

}  // namespace
}  // namespace kz::net
