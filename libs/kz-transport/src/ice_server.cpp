#include "kz/transport/ice_server.hpp"

#include <fmt/format.h>

namespace kz::transport {
namespace {

constexpr std::string_view kNoScheme = "sem esquema";
constexpr std::string_view kHostPort = "host/porta";
constexpr std::string_view kStunQuery = "stun não aceita parâmetros";
constexpr std::string_view kTurnUdpOnly = "só TURN sobre UDP é suportado";
constexpr std::string_view kTurnsUnsupported = "turns: (TLS) ainda não suportado";
constexpr std::string_view kUnknownScheme = "esquema desconhecido";

TransportError url_error(std::string_view reason, std::string_view url) {
  return TransportError::Config{fmt::format("URL ICE inválida ({}): {}", reason, url)};
}

// Decimal u16 with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<IceServerUrl, TransportError> parse_ice_server_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected(url_error(kNoScheme, url));
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);

  std::optional<std::string_view> query;
  std::string_view host_port = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    host_port = rest.substr(0, q);
  }
  if (host_port.empty() || host_port.find_first_of("/@") != std::string_view::npos)
    return std::unexpected(url_error(kHostPort, url));

  IceServerUrl out;
  if (host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error(kHostPort, url));
    out.host = std::string(host_port.substr(1, close - 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(url_error(kHostPort, url));
      auto port = parse_port(after.substr(1));
      if (!port) return std::unexpected(url_error(kHostPort, url));
      out.port = *port;
    }
  } else {
    auto last = host_port.rfind(':');
    if (last == std::string_view::npos) {
      out.host = std::string(host_port);
    } else {
      std::string_view host = host_port.substr(0, last);
      if (host.find(':') != std::string_view::npos) return std::unexpected(url_error(kHostPort, url));
      auto port = parse_port(host_port.substr(last + 1));
      if (!port) return std::unexpected(url_error(kHostPort, url));
      out.host = std::string(host);
      out.port = *port;
    }
  }

  if (scheme == "stun") {
    if (query) return std::unexpected(url_error(kStunQuery, url));
    out.kind = IceUrlKind::Stun;
  } else if (scheme == "turn") {
    if (query && *query != "transport=udp") return std::unexpected(url_error(kTurnUdpOnly, url));
    out.kind = IceUrlKind::Turn;
  } else if (scheme == "turns") {
    return std::unexpected(url_error(kTurnsUnsupported, url));
  } else {
    return std::unexpected(url_error(kUnknownScheme, url));
  }
  return out;
}

bool is_valid_ice_server_url(std::string_view url) { return parse_ice_server_url(url).has_value(); }

std::string IceServer::debug_string() const {
  std::string out = "IceServer { urls: [";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ", ";
    out += '"' + urls[i] + '"';
  }
  out += "], username: ";
  out += username ? "Some(\"" + *username + "\")" : std::string("None");
  out += ", credential: ";
  out += credential ? "Some(\"<redacted>\")" : "None";
  out += " }";
  return out;
}

}  // namespace kz::transport
