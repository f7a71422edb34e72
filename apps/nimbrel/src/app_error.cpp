#include "app_error.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace kovra_wz {

std::string_view reason_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Clock: return "clock";
    case ErrorKind::Network: return "network";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Error: break;
  }
  return "error";
}

std::string_view user_message(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Clock:
      return "O relógio deste computador está incorreto. Ajuste a data e a hora para automático e tente de novo.";
    case ErrorKind::Network:
      return "Sem conexão com a internet ou o acesso ao serviço KOVRA está bloqueado nesta rede.";
    case ErrorKind::Unavailable:
      return "Serviço temporariamente indisponível, tente em instantes.";
    case ErrorKind::Error: break;
  }
  return "Não foi possível iniciar o Nimbrel.";
}

AppError init_error(std::string message) { return AppError(ErrorKind::Error, "WZ-INIT", std::move(message)); }
AppError contract_error(std::string message) {
  return AppError(ErrorKind::Error, "WZ-CONTRACT", std::move(message));
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// A fixed field: decimal digits with at most one leading sign.
std::optional<std::int64_t> field(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::int64_t> parse_utc_timestamp(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
  auto year = field(t.substr(0, 4));
  auto month = field(t.substr(5, 2));
  auto day = field(t.substr(8, 2));
  auto hour = field(t.substr(11, 2));
  auto minute = field(t.substr(14, 2));
  auto second = field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  std::int64_t v = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (v < 0) return std::nullopt;
  return v;
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<AppError> describe_clock_skew(std::string_view date, std::uint64_t local_unix) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < date.size() && words.size() < 6) {
    while (i < date.size() && space(date[i])) ++i;
    std::size_t start = i;
    while (i < date.size() && !space(date[i])) ++i;
    if (i > start) words.push_back(date.substr(start, i - start));
  }
  if (words.size() < 6) return std::nullopt;
  auto day = parse_u32(words[1]);
  auto year = parse_u32(words[3]);
  if (!day || !year) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (words[2] == kMonths[m]) month = m + 1;
  }
  if (month == 0 || words[5] != "GMT") return std::nullopt;
  auto text = fmt::format("{:04}-{:02}-{:02}T{}Z", *year, month, *day, words[4]);
  auto server = parse_utc_timestamp(text);
  if (!server) return std::nullopt;
  auto local = static_cast<std::int64_t>(local_unix);
  if (local > *server + 300 || local + 60 < *server) {
    return AppError(ErrorKind::Clock, "WZ-CLOCK",
                    fmt::format("relógio local difere do servidor em {} s", local - *server));
  }
  return std::nullopt;
}

AppError classify_http_status(std::uint16_t n) {
  if (n == 407) return AppError(ErrorKind::Network, "WZ-NET-PROXY", "proxy exige autenticação (HTTP 407)");
  if (n == 429 || (n >= 500 && n <= 599)) {
    return AppError(ErrorKind::Unavailable, fmt::format("WZ-SRV-{}", n), fmt::format("servidor respondeu HTTP {}", n));
  }
  return AppError(ErrorKind::Error, fmt::format("WZ-SRV-{}", n),
                  fmt::format("servidor recusou o pedido do ID (HTTP {})", n));
}

AppError classify_request_error(const kz::net::RequestError& error) {
  using kz::net::CertVerifyReason;
  using kz::net::ErrorCause;
  using kz::net::IoErrorKind;
  enum class CertClass { None, Time, Issuer, Certificate };
  bool timeout = error.timeout;
  bool connect = error.connect;
  CertClass cert = CertClass::None;
  bool tls_text = false;

  auto examine_tls = [&](const ErrorCause& c) {
    if (c.kind == ErrorCause::Kind::CertVerify) {
      switch (c.cert_reason) {
        case CertVerifyReason::Expired:
        case CertVerifyReason::NotYetValid: cert = CertClass::Time; break;
        case CertVerifyReason::UnknownIssuer: cert = CertClass::Issuer; break;
        case CertVerifyReason::Other: cert = CertClass::Certificate; break;
      }
    } else if (c.kind == ErrorCause::Kind::Tls) {
      tls_text = true;
    }
  };
  for (const auto& c : error.chain) {
    examine_tls(c);
    if (c.kind != ErrorCause::Kind::Io) continue;
    // One level: the wrapped error and its own cause.
    for (std::size_t w = 0; w < c.wrapped.size() && w < 2; ++w) examine_tls(c.wrapped[w]);
    switch (c.io_kind) {
      case IoErrorKind::TimedOut:
      case IoErrorKind::WouldBlock: timeout = true; break;
      case IoErrorKind::ConnectionRefused:
      case IoErrorKind::ConnectionReset:
      case IoErrorKind::ConnectionAborted:
      case IoErrorKind::NotConnected:
      case IoErrorKind::AddrNotAvailable: connect = true; break;
      default: break;
    }
  }
  std::string text = error.display();
  if (cert == CertClass::None &&
      (text.find("NotValidYet") != std::string::npos || text.find("Expired") != std::string::npos)) {
    cert = CertClass::Time;
  }
  if (cert == CertClass::Time) return AppError(ErrorKind::Clock, "WZ-TLS-TIME", text);
  if (cert == CertClass::Issuer) return AppError(ErrorKind::Network, "WZ-TLS-ISSUER", text);
  if (cert == CertClass::Certificate) return AppError(ErrorKind::Error, "WZ-TLS-CERT", text);
  if (tls_text) return AppError(ErrorKind::Error, "WZ-TLS", text);
  if (timeout) return AppError(ErrorKind::Network, "WZ-NET-TIMEOUT", text);
  if (connect) return AppError(ErrorKind::Network, "WZ-NET-CONNECT", text);
  return AppError(ErrorKind::Error, "WZ-REQ", text);
}

}  // namespace kovra_wz
