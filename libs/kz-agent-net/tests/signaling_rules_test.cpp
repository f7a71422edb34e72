#include "kz/net/signaling_rules.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <string>

namespace kz::net {
namespace {

using namespace std::chrono_literals;
namespace ws = boost::beast::websocket;

boost::urls::url url(std::string_view text) { return boost::urls::url(boost::urls::parse_uri_reference(text).value()); }

std::string hello_ack(std::uint64_t v) { return R"({"type":"hello_ack","protocol_version":)" + std::to_string(v) + "}"; }

TEST(SignalingConfigRules, FirstBrokenRuleIsReported) {
  struct Row {
    const char* url;
    std::size_t max_message_size;
    std::chrono::nanoseconds heartbeat;
    const char* error;  // nullptr: accepted
  };
  const Row rows[] = {
      {"wss://api.example/v1/signaling/agent", kSignalingMaxMessageSize, 20s, nullptr},
      {"WSS://api.example/v1/signaling/agent", kSignalingMaxMessageSize, 20s, nullptr},
      {"ws://api.example/v1/signaling/agent", kSignalingMaxMessageSize, 20s, "a sinalização exige wss://"},
      {"https://api.example/", kSignalingMaxMessageSize, 20s, "a sinalização exige wss://"},
      {"ws://api.example/?t=1", kSignalingMaxMessageSize, 20s, "a sinalização exige wss://"},
      {"wss://user@api.example/", kSignalingMaxMessageSize, 20s, "URL de sinalização com credenciais"},
      {"wss://:pw@api.example/", kSignalingMaxMessageSize, 20s, "URL de sinalização com credenciais"},
      {"wss://@api.example/", kSignalingMaxMessageSize, 20s, nullptr},
      {"wss://api.example/?token=x", kSignalingMaxMessageSize, 20s,
       "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"},
      {"wss://api.example/?", kSignalingMaxMessageSize, 20s,
       "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"},
      {"wss://api.example/#f", kSignalingMaxMessageSize, 20s,
       "URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"},
      {"wss://user@api.example/?q", 0, 0s, "URL de sinalização com credenciais"},
      {"wss://api.example/", 0, 20s, "limites de sinalização inválidos"},
      {"wss://api.example/", 1, 0s, "limites de sinalização inválidos"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    SignalingConfig config;
    config.url = url(row.url);
    config.max_message_size = row.max_message_size;
    config.heartbeat_interval = row.heartbeat;
    auto r = validate_signalling_config(config);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), NetError(NetError::Config{row.error}));
    }
  }
  SignalingConfig zero_idle;
  zero_idle.url = url("wss://a.example/");
  zero_idle.idle_timeout = 0s;
  zero_idle.connect_timeout = 0s;
  EXPECT_TRUE(validate_signalling_config(zero_idle).has_value());
}

TEST(SignalingAttemptRules, TargetFromUrl) {
  struct Row {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
    bool ip;
  };
  const Row rows[] = {
      {"wss://api.example/v1/signaling/agent", "api.example", 443, "api.example", "/v1/signaling/agent", false},
      {"wss://api.example", "api.example", 443, "api.example", "/", false},
      {"wss://127.0.0.1:8443/v1/signaling/agent", "127.0.0.1", 8443, "127.0.0.1:8443", "/v1/signaling/agent", true},
      {"wss://[::1]:9000/x", "::1", 9000, "[::1]:9000", "/x", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto t = signalling_target(url(row.url));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->host, row.host);
    EXPECT_EQ(t->port, row.port);
    EXPECT_EQ(t->host_header, row.host_header);
    EXPECT_EQ(t->target, row.target);
    EXPECT_EQ(t->host_is_ip, row.ip);
  }
  for (const char* bad : {"wss:/v1/signaling/agent", "wss:///x"}) {
    SCOPED_TRACE(bad);
    auto t = signalling_target(url(bad));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), NetError(NetError::Config{"URL de sinalização inválida"}));
  }
}

TEST(SignalingAttemptRules, BearerValueRefusesWhatNoHeaderCanCarry) {
  auto ok = make_bearer_value("wz1.123456789.abc\tdef");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->view(), "Bearer wz1.123456789.abc\tdef");
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f"),
                          std::string("\xc3\xa9")}) {
    auto r = make_bearer_value(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NetError(NetError::Protocol{"token com caracteres inválidos"}));
  }
}

TEST(SignalingAttemptRules, Subprotocol) {
  EXPECT_TRUE(check_subprotocol("kovra-zolt.f5.v1").has_value());
  for (auto v : {std::optional<std::string_view>{}, std::optional<std::string_view>{"kovra-zolt.f5.v2"},
                 std::optional<std::string_view>{"KOVRA-ZOLT.F5.V1"}, std::optional<std::string_view>{""}}) {
    auto r = check_subprotocol(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NetError(NetError::Protocol{"subprotocolo inesperado"}));
  }
}

TEST(SignalingAttemptRules, HelloReply) {
  const std::string padded_ack = hello_ack(1) + std::string(kSignalingMaxMessageSize - hello_ack(1).size(), ' ');
  struct Row {
    const char* name;
    FrameKind kind;
    std::string text;
    std::uint64_t ours;
    std::expected<std::uint64_t, NetError> want;
  };
  const Row rows[] = {
      {"same version", FrameKind::Text, hello_ack(1), 1, 1},
      {"higher version", FrameKind::Text, hello_ack(2), 1, std::unexpected(NetError(NetError::VersionRejected{}))},
      {"lower version", FrameKind::Text, hello_ack(2), 3, 2},
      {"exactly the cap", FrameKind::Text, padded_ack, 1, 1},
      {"one byte over the cap", FrameKind::Text, padded_ack + " ", 1,
       std::unexpected(NetError(NetError::Protocol{"mensagem acima do tamanho máximo"}))},
      {"version error code", FrameKind::Text,
       R"({"type":"error","code":"versao_protocolo_nao_suportada","trace_id":"abcdefgh"})", 1,
       std::unexpected(NetError(NetError::VersionRejected{}))},
      {"another error code", FrameKind::Text, R"({"type":"error","code":"interno","trace_id":"abcdefgh"})", 1,
       std::unexpected(NetError(NetError::Protocol{"esperado hello_ack, recebido error"}))},
      {"session_request first", FrameKind::Text,
       R"({"type":"session_request","session_id":"AAAAAAAAAAAAAAAAAAAAAA","scope":"stavel"})", 1,
       std::unexpected(NetError(NetError::Protocol{"esperado hello_ack, recebido session_request"}))},
      {"binary", FrameKind::Binary, hello_ack(1), 1, std::unexpected(NetError(NetError::Protocol{"quadro binário"}))},
      {"version 0 refused by the decoder", FrameKind::Text, hello_ack(0), 1,
       std::unexpected(NetError(NetError::Protocol{"mensagem fora do contrato: protocol_version < 1"}))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judge_hello_reply(row.kind, row.text, kSignalingMaxMessageSize, row.ours), row.want);
  }
}

TEST(SignalingConnectionRules, OpenFrames) {
  const std::string session_end =
      R"({"type":"session_end","session_id":"AAAAAAAAAAAAAAAAAAAAAA","reason":"ended_by_operator"})";
  auto d = judge_open_frame(FrameKind::Text, session_end, kSignalingMaxMessageSize);
  ASSERT_TRUE(std::holds_alternative<DeliverMessage>(d));
  EXPECT_TRUE(std::get<DeliverMessage>(d).session_end);
  EXPECT_TRUE(std::holds_alternative<kz::proto::SessionEnd>(std::get<DeliverMessage>(d).message));

  auto ack = judge_open_frame(FrameKind::Text, hello_ack(1), kSignalingMaxMessageSize);
  ASSERT_TRUE(std::holds_alternative<DeliverMessage>(ack));
  EXPECT_FALSE(std::get<DeliverMessage>(ack).session_end);

  struct Row {
    const char* name;
    FrameKind kind;
    std::string text;
    std::uint16_t close;
    SignalingError error;
  };
  const Row rows[] = {
      {"binary", FrameKind::Binary, hello_ack(1), 1003, SignalingError::ProtocolViolation{"quadro binário"}},
      {"over the cap", FrameKind::Text, std::string(kSignalingMaxMessageSize + 1, ' '), 1009,
       SignalingError::MessageTooLarge{}},
      {"not a message", FrameKind::Text, R"({"type":"hello","protocol_version":1,"role":"agent","x":1})", 1008,
       SignalingError::ProtocolViolation{
           "mensagem fora do contrato: unknown field `x`, expected `protocol_version` or `role`"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = judge_open_frame(row.kind, row.text, kSignalingMaxMessageSize);
    ASSERT_TRUE(std::holds_alternative<ConnectionEnd>(v));
    EXPECT_EQ(std::get<ConnectionEnd>(v).close_code, row.close);
    EXPECT_EQ(std::get<ConnectionEnd>(v).error, row.error);
  }
}

TEST(SignalingConnectionRules, ReadFailuresAndTheirCloseCodes) {
  struct Row {
    boost::system::error_code ec;
    std::optional<std::uint16_t> close;
    SignalingError error;
  };
  const Row rows[] = {
      {boost::asio::error::eof, std::nullopt, SignalingError::Closed{1006}},
      {boost::asio::ssl::error::stream_truncated, std::nullopt, SignalingError::Closed{1006}},
      {ws::error::closed, std::nullopt, SignalingError::Closed{1006}},
      {ws::error::message_too_big, 1009, SignalingError::MessageTooLarge{}},
      {ws::error::bad_opcode, std::nullopt,
       SignalingError::ProtocolViolation{ws::make_error_code(ws::error::bad_opcode).message()}},
      {ws::error::bad_frame_payload, std::nullopt,
       SignalingError::Transport{"falha de transporte: " + ws::make_error_code(ws::error::bad_frame_payload).message()}},
      {boost::asio::error::connection_reset, std::nullopt,
       SignalingError::Transport{"falha de transporte: " +
                                 boost::system::error_code(boost::asio::error::connection_reset).message()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ec.message());
    auto end = judge_read_failure(map_ws_error(row.ec));
    EXPECT_EQ(end.close_code, row.close);
    EXPECT_EQ(end.error, row.error);
  }
}

TEST(SignalingAttemptRules, RefusedUpgradeMapsByStatus) {
  const auto declined = ws::make_error_code(ws::error::upgrade_declined);
  struct Row {
    std::uint16_t status;
    NetError want;
  };
  const Row rows[] = {{401, NetError::Unauthorized{}},         {429, NetError::RateLimited{std::nullopt}},
                      {500, NetError::Server{500}},            {503, NetError::Server{503}},
                      {599, NetError::Server{599}},            {404, NetError::UnexpectedStatus{404}},
                      {400, NetError::UnexpectedStatus{400}},  {200, NetError::UnexpectedStatus{200}},
                      {302, NetError::UnexpectedStatus{302}},  {600, NetError::UnexpectedStatus{600}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(map_ws_handshake_error(declined, row.status), row.want);
  }
  EXPECT_EQ(map_ws_handshake_error(boost::asio::error::eof, std::nullopt), NetError(NetError::Closed{1006}));
  EXPECT_TRUE(map_ws_handshake_error(ws::make_error_code(ws::error::bad_sec_accept), 101).is<NetError::Protocol>());
}

TEST(SignalingConnectionRules, StopDecisions) {
  const SignalingError closed = SignalingError::Closed{1006};
  const SignalingError shutdown = SignalingError::Shutdown{};
  struct Row {
    const SignalingError* error;
    bool reconnect, stop_after_end, saw_end, stop;
  };
  const Row rows[] = {
      {&shutdown, true, false, false, true},  {&closed, true, false, false, false},
      {&closed, false, false, false, true},   {&closed, true, false, true, false},
      {&closed, true, true, true, true},      {&closed, true, true, false, false},
      {&closed, false, false, true, true},    {&closed, false, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error->debug_string() + " reconnect=" + std::to_string(row.reconnect) +
                 " stop_after_end=" + std::to_string(row.stop_after_end) + " saw_end=" + std::to_string(row.saw_end));
    EXPECT_EQ(stop_after_connection(*row.error, row.reconnect, row.stop_after_end, row.saw_end), row.stop);
  }
  EXPECT_TRUE(connection_was_stable(30s, 30s));
  EXPECT_FALSE(connection_was_stable(29s, 30s));
  EXPECT_FALSE(stop_after_failed_attempt(NetError::VersionRejected{}, true));
  EXPECT_FALSE(stop_after_failed_attempt(NetError::Timeout{}, true));
  EXPECT_TRUE(stop_after_failed_attempt(NetError::Config{"x"}, true));
  EXPECT_TRUE(stop_after_failed_attempt(NetError::Timeout{}, false));
}

// Fixed instants stand in for the clock.
TEST(SignalingHeartbeat, SilentPeerIsClosedAtTheThirdTick) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  HeartbeatSchedule hb(t0, 20s, 45s);
  EXPECT_EQ(hb.next_tick(), t0 + 20s);
  EXPECT_FALSE(hb.tick_due(t0 + 19s));
  EXPECT_EQ(hb.take_tick(t0 + 20s), HeartbeatSchedule::Tick::Ping);
  EXPECT_EQ(hb.next_tick(), t0 + 40s);
  EXPECT_EQ(hb.take_tick(t0 + 40s), HeartbeatSchedule::Tick::Ping);
  EXPECT_EQ(hb.take_tick(t0 + 60s), HeartbeatSchedule::Tick::IdleClose);
}

TEST(SignalingHeartbeat, PongsKeepTheLinkAndLateTicksAreNotCaughtUp) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  HeartbeatSchedule hb(t0, 20s, 45s);
  for (int i = 1; i <= 10; ++i) {
    const auto tick = hb.next_tick();
    EXPECT_EQ(hb.take_tick(tick), HeartbeatSchedule::Tick::Ping);
    hb.frame_received(tick + 1s);  // the pong
  }
  // A tick taken 15 s late: the next one is due a full period after it.
  const auto late = hb.next_tick() + 15s;
  EXPECT_EQ(hb.take_tick(late), HeartbeatSchedule::Tick::Ping);
  EXPECT_EQ(hb.next_tick(), late + 20s);
  // Exactly idle_timeout of silence closes.
  HeartbeatSchedule exact(t0, 45s, 45s);
  EXPECT_EQ(exact.take_tick(t0 + 45s), HeartbeatSchedule::Tick::IdleClose);
  HeartbeatSchedule zero(t0, 20s, 0s);
  EXPECT_EQ(zero.take_tick(t0 + 20s), HeartbeatSchedule::Tick::IdleClose);
}

TEST(SignalingDebugForms, ErrorsAndEvents) {
  EXPECT_EQ(SignalingError(SignalingError::Closed{1006}).debug_string(), "Closed(1006)");
  EXPECT_EQ(SignalingError(SignalingError::ProtocolViolation{"quadro \"bin\""}).debug_string(),
            R"(ProtocolViolation("quadro \"bin\""))");
  EXPECT_EQ(SignalingError(SignalingError::ConnectFailed{NetError::Server{503}}).debug_string(),
            "ConnectFailed(Server(503))");
  EXPECT_EQ(SignalingError(SignalingError::HeartbeatTimeout{}).debug_string(), "HeartbeatTimeout");
  kz::proto::Message ack = kz::proto::HelloAck{1};
  EXPECT_EQ(SignalingEvent(SignalingEvent::Received{ack}).debug_string(), "Received(hello_ack)");
  EXPECT_EQ(SignalingEvent(SignalingEvent::Disconnected{SignalingError::Shutdown{}}).debug_string(),
            "Disconnected(Shutdown)");
}

}  // namespace
}  // namespace kz::net
