// NetError texts, the mapping of a failed exchange, and Retry-After reading.
#include <gtest/gtest.h>

#include "kz/net/https_client.hpp"
#include "kz/net/net_error.hpp"

namespace kz::net {
namespace {

TEST(NetError, DisplayAndDebugTable) {
  struct Case {
    NetError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {NetError::Config{"nenhuma raiz TLS de confiança"}, "configuração inválida: nenhuma raiz TLS de confiança",
       "Config(\"nenhuma raiz TLS de confiança\")"},
      {NetError::Unauthorized{}, "não autenticado", "Unauthorized"},
      {NetError::BadRequest{}, "requisição recusada (400)", "BadRequest { code: None }"},
      {NetError::RateLimited{}, "limite de requisições excedido (429)", "RateLimited { retry_after: None }"},
      {NetError::RateLimited{std::chrono::seconds(30)}, "limite de requisições excedido (429)",
       "RateLimited { retry_after: Some(30s) }"},
      {NetError::Server{503}, "servidor indisponível (503)", "Server(503)"},
      {NetError::UnexpectedStatus{401}, "status HTTP inesperado (401)", "UnexpectedStatus(401)"},
      {NetError::Protocol{"F7: x"}, "resposta fora do contrato: F7: x", "Protocol(\"F7: x\")"},
      {NetError::TooLarge{}, "mensagem acima do tamanho máximo", "TooLarge"},
      {NetError::Transport{"t"}, "falha de transporte: t", "Transport(\"t\")"},
      {NetError::Timeout{}, "tempo esgotado", "Timeout"},
      {NetError::Identity{"i"}, "identidade: i", "Identity(\"i\")"},
      {NetError::WrongTokenScope{}, "escopo do token de dispositivo inadequado para a operação", "WrongTokenScope"},
      {NetError::LocallyRefused{}, "vínculo recusado localmente", "LocallyRefused"},
      {NetError::VersionRejected{}, "versão de protocolo recusada", "VersionRejected"},
      {NetError::Closed{1006}, "conexão fechada pelo servidor (código 1006)", "Closed(1006)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  EXPECT_EQ(NetError(NetError::Server{503}), NetError(NetError::Server{503}));
  EXPECT_FALSE(NetError(NetError::Server{503}) == NetError(NetError::UnexpectedStatus{503}));
}

TEST(MapHttpError, TimeoutAnywhereElseTransport) {
  struct Case {
    RequestError error;
    NetError want;
  };
  const std::vector<Case> cases = {
      {{true, false, {ErrorCause::plain("Timeout was reached")}}, NetError::Timeout{}},
      {{false, true, {ErrorCause::plain("a"), ErrorCause::io(IoErrorKind::TimedOut, "timed out")}},
       NetError::Timeout{}},
      {{false, false,
        {ErrorCause::io(IoErrorKind::Other, "wrapped", {ErrorCause::io(IoErrorKind::TimedOut, "inner")})}},
       NetError::Timeout{}},
      {{false, true, {ErrorCause::plain("Couldn't connect to server"),
                      ErrorCause::io(IoErrorKind::ConnectionRefused, "Connection refused (os error 111)")}},
       NetError::Transport{"Couldn't connect to server: Connection refused (os error 111)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.debug_string());
    EXPECT_EQ(map_http_error(c.error), c.want);
  }
}

TEST(RetryAfter, Table) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"30", 30},
      {"+30", 30},
      {" 30\t", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3 0", std::nullopt},
      {"3\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.want);
  }
}

TEST(Base64urlSize, Bounds) {
  // (4n + 2) / 3 characters: 48 bytes -> 64, 768 -> 1024, 769 -> 1026.
  for (auto [n, ok] : std::vector<std::pair<std::size_t, bool>>{{47, false}, {48, true}, {768, true}, {769, false}}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n, 1);
    EXPECT_EQ(check_base64url_size(bytes).has_value(), ok);
    EXPECT_EQ(check_base64url_size_nonempty(bytes).has_value(), ok);
  }
  EXPECT_EQ(check_base64url_size({}).error(), "tamanho base64url fora dos limites");
  EXPECT_EQ(check_base64url_size_nonempty({}).error(), NetError(NetError::TooLarge{}));
}

TEST(ValidateHttpsOrigin, Table) {
  struct Case {
    const char* origin;
    std::optional<std::string> ok;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "https://api.example", nullptr},
      {"https://api.example/", "https://api.example", nullptr},
      {"https://API.example:443/", "https://api.example", nullptr},
      {"https://api.example:8443", "https://api.example:8443", nullptr},
      {"http://api.example", std::nullopt, "a origem F4 tem de ser https"},
      {"https://u@api.example", std::nullopt, "origem com credenciais"},
      {"https://u:p@api.example", std::nullopt, "origem com credenciais"},
      {"https://api.example/x", std::nullopt, "origem com caminho, consulta ou fragmento"},
      {"https://api.example/?q", std::nullopt, "origem com caminho, consulta ou fragmento"},
      {"https://api.example/#f", std::nullopt, "origem com caminho, consulta ou fragmento"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto got = validate_https_origin(c.origin);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.ok);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), NetError(NetError::Config{c.error}));
    }
  }
}

}  // namespace
}  // namespace kz::net
