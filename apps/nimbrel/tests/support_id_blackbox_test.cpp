// The support-ID request of the real executable against the service double:
// every reply check, with the printed message, the exit code and the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kz/net/https_client.hpp"
#include "kz/tools/service_double.hpp"
#include "test_support.hpp"

namespace kovra_wz::testing {
namespace {

using kz::tools::ScriptedReply;
using kz::tools::ServiceDouble;

const char* kClockMsg = "O relógio deste computador está incorreto. Ajuste a data e a hora para automático e tente de novo.";
const char* kNetworkMsg = "Sem conexão com a internet ou o acesso ao serviço KOVRA está bloqueado nesta rede.";
const char* kUnavailableMsg = "Serviço temporariamente indisponível, tente em instantes.";
const char* kErrorMsg = "Não foi possível iniciar o Nimbrel.";

struct Failure {
  std::string code;
  std::string user;     // the kind's user message
  std::string reason;   // the finish reason name
  std::string message;  // the AppError's message (log only); empty: not compared
};

Failure contract(std::string message) { return {"WZ-CONTRACT", kErrorMsg, "error", std::move(message)}; }

class SupportIdRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    route = kz::tools::PublicIdsRoute::install(*service);
  }

  std::filesystem::path settings_for(const std::string& api) {
    return dir.write("settings.json", R"({"servers":{"api":")" + api + R"(","auth":")" + api +
                                          R"("},"trust":{"authz_root_public_key":")" + kRootKey + R"("}})");
  }

  ChildResult run(const std::string& input = "", std::optional<std::string> api = std::nullopt,
                  std::optional<std::string> ca = std::nullopt) {
    std::filesystem::remove(dir.path() / "KOVRA" / "wz.log");
    auto cfg = settings_for(api.value_or(service->origin()));
    return run_child(KOVRA_WZ_EXE, {"--console", "--config", cfg.string()},
                     {{"XDG_RUNTIME_DIR", dir.path().string()},
                      {"SSL_CERT_FILE", ca.value_or(service->ca_file().string())}},
                     input);
  }
  std::vector<std::string> log() { return log_texts(dir.path() / "KOVRA" / "wz.log"); }

  void expect_failure(const ChildResult& r, const Failure& f) {
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines_of(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "Pedindo um ID de atendimento...");
    EXPECT_EQ(out.back(), f.user + " (código " + f.code + ")");
    auto lines = log();
    ASSERT_EQ(lines.size(), 3U) << r.out << r.err;
    EXPECT_EQ(lines[0].find("início kovra-wz 0.1.0 api="), 0U);
    if (f.message.empty()) {
      EXPECT_EQ(lines[1].find("falha " + f.code + ": "), 0U) << lines[1];
    } else {
      EXPECT_EQ(lines[1], "falha " + f.code + ": " + f.message);
    }
    EXPECT_EQ(lines[2], "fim " + f.reason + " saída=1 código=" + f.code);
    // The offer never appears after a failure.
    EXPECT_EQ(r.out.find("Código:"), std::string::npos);
  }

  void expect_offer(const ChildResult& r, const std::string& id_grouped) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  ID:      " + id_grouped + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nimbrel encerrado.\n"), std::string::npos);
    auto lines = log();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], "fim user_closed saída=0");
  }

  TempDir dir;
  std::unique_ptr<ServiceDouble> service;
  std::shared_ptr<kz::tools::PublicIdsRoute> route;
};

ScriptedReply with_body(ScriptedReply r, std::string body) {
  r.body = std::move(body);
  return r;
}
ScriptedReply with_status(ScriptedReply r, unsigned status) {
  r.status = status;
  return r;
}
ScriptedReply with_headers(ScriptedReply r, std::vector<kz::tools::Header> headers) {
  r.headers = std::move(headers);
  return r;
}

std::string body_of(const std::string& id, const std::string& expires, const std::string& token) {
  return kz::tools::public_id_body(id, expires, token);
}

TEST_F(SupportIdRun, ValidReplyShowsTheOfferAndTheRequestIsAsAgreed) {
  route->push(kz::tools::valid_public_id_reply("1234567890"));
  auto r = run("sair\n");
  expect_offer(r, "123 456 789 0");
  EXPECT_NE(r.out.find("  Válidos por até 10 min e para um único atendimento.\n"), std::string::npos);
  auto seen = route->seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/wz/public-ids");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "kovra-wz/0.1.0");
  EXPECT_FALSE(seen[0].header("Accept").has_value());
  ASSERT_EQ(seen[0].body.size(), std::string(R"({"agent_pk":""})").size() + 43);
  EXPECT_EQ(seen[0].body.find(R"({"agent_pk":")"), 0U);
  // The token never reaches the output or the log.
  EXPECT_EQ(r.out.find("wz1."), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "KOVRA" / "wz.log").find("wz1."), std::string::npos);
}

TEST_F(SupportIdRun, PathOfTheApiIsReplacedAndUserInfoRedactedInTheLog) {
  route->push(kz::tools::valid_public_id_reply());
  auto origin = service->origin();
  auto api = "https://user:pw@" + origin.substr(8) + "/prefix/x";
  run("sair\n", api);
  ASSERT_FALSE(route->seen().empty());
  EXPECT_EQ(route->seen()[0].target, "/v1/wz/public-ids");
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "início kovra-wz 0.1.0 api=https://[REDIGIDO]@" + origin.substr(8) + "/prefix/x");
  EXPECT_EQ(read_file(dir.path() / "KOVRA" / "wz.log").find("pw@"), std::string::npos);
}

TEST_F(SupportIdRun, ReplyChecks) {
  const auto now = kz::tools::unix_time_now();
  const std::string id = "123456789";
  const std::string token = kz::tools::agent_token_for(id);
  const std::string future = kz::tools::utc_timestamp(now + 1800);
  const auto ok = kz::tools::valid_public_id_reply(id);
  const std::string valid_body = body_of(id, future, token);
  auto padded = [&](std::size_t size) { return valid_body + std::string(size - valid_body.size(), ' '); };
  const std::vector<kz::tools::Header> fresh = {{"Date", kz::tools::http_date(now)}};

  struct Case {
    std::string name;
    ScriptedReply reply;
    std::optional<Failure> failure;  // none: the offer is shown
  };
  auto chunked = [](ScriptedReply r) {
    r.chunked = true;
    return r;
  };
  auto plus_headers = [](ScriptedReply r, std::vector<kz::tools::Header> h) {
    r.headers.insert(r.headers.end(), h.begin(), h.end());
    return r;
  };
  const std::vector<Case> cases = {
      {"4096 bytes pass", with_body(ok, padded(4096)), std::nullopt},
      {"4096 bytes in chunks pass", chunked(with_body(ok, padded(4096))), std::nullopt},
      {"4097 bytes refused though valid", with_body(ok, padded(4097)), contract("resposta do servidor grande demais")},
      {"4097 bytes in chunks refused", chunked(with_body(ok, padded(4097))),
       contract("resposta do servidor grande demais")},
      {"5000-byte 500 is too large before its status",
       with_body(with_status(with_headers(ok, fresh), 500), std::string(5000, 'x')),
       contract("resposta do servidor grande demais")},
      {"200 is not success", with_status(ok, 200),
       Failure{"WZ-SRV-200", kErrorMsg, "error", "servidor recusou o pedido do ID (HTTP 200)"}},
      {"302 is not followed", plus_headers(with_status(ok, 302), {{"Location", "/elsewhere"}}),
       Failure{"WZ-SRV-302", kErrorMsg, "error", "servidor recusou o pedido do ID (HTTP 302)"}},
      {"503", with_status(with_headers(ok, fresh), 503),
       Failure{"WZ-SRV-503", kUnavailableMsg, "unavailable", "servidor respondeu HTTP 503"}},
      {"407 from the server", with_status(with_headers(ok, fresh), 407),
       Failure{"WZ-NET-PROXY", kNetworkMsg, "network", "proxy exige autenticação (HTTP 407)"}},
      {"429 with Retry-After seconds", with_status(with_headers(ok, {{"Retry-After", "30"}}), 429),
       Failure{"WZ-SRV-429", kUnavailableMsg, "unavailable", "servidor respondeu HTTP 429; Retry-After 30 s"}},
      {"429 with Retry-After as a date",
       with_status(with_headers(ok, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 429),
       Failure{"WZ-SRV-429", kUnavailableMsg, "unavailable", "servidor respondeu HTTP 429"}},
      {"private, no-store passes",
       with_headers(ok, {{"Date", kz::tools::http_date(now)}, {"Cache-Control", "private, no-store"}}), std::nullopt},
      {"No-Store in capitals fails", with_headers(ok, {{"Cache-Control", "No-Store"}}),
       contract("resposta com segredo sem Cache-Control: no-store")},
      {"first Cache-Control decides",
       with_headers(ok, {{"Cache-Control", "private"}, {"Cache-Control", "no-store"}}),
       contract("resposta com segredo sem Cache-Control: no-store")},
      {"no Cache-Control", with_headers(ok, {}), contract("resposta com segredo sem Cache-Control: no-store")},
      {"fraction before Z", with_body(ok, body_of(id, future.substr(0, 19) + ".250Z", token)), std::nullopt},
      {"offset instead of Z", with_body(ok, body_of(id, future.substr(0, 19) + "+00:00", token)),
       contract("expires_at inválido")},
      {"last second of 1969", with_body(ok, body_of(id, "1969-12-31T23:59:59Z", token)),
       contract("expires_at inválido")},
      {"extra member", with_body(ok, valid_body.substr(0, valid_body.size() - 1) + R"(,"x":"y"})"),
       contract("resposta fora do contrato")},
      {"public_id twice", with_body(ok, R"({"public_id":"123456789",)" + valid_body.substr(1)),
       contract("resposta fora do contrato")},
      {"not JSON", with_body(ok, "<html>"), contract("resposta fora do contrato")},
      {"eight digits", with_body(ok, body_of("12345678", future, kz::tools::agent_token_for("12345678"))),
       contract("resposta fora do contrato (public_id/agent_token)")},
      {"token for another id", with_body(ok, body_of(id, future, kz::tools::agent_token_for("987654321"))),
       contract("resposta fora do contrato (public_id/agent_token)")},
      {"token with a fourth part", with_body(ok, body_of(id, future, token + ".x")),
       contract("resposta fora do contrato (public_id/agent_token)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route->push(c.reply);
    auto r = run(c.failure ? "" : "sair\n");
    if (c.failure) {
      expect_failure(r, *c.failure);
    } else {
      expect_offer(r, "123 456 789");
    }
  }
}

TEST_F(SupportIdRun, SkewedDateWinsOverTheStatus) {
  const std::int64_t server = 1704067200;  // an hour-old clock would do; this is years
  auto reply = with_status(with_headers(kz::tools::valid_public_id_reply(), {{"Date", kz::tools::http_date(server)}}), 503);
  route->push(reply);
  auto before = kz::tools::unix_time_now();
  auto r = run();
  auto after = kz::tools::unix_time_now();
  expect_failure(r, Failure{"WZ-CLOCK", kClockMsg, "clock", ""});
  auto lines = log();
  ASSERT_EQ(lines.size(), 3U);
  const std::string prefix = "falha WZ-CLOCK: relógio local difere do servidor em ";
  ASSERT_EQ(lines[1].find(prefix), 0U);
  auto skew = std::stoll(lines[1].substr(prefix.size()));
  EXPECT_GE(skew, before - server);
  EXPECT_LE(skew, after - server);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), " s");
}

TEST_F(SupportIdRun, TransportFailures) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string code;
    std::string user;
    std::string reason;
  };
  auto fault = [](ScriptedReply::Fault f) {
    ScriptedReply r;
    r.fault = f;
    return r;
  };
  const std::vector<Case> cases = {
      {"reset before the head", fault(ScriptedReply::Fault::ResetBeforeHead), "WZ-NET-CONNECT", kNetworkMsg, "network"},
      {"closed without a reply", fault(ScriptedReply::Fault::CloseBeforeHead), "WZ-REQ", kErrorMsg, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route->push(c.reply);
    auto r = run();
    expect_failure(r, Failure{c.code, c.user, c.reason, ""});
  }
}

TEST_F(SupportIdRun, RefusedConnection) {
  auto port = service->port();
  service->stop();
  auto r = run("", "https://127.0.0.1:" + std::to_string(port));
  expect_failure(r, Failure{"WZ-NET-CONNECT", kNetworkMsg, "network", ""});
  // The chain text never holds the URL.
  auto lines = log();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1].find("https://"), std::string::npos) << lines[1];
}

TEST_F(SupportIdRun, EmptyTrustStoreIsATlsConfigurationError) {
  auto empty = dir.write("empty.pem", "");
  auto r = run("", std::nullopt, empty.string());
  expect_failure(r, Failure{"WZ-TLS-CONFIG", kErrorMsg, "error",
                            "TLS: configuração inválida: nenhuma raiz TLS de confiança"});
  EXPECT_TRUE(route->seen().empty());
}

// A private directory that takes no bytes (a full disk, here a file-size limit
// of 0): the access code's counter fails with WZ-INIT and the log cannot hold
// the reason, so it reaches standard error. The code is made while the
// request is on its way, but a failed request is still what is reported.
TEST_F(SupportIdRun, InitFailureReasonReachesStandardErrorWhenTheLogCannotBeWritten) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string code;
    std::string user;
    std::string failure_line;
  };
  const std::vector<Case> cases = {
      {"the request succeeds", kz::tools::valid_public_id_reply(), "WZ-INIT", kErrorMsg, "falha WZ-INIT: código: "},
      {"the request fails too", with_status(kz::tools::valid_public_id_reply(), 503), "WZ-SRV-503", kUnavailableMsg,
       "falha WZ-SRV-503: servidor respondeu HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route->push(c.reply);
    auto cfg = settings_for(service->origin());
    auto r = run_child("/bin/sh",
                       {"-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"", KOVRA_WZ_EXE, "--console",
                        "--config", cfg.string()},
                       {{"XDG_RUNTIME_DIR", dir.path().string()}, {"SSL_CERT_FILE", service->ca_file().string()}}, "");
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines_of(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "Pedindo um ID de atendimento...");
    EXPECT_EQ(out.back(), c.user + " (código " + c.code + ")");
    EXPECT_EQ(r.out.find("Código:"), std::string::npos);
    EXPECT_TRUE(log().empty());
    EXPECT_NE(r.err.find(c.failure_line), std::string::npos) << r.err;
  }
}

TEST(SupportIdDouble, ADoubleUpLongerThanTheSkewLimitStillGrantsIds) {
  // The double's clock starts six minutes back and is moved to now, as if it
  // had been up that long before the agent starts.
  std::atomic<std::int64_t> clock{kz::tools::unix_time_now() - 360};
  auto d = ServiceDouble::start({.clock = [&clock] { return clock.load(); }});
  ASSERT_TRUE(d.has_value()) << d.error();
  auto service = std::move(*d);
  auto route = kz::tools::PublicIdsRoute::install(*service);

  auto tls = kz::net::build_tls_config(kz::net::TlsOptions{}, kz::net::RootSources{service->ca_file(), {}});
  ASSERT_TRUE(tls.has_value());
  auto client = kz::net::HttpsClient::create({*tls, std::chrono::seconds(10), std::nullopt, kz::net::ProxyPolicy::None});
  ASSERT_TRUE(client.has_value());
  auto date_now = [&] {
    kz::net::HttpsRequest req;
    req.method = "POST";
    req.url = service->origin() + "/v1/wz/public-ids";
    auto r = kz::net::perform_https_request(*client, req);
    return r.has_value() ? r->head.date.value_or("") : std::string("falhou");
  };
  const auto started = clock.load();
  EXPECT_EQ(date_now(), kz::tools::http_date(started));
  clock = kz::tools::unix_time_now();
  EXPECT_EQ(date_now(), kz::tools::http_date(clock.load()));

  TempDir dir;
  auto cfg = dir.write("settings.json", R"({"servers":{"api":")" + service->origin() + R"(","auth":")" +
                                            service->origin() + R"("},"trust":{"authz_root_public_key":")" +
                                            kRootKey + R"("}})");
  auto r = run_child(KOVRA_WZ_EXE, {"--console", "--config", cfg.string()},
                     {{"XDG_RUNTIME_DIR", dir.path().string()}, {"SSL_CERT_FILE", service->ca_file().string()}},
                     "sair\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Código:"), std::string::npos) << r.out;
  EXPECT_EQ(route->seen().size(), 3U);
}

TEST(SupportIdTls, CertificateProblems) {
  struct Case {
    kz::tools::LeafProfile leaf;
    std::string code;
    std::string user;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {kz::tools::LeafProfile::Expired, "WZ-TLS-TIME", kClockMsg, "clock"},
      {kz::tools::LeafProfile::NotYetValid, "WZ-TLS-TIME", kClockMsg, "clock"},
      {kz::tools::LeafProfile::UntrustedIssuer, "WZ-TLS-ISSUER", kNetworkMsg, "network"},
      {kz::tools::LeafProfile::WrongName, "WZ-TLS-CERT", kErrorMsg, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir dir;
    auto service = ServiceDouble::start({.leaf = c.leaf});
    ASSERT_TRUE(service.has_value());
    auto route = kz::tools::PublicIdsRoute::install(**service);
    auto cfg = dir.write("s.json", R"({"servers":{"api":")" + (*service)->origin() + R"(","auth":")" +
                                       (*service)->origin() + R"("},"trust":{"authz_root_public_key":")" + kRootKey +
                                       R"("}})");
    auto r = run_child(KOVRA_WZ_EXE, {"--console", "--config", cfg.string()},
                       {{"XDG_RUNTIME_DIR", dir.path().string()}, {"SSL_CERT_FILE", (*service)->ca_file().string()}}, "");
    EXPECT_EQ(r.exit_code, 1);
    auto out = lines_of(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.user + " (código " + c.code + ")");
    auto lines = log_texts(dir.path() / "KOVRA" / "wz.log");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1].find("falha " + c.code + ": "), 0U) << lines[1];
    EXPECT_EQ(lines[2], "fim " + c.reason + " saída=1 código=" + c.code);
    EXPECT_TRUE(route->seen().empty());
  }
}

}  // namespace
}  // namespace kovra_wz::testing
