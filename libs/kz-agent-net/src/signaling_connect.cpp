// The transport of a signalling attempt: name resolution, TCP (Nagle off)
// and the TLS handshake with the URL's server name.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling_socket.hpp"

namespace kz::net::detail {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Server name and host verification on the TLS layer.
bool set_server_name(WsStream& stream, const SignalingTarget& target) {
  SSL* ssl = stream.next_layer().native_handle();
  if (target.host_is_ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) return false;
  return SSL_set1_host(ssl, target.host.c_str()) == 1;
}

}  // namespace

asio::awaitable<std::optional<NetError>> open_transport(std::shared_ptr<AttemptControl> ctl, SignalingTarget target) {
  auto socket = ctl->socket;
  auto& stream = socket->stream;
  auto [rec, endpoints] = co_await socket->resolver.async_resolve(target.host, std::to_string(target.port), kNoThrow);
  if (ctl->abandoned) co_return NetError::Timeout{};
  if (rec) co_return map_ws_error(rec);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
  (void)endpoint;
  if (ctl->abandoned) co_return NetError::Timeout{};
  if (cec) co_return map_ws_error(cec);
  beast::error_code nodelay_ec;
  tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

  if (!set_server_name(stream, target)) co_return NetError::Config{"URL de sinalização inválida"};
  auto [tec] = co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ctl->abandoned) co_return NetError::Timeout{};
  if (tec) co_return map_ws_error(tec);
  co_return std::nullopt;
}

}  // namespace kz::net::detail
