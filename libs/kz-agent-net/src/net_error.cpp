#include "kz/net/net_error.hpp"

#include <fmt/format.h>

namespace kz::net {

ErrorCause ErrorCause::plain(std::string text) {
  ErrorCause c;
  c.text = std::move(text);
  return c;
}
ErrorCause ErrorCause::tls(std::string text) {
  ErrorCause c;
  c.kind = Kind::Tls;
  c.text = std::move(text);
  return c;
}
ErrorCause ErrorCause::cert(CertVerifyReason reason, std::string text) {
  ErrorCause c;
  c.kind = Kind::CertVerify;
  c.cert_reason = reason;
  c.text = std::move(text);
  return c;
}
ErrorCause ErrorCause::io(IoErrorKind kind, std::string text, std::vector<ErrorCause> wrapped) {
  ErrorCause c;
  c.kind = Kind::Io;
  c.io_kind = kind;
  c.text = std::move(text);
  c.wrapped = std::move(wrapped);
  return c;
}

std::string RequestError::display() const {
  std::string out;
  for (const auto& c : chain) {
    if (!out.empty()) out += ": ";
    out += c.text;
  }
  return out;
}

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string NetError::display() const {
  return std::visit(
      Overloaded{
          [](const Config& e) { return fmt::format("configuração inválida: {}", e.text); },
          [](const Unauthorized&) { return std::string("não autenticado"); },
          [](const BadRequest&) { return std::string("requisição recusada (400)"); },
          [](const RateLimited&) { return std::string("limite de requisições excedido (429)"); },
          [](const Server& e) { return fmt::format("servidor indisponível ({})", e.status); },
          [](const UnexpectedStatus& e) { return fmt::format("status HTTP inesperado ({})", e.status); },
          [](const Protocol& e) { return fmt::format("resposta fora do contrato: {}", e.text); },
          [](const TooLarge&) { return std::string("mensagem acima do tamanho máximo"); },
          [](const Transport& e) { return fmt::format("falha de transporte: {}", e.text); },
          [](const Timeout&) { return std::string("tempo esgotado"); },
          [](const Identity& e) { return fmt::format("identidade: {}", e.text); },
          [](const WrongTokenScope&) {
            return std::string("escopo do token de dispositivo inadequado para a operação");
          },
          [](const LocallyRefused&) { return std::string("vínculo recusado localmente"); },
          [](const VersionRejected&) { return std::string("versão de protocolo recusada"); },
          [](const Closed& e) { return fmt::format("conexão fechada pelo servidor (código {})", e.code); },
      },
      value);
}

std::string NetError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Config& e) { return fmt::format("Config({:?})", e.text); },
          [](const Unauthorized&) { return std::string("Unauthorized"); },
          [](const BadRequest& e) {
            return e.code ? fmt::format("BadRequest {{ code: Some({:?}) }}", *e.code)
                          : std::string("BadRequest { code: None }");
          },
          [](const RateLimited& e) {
            return e.retry_after ? fmt::format("RateLimited {{ retry_after: Some({}s) }}",
                                               e.retry_after->count())
                                 : std::string("RateLimited { retry_after: None }");
          },
          [](const Server& e) { return fmt::format("Server({})", e.status); },
          [](const UnexpectedStatus& e) { return fmt::format("UnexpectedStatus({})", e.status); },
          [](const Protocol& e) { return fmt::format("Protocol({:?})", e.text); },
          [](const TooLarge&) { return std::string("TooLarge"); },
          [](const Transport& e) { return fmt::format("Transport({:?})", e.text); },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const Identity& e) { return fmt::format("Identity({:?})", e.text); },
          [](const WrongTokenScope&) { return std::string("WrongTokenScope"); },
          [](const LocallyRefused&) { return std::string("LocallyRefused"); },
          [](const VersionRejected&) { return std::string("VersionRejected"); },
          [](const Closed& e) { return fmt::format("Closed({})", e.code); },
      },
      value);
}

bool operator==(const NetError& a, const NetError& b) {
  return a.value.index() == b.value.index() && a.debug_string() == b.debug_string();
}

namespace {
bool has_timeout(const ErrorCause& c) {
  if (c.kind == ErrorCause::Kind::Io &&
      (c.io_kind == IoErrorKind::TimedOut || c.io_kind == IoErrorKind::WouldBlock)) {
    return true;
  }
  for (const auto& w : c.wrapped) {
    if (has_timeout(w)) return true;
  }
  return false;
}
}  // namespace

NetError map_http_error(const RequestError& error) {
  if (error.timeout) return NetError::Timeout{};
  for (const auto& c : error.chain) {
    if (has_timeout(c)) return NetError::Timeout{};
  }
  return NetError::Transport{error.display()};
}

}  // namespace kz::net
