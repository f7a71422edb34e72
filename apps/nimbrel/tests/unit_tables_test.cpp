// Tables for the pure pieces: time stamps, clock skew, status and error-chain
// classification, the end table, support-ID grouping and reply checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_error.hpp"
#include "front_end.hpp"
#include "outcome.hpp"
#include "support_id.hpp"

namespace kovra_wz {
namespace {

using kz::net::CertVerifyReason;
using kz::net::ErrorCause;
using kz::net::IoErrorKind;
using kz::net::RequestError;

TEST(ParseUtcTimestamp, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01T00:00:00.999Z", 1704067200},          // fraction ignored
      {"2024-01-01T00:00:00+00:00", std::nullopt},       // offset instead of Z
      {"1969-12-31T23:59:59Z", std::nullopt},            // negative
      {"2024-02-30T00:00:00Z", 1709251200},              // 30 Feb 2024 = 1 Mar (leap year)
      {"2023-02-30T00:00:00Z", 1677715200},              // 30 Feb 2023 = 2 Mar
      {"2024-02-31T00:00:00Z", 1709337600},              // 31 Feb 2024 = 2 Mar
      {"2024-01-01T00:00:0Z", std::nullopt},             // 19 bytes
      {"2024-01-01T00:00:00z", std::nullopt},            // no final Z
      {"2024-13-01T00:00:00Z", std::nullopt},            // month 13
      {"2024-00-01T00:00:00Z", std::nullopt},            // month 0
      {"2024-01-00T00:00:00Z", std::nullopt},            // day 0
      {"2024-01-32T00:00:00Z", std::nullopt},            // day 32
      {"2024-01-01T24:00:00Z", std::nullopt},            // hour 24
      {"2024-01-01T00:60:00Z", std::nullopt},            // minute 60
      {"2024-01-01T23:59:60Z", 1704153600},              // leap second counts as the next one
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024/01-01T00:00:00Z", std::nullopt},            // "-" at 4
      {"2024-01-01 00:00:00Z", std::nullopt},            // "T" at 10
      {"2024-01-01T00x00x00Z", 1704067200},              // bytes 13 and 16 not looked at
      {"+999-01-01T00:00:00Z", std::nullopt},            // year 999: before 1970
      {"2024-+1-01T00:00:00Z", 1704067200},              // a sign in a field is read
      {"2024-01-01T00:00:00abcZ", 1704067200},           // anything between seconds and Z ignored
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_timestamp(c.text), c.want);
  }
}

TEST(DescribeClockSkew, Boundaries) {
  constexpr std::uint64_t kServer = 1704067200;  // Mon, 01 Jan 2024 00:00:00 GMT
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";
  struct Case {
    std::int64_t local_offset;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {300, std::nullopt},
      {301, "relógio local difere do servidor em 301 s"},
      {-60, std::nullopt},
      {-61, "relógio local difere do servidor em -61 s"},
      {86400, "relógio local difere do servidor em 86400 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_offset);
    auto got = describe_clock_skew(date, static_cast<std::uint64_t>(static_cast<std::int64_t>(kServer) + c.local_offset));
    if (!c.message) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->code, "WZ-CLOCK");
      EXPECT_EQ(got->kind, ErrorKind::Clock);
      EXPECT_EQ(got->message, *c.message);
    }
  }
}

TEST(DescribeClockSkew, OnlyTheFixedDateFormIsChecked) {
  constexpr std::uint64_t kFarAway = 2000000000;
  struct Case {
    const char* date;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"Mon, 01 Jan 2024 00:00:00 GMT", true},
      {"Mon,  01   Jan 2024\t00:00:00 GMT", true},            // runs of white space
      {"Mon, 01 Jan 2024 00:00:00 GMT extra words", true},    // words after GMT ignored
      {"Xyz, 01 Jan 2024 00:00:00 GMT", true},                // day name not looked at
      {"Mon, 01 jan 2024 00:00:00 GMT", false},               // lower-case month
      {"Mon, 01 Jan 2024 00:00:00 UTC", false},               // other zone word
      {"Monday, 01-Jan-24 00:00:00 GMT", false},              // obsolete form
      {"Mon Jan  1 00:00:00 2024", false},                    // asctime form
      {"Mon, 01 Jan 2024 00:00 GMT", false},                  // time word too short
      {"Mon, 99999999999 Jan 2024 00:00:00 GMT", false},      // day over 32 bits
      {"Mon, 01 Jan 2024", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(describe_clock_skew(c.date, kFarAway).has_value(), c.checked);
  }
}

TEST(ClassifyHttpStatus, Table) {
  struct Case {
    std::uint16_t status;
    const char* code;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {407, "WZ-NET-PROXY", ErrorKind::Network, "proxy exige autenticação (HTTP 407)"},
      {429, "WZ-SRV-429", ErrorKind::Unavailable, "servidor respondeu HTTP 429"},
      {500, "WZ-SRV-500", ErrorKind::Unavailable, "servidor respondeu HTTP 500"},
      {503, "WZ-SRV-503", ErrorKind::Unavailable, "servidor respondeu HTTP 503"},
      {599, "WZ-SRV-599", ErrorKind::Unavailable, "servidor respondeu HTTP 599"},
      {200, "WZ-SRV-200", ErrorKind::Error, "servidor recusou o pedido do ID (HTTP 200)"},
      {302, "WZ-SRV-302", ErrorKind::Error, "servidor recusou o pedido do ID (HTTP 302)"},
      {404, "WZ-SRV-404", ErrorKind::Error, "servidor recusou o pedido do ID (HTTP 404)"},
      {499, "WZ-SRV-499", ErrorKind::Error, "servidor recusou o pedido do ID (HTTP 499)"},
      {600, "WZ-SRV-600", ErrorKind::Error, "servidor recusou o pedido do ID (HTTP 600)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_http_status(c.status), AppError(c.kind, c.code, c.message));
  }
}

TEST(ClassifyRequestError, Table) {
  auto tls_wrapped = ErrorCause::io(IoErrorKind::Other, "io: certificate expired",
                                    {ErrorCause::cert(CertVerifyReason::Expired, "certificate expired")});
  struct Case {
    const char* name;
    RequestError error;
    const char* code;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"expired innermost beats connect",
       {false, true, {ErrorCause::plain("send"), ErrorCause::cert(CertVerifyReason::Expired, "expired")}},
       "WZ-TLS-TIME", ErrorKind::Clock},
      {"not yet valid", {false, false, {ErrorCause::cert(CertVerifyReason::NotYetValid, "nyv")}}, "WZ-TLS-TIME",
       ErrorKind::Clock},
      {"Expired only as text", {false, true, {ErrorCause::plain("invalid peer certificate: Expired")}},
       "WZ-TLS-TIME", ErrorKind::Clock},
      {"NotValidYet only as text", {false, false, {ErrorCause::plain("NotValidYet")}}, "WZ-TLS-TIME",
       ErrorKind::Clock},
      {"lower-case expired text is not the marker", {false, false, {ErrorCause::plain("expired")}}, "WZ-REQ",
       ErrorKind::Error},
      {"unknown issuer", {false, true, {ErrorCause::cert(CertVerifyReason::UnknownIssuer, "unknown issuer")}},
       "WZ-TLS-ISSUER", ErrorKind::Network},
      {"other certificate reason", {true, true, {ErrorCause::cert(CertVerifyReason::Other, "bad name")}},
       "WZ-TLS-CERT", ErrorKind::Error},
      {"later certificate class overrides",
       {false, false,
        {ErrorCause::cert(CertVerifyReason::Expired, "a"), ErrorCause::cert(CertVerifyReason::UnknownIssuer, "b")}},
       "WZ-TLS-ISSUER", ErrorKind::Network},
      {"TLS error beats time-out", {true, false, {ErrorCause::tls("handshake failure")}}, "WZ-TLS", ErrorKind::Error},
      {"TLS inside an I/O error", {false, false, {ErrorCause::plain("send"), tls_wrapped}}, "WZ-TLS-TIME",
       ErrorKind::Clock},
      {"client time-out beats connect", {true, true, {ErrorCause::plain("timed out")}}, "WZ-NET-TIMEOUT",
       ErrorKind::Network},
      {"I/O timed out deep in the chain",
       {false, false, {ErrorCause::plain("a"), ErrorCause::plain("b"), ErrorCause::io(IoErrorKind::TimedOut, "t")}},
       "WZ-NET-TIMEOUT", ErrorKind::Network},
      {"would block counts as time-out", {false, false, {ErrorCause::io(IoErrorKind::WouldBlock, "w")}},
       "WZ-NET-TIMEOUT", ErrorKind::Network},
      {"connection refused", {false, false, {ErrorCause::io(IoErrorKind::ConnectionRefused, "refused")}},
       "WZ-NET-CONNECT", ErrorKind::Network},
      {"connection reset", {false, false, {ErrorCause::io(IoErrorKind::ConnectionReset, "reset")}}, "WZ-NET-CONNECT",
       ErrorKind::Network},
      {"address not available", {false, false, {ErrorCause::io(IoErrorKind::AddrNotAvailable, "x")}},
       "WZ-NET-CONNECT", ErrorKind::Network},
      {"client connect fact", {false, true, {ErrorCause::plain("dns")}}, "WZ-NET-CONNECT", ErrorKind::Network},
      {"network unreachable alone", {false, false, {ErrorCause::io(IoErrorKind::NetworkUnreachable, "unreach")}},
       "WZ-REQ", ErrorKind::Error},
      {"address in use", {false, false, {ErrorCause::io(IoErrorKind::AddrInUse, "in use")}}, "WZ-REQ",
       ErrorKind::Error},
      {"empty chain", {false, false, {}}, "WZ-REQ", ErrorKind::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_request_error(c.error);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.error.display());
  }
}

TEST(ClassifyRequestError, MessageIsTheJoinedChain) {
  RequestError e{false, false,
                 {ErrorCause::plain("error sending request"), ErrorCause::io(IoErrorKind::ConnectionRefused,
                                                                             "Connection refused (os error 111)")}};
  EXPECT_EQ(classify_request_error(e).message, "error sending request: Connection refused (os error 111)");
}

TEST(EndTable, EveryOutcome) {
  struct Case {
    std::uint8_t outcome;
    const char* reason;
    std::uint8_t exit_code;
  };
  const std::vector<Case> cases = {
      {0, "ended", 0},    {1, "ended", 0},    {2, "other", 14},   {3, "other", 14},        {4, "revoked", 13},
      {5, "refused", 10}, {6, "refused", 10}, {7, "other", 14},   {8, "other", 14},        {9, "other", 14},
      {10, "other", 14},  {11, "other", 14},  {12, "other", 14},  {13, "locked", 11},      {14, "expired", 12},
      {15, "user_closed", 0},                 {16, "lost", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    auto e = end_entry(static_cast<RunOutcome>(c.outcome));
    EXPECT_EQ(e.reason_name, c.reason);
    EXPECT_EQ(e.exit_code, c.exit_code);
  }
  EXPECT_EQ(end_entry(RunOutcome::UserClosed).user_message, "Nimbrel encerrado.");
  EXPECT_EQ(end_entry(outcome_of(SessionEndReason::ConsentTimeout)).user_message,
            "Acesso não permitido. Nada foi transmitido.");
}

TEST(ErrorKinds, ReasonNamesAndMessages) {
  EXPECT_EQ(reason_name(ErrorKind::Clock), "clock");
  EXPECT_EQ(reason_name(ErrorKind::Network), "network");
  EXPECT_EQ(reason_name(ErrorKind::Unavailable), "unavailable");
  EXPECT_EQ(reason_name(ErrorKind::Error), "error");
  EXPECT_EQ(user_message(ErrorKind::Network),
            "Sem conexão com a internet ou o acesso ao serviço KOVRA está bloqueado nesta rede.");
  EXPECT_EQ(init_error("x"), AppError(ErrorKind::Error, "WZ-INIT", "x"));
  EXPECT_EQ(contract_error("y"), AppError(ErrorKind::Error, "WZ-CONTRACT", "y"));
}

TEST(SupportIdGrouping, Table) {
  EXPECT_EQ(group_support_id("123456789"), "123 456 789");
  EXPECT_EQ(group_support_id("1234567890"), "123 456 789 0");
  EXPECT_EQ(group_support_id("1234567890123456"), "123 456 789 012 345 6");
}

TEST(TokenBinding, Table) {
  const std::string tail(43, 'a');
  struct Case {
    std::string token;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"wz1.123456789." + tail, true},
      {"wz1.123456789." + std::string(42, 'a') + "-", true},
      {"wz1.123456789." + std::string(42, 'a') + "_", true},
      {"wz1.123456780." + tail, false},              // middle differs
      {"wz1.123456789." + tail + ".x", false},       // fourth part
      {"wz1.123456789." + std::string(42, 'a'), false},
      {"wz1.123456789." + std::string(44, 'a'), false},
      {"wz1.123456789." + std::string(42, 'a') + "=", false},
      {"wz2.123456789." + tail, false},
      {"wz1..123456789" + tail, false},
      {"wz1.12345678." + tail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(token_bound_to(c.token, "123456789"), c.bound);
  }
}

TEST(SupportIdBody, Table) {
  const std::string token = "wz1.123456789." + std::string(43, 'A');
  auto body = [](std::string s) { return s; };
  struct Case {
    std::string body;
    std::optional<std::string> message;  // none: accepted
  };
  const std::vector<Case> cases = {
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00Z","agent_token":")" + token + R"("})"),
       std::nullopt},
      {body(R"(["123456789","2030-01-01T00:00:00Z",")" + token + R"("])"), std::nullopt},
      {body(R"(  {"agent_token":")" + token + R"(","public_id":"123456789","expires_at":"2030-01-01T00:00:00Z"} )"
            "\r\n\t"),
       std::nullopt},
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00Z","agent_token":")" + token +
            R"(","x":1})"),
       "resposta fora do contrato"},
      {body(R"({"public_id":"123456789","public_id":"123456789","expires_at":"2030-01-01T00:00:00Z","agent_token":")" +
            token + R"("})"),
       "resposta fora do contrato"},
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00Z"})"), "resposta fora do contrato"},
      {body(R"({"public_id":123456789,"expires_at":"2030-01-01T00:00:00Z","agent_token":")" + token + R"("})"),
       "resposta fora do contrato"},
      {body(R"({"public_id":"123456789","expires_at":null,"agent_token":")" + token + R"("})"),
       "resposta fora do contrato"},
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00Z","agent_token":")" + token + R"("} x)"),
       "resposta fora do contrato"},
      {body(R"(["123456789","2030-01-01T00:00:00Z"])"), "resposta fora do contrato"},
      {body(R"({"public_id":"12345678","expires_at":"2030-01-01T00:00:00Z","agent_token":"wz1.12345678.)" +
            std::string(43, 'A') + R"("})"),
       "resposta fora do contrato (public_id/agent_token)"},
      {body(R"({"public_id":"12345678a","expires_at":"2030-01-01T00:00:00Z","agent_token":"wz1.12345678a.)" +
            std::string(43, 'A') + R"("})"),
       "resposta fora do contrato (public_id/agent_token)"},
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00Z","agent_token":"wz1.123456788.)" +
            std::string(43, 'A') + R"("})"),
       "resposta fora do contrato (public_id/agent_token)"},
      {body(R"({"public_id":"123456789","expires_at":"2030-01-01T00:00:00+00:00","agent_token":")" + token +
            R"("})"),
       "expires_at inválido"},
      {body(R"({"public_id":"123456789","expires_at":"1969-12-31T23:59:59Z","agent_token":")" + token + R"("})"),
       "expires_at inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = check_support_id_body({reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()});
    if (!c.message) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->public_id, "123456789");
      EXPECT_EQ(got->expires_at, 1893456000);
      EXPECT_EQ(got->agent_token.view(), token);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), contract_error(*c.message));
    }
  }
}

TEST(SupportIdRequest, BodyIsTheCompactKeyObject) {
  // RFC 8032 section 7.1, TEST 1.
  const std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  auto keys = AgentKeyPair::from_seed(seed);
  EXPECT_EQ(support_id_request_body(keys->public_key()), R"({"agent_pk":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
}

}  // namespace
}  // namespace kovra_wz
