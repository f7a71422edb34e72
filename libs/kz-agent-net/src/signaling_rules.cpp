#include "kz/net/signaling_rules.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "kz/proto/json.hpp"

namespace kz::net {
namespace {

namespace ws = boost::beast::websocket;

bool scheme_is(boost::urls::url_view url, std::string_view want) {
  auto s = url.scheme();
  if (s.size() != want.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool header_safe(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

const NetError kBadUrl = NetError::Config{"URL de sinalização inválida"};

}  // namespace

std::string SignalingError::debug_string() const {
  struct V {
    std::string operator()(const Closed& c) const { return fmt::format("Closed({})", c.code); }
    std::string operator()(const HeartbeatTimeout&) const { return "HeartbeatTimeout"; }
    std::string operator()(const MessageTooLarge&) const { return "MessageTooLarge"; }
    std::string operator()(const ProtocolViolation& p) const {
      return "ProtocolViolation(" + kz::proto::json::quote_for_display(p.text) + ")";
    }
    std::string operator()(const Transport& t) const {
      return "Transport(" + kz::proto::json::quote_for_display(t.text) + ")";
    }
    std::string operator()(const ConnectFailed& c) const { return "ConnectFailed(" + c.error.debug_string() + ")"; }
    std::string operator()(const Shutdown&) const { return "Shutdown"; }
  };
  return std::visit(V{}, value);
}

namespace {
struct SameError {
  const SignalingError::Value& other;
  bool operator()(const SignalingError::Closed& x) const {
    return x.code == std::get<SignalingError::Closed>(other).code;
  }
  bool operator()(const SignalingError::ProtocolViolation& x) const {
    return x.text == std::get<SignalingError::ProtocolViolation>(other).text;
  }
  bool operator()(const SignalingError::Transport& x) const {
    return x.text == std::get<SignalingError::Transport>(other).text;
  }
  bool operator()(const SignalingError::ConnectFailed& x) const {
    return x.error == std::get<SignalingError::ConnectFailed>(other).error;
  }
  template <typename T>
  bool operator()(const T&) const {
    return true;
  }
};
}  // namespace

bool operator==(const SignalingError& a, const SignalingError& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(SameError{b.value}, a.value);
}

std::string SignalingEvent::debug_string() const {
  struct V {
    std::string operator()(const Received& r) const {
      return fmt::format("Received({})", kz::proto::message_tag(r.message));
    }
    std::string operator()(const Connected& c) const { return fmt::format("Connected({})", c.protocol_version); }
    std::string operator()(const Disconnected& d) const { return "Disconnected(" + d.error.debug_string() + ")"; }
    std::string operator()(const Stopped&) const { return "Stopped"; }
  };
  return std::visit(V{}, value);
}

std::expected<void, NetError> validate_signalling_config(const SignalingConfig& config) {
  const auto& url = config.url;
  if (!scheme_is(url, "wss")) return std::unexpected(NetError::Config{"a sinalização exige wss://"});
  if (!url.encoded_user().empty() || url.has_password())
    return std::unexpected(NetError::Config{"URL de sinalização com credenciais"});
  if (url.has_query() || url.has_fragment())
    return std::unexpected(
        NetError::Config{"URL de sinalização com consulta ou fragmento (segredo nunca vai na URL)"});
  if (config.max_message_size == 0 || config.heartbeat_interval.count() == 0)
    return std::unexpected(NetError::Config{"limites de sinalização inválidos"});
  return {};
}

std::variant<DeliverMessage, ConnectionEnd> judge_open_frame(FrameKind kind, std::string_view payload,
                                                            std::size_t max_message_size) {
  if (kind == FrameKind::Binary)
    return ConnectionEnd{kCloseUnsupportedData, SignalingError::ProtocolViolation{"quadro binário"}};
  auto decoded = kz::proto::decode_message(payload, max_message_size);
  if (!decoded) {
    if (decoded.error().is_too_large()) return ConnectionEnd{kCloseTooBig, SignalingError::MessageTooLarge{}};
    return ConnectionEnd{kClosePolicyViolation, SignalingError::ProtocolViolation{decoded.error().display()}};
  }
  const bool end = std::holds_alternative<kz::proto::SessionEnd>(*decoded);
  return DeliverMessage{std::move(*decoded), end};
}

ConnectionEnd judge_read_failure(const NetError& mapped) {
  if (auto p = mapped.get<NetError::Protocol>()) return {std::nullopt, SignalingError::ProtocolViolation{p->text}};
  if (mapped.is<NetError::TooLarge>()) return {kCloseTooBig, SignalingError::MessageTooLarge{}};
  if (auto c = mapped.get<NetError::Closed>()) return {std::nullopt, SignalingError::Closed{c->code}};
  return {std::nullopt, SignalingError::Transport{mapped.display()}};
}

bool stop_after_connection(const SignalingError& error, bool reconnect, bool stop_after_session_end,
                           bool session_end_seen) noexcept {
  if (error.is<SignalingError::Shutdown>()) return true;
  if (reconnect && session_end_seen) return stop_after_session_end;
  return !reconnect;
}

bool connection_was_stable(std::chrono::nanoseconds lasted, std::chrono::nanoseconds stable_after) noexcept {
  return lasted >= stable_after;
}

bool stop_after_failed_attempt(const NetError& error, bool reconnect) noexcept {
  return !reconnect || error.is<NetError::Config>();
}

std::expected<SignalingTarget, NetError> signalling_target(boost::urls::url_view url) {
  SignalingTarget t;
  auto host_type = url.host_type();
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(kBadUrl);
  if (host_type == boost::urls::host_type::ipv6 || host_type == boost::urls::host_type::ipv4) {
    t.host = url.host_address();
    t.host_is_ip = true;
  } else if (host_type == boost::urls::host_type::name) {
    t.host = url.host_address();
  } else {
    return std::unexpected(kBadUrl);
  }
  if (t.host.empty() || !header_safe(t.host) || t.host.find_first_of(" \t") != std::string::npos)
    return std::unexpected(kBadUrl);
  t.host_header = std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    t.port = url.port_number();
    if (t.port == 0 && url.port() != "0") return std::unexpected(kBadUrl);
    t.host_header += ':';
    t.host_header += url.port();
  }
  t.target = std::string(url.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url.has_query()) {
    t.target += '?';
    t.target += url.encoded_query();
  }
  if (!header_safe(t.target) || t.target.find_first_of(" \t") != std::string::npos) return std::unexpected(kBadUrl);
  return t;
}

std::expected<kz::base::SecretString, NetError> make_bearer_value(std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto value = kz::base::SecretString::with_capacity(kPrefix.size() + token.size());
  value.append(kPrefix);
  value.append(token);
  if (!header_safe(value.view())) return std::unexpected(NetError::Protocol{"token com caracteres inválidos"});
  return value;
}

std::expected<void, NetError> check_subprotocol(std::optional<std::string_view> reply_value) {
  if (!reply_value || *reply_value != kSignalingSubprotocol)
    return std::unexpected(NetError::Protocol{"subprotocolo inesperado"});
  return {};
}

std::expected<std::uint64_t, NetError> judge_hello_reply(FrameKind kind, std::string_view payload,
                                                         std::size_t max_message_size,
                                                         std::uint64_t protocol_version) {
  if (kind == FrameKind::Binary) return std::unexpected(NetError::Protocol{"quadro binário"});
  auto decoded = kz::proto::decode_message(payload, max_message_size);
  if (!decoded) return std::unexpected(NetError::Protocol{decoded.error().display()});
  if (auto* ack = std::get_if<kz::proto::HelloAck>(&*decoded)) {
    if (ack->protocol_version <= protocol_version) return ack->protocol_version;
    return std::unexpected(NetError::VersionRejected{});
  }
  if (auto* err = std::get_if<kz::proto::ErrorMessage>(&*decoded)) {
    if (err->code.view() == "versao_protocolo_nao_suportada") return std::unexpected(NetError::VersionRejected{});
  }
  return std::unexpected(
      NetError::Protocol{fmt::format("esperado hello_ack, recebido {}", kz::proto::message_tag(*decoded))});
}

NetError map_ws_error(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec == ws::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::not_connected || ec == asio::error::bad_descriptor)
    return NetError::Closed{kCloseAbnormal};
  if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) return NetError::TooLarge{};
  if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
    // Invalid UTF-8 in a text frame or close reason is a data fault, not a
    // framing one.
    if (ec == ws::error::bad_frame_payload) return NetError::Transport{ec.message()};
    return NetError::Protocol{ec.message()};
  }
  return NetError::Transport{ec.message()};
}

NetError map_ws_handshake_error(const boost::system::error_code& ec, std::optional<std::uint16_t> http_status) {
  if (http_status && *http_status != 101) {
    const std::uint16_t s = *http_status;
    if (s == 401) return NetError::Unauthorized{};
    if (s == 429) return NetError::RateLimited{std::nullopt};
    if (s >= 500 && s <= 599) return NetError::Server{s};
    return NetError::UnexpectedStatus{s};
  }
  return map_ws_error(ec);
}

}  // namespace kz::net
