// One signalling connection attempt: the request, the WebSocket handshake,
// hello and hello_ack. TCP and TLS come from signaling_connect.cpp and the
// hello exchange uses the link operations, so only the WebSocket handshake
// is instantiated here.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kz/proto/message.hpp"
#include "signaling_socket.hpp"

namespace kz::net::detail {

namespace {

namespace http = beast::http;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIoBufferBytes = 128 * 1024;

}  // namespace

asio::awaitable<std::expected<std::uint64_t, NetError>> connect_signalling(Strand strand,
                                                                          std::shared_ptr<AttemptControl> ctl,
                                                                          AttemptInputs in,
                                                                          kz::base::SecretString token) {
  auto target = signalling_target(in.url);
  if (!target) co_return std::unexpected(target.error());
  auto bearer = make_bearer_value(token.view());
  token.clear();
  if (!bearer) co_return std::unexpected(bearer.error());

  auto tls = build_tls_config(in.tls);
  if (!tls) co_return std::unexpected(tls.error());
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (!(*tls)->apply_to(context->native_handle(), true))
    co_return std::unexpected(NetError::Config{"versões TLS"});

  if (ctl->abandoned) co_return std::unexpected(NetError::Timeout{});
  ctl->socket = std::make_shared<Socket>(strand, std::move(context), in.close_limit);
  auto socket = ctl->socket;
  auto& stream = socket->stream;

  stream.read_message_max(in.max_message_size);
  stream.write_buffer_bytes(kIoBufferBytes);
  stream.auto_fragment(false);
  const std::string_view bearer_view = bearer->view();
  stream.set_option(ws::stream_base::decorator([bearer_view](ws::request_type& req) {
    req.erase(http::field::user_agent);
    req.erase(http::field::origin);
    req.set(http::field::authorization, bearer_view);
    req.set(http::field::sec_websocket_protocol, kSignalingSubprotocol);
  }));
  std::weak_ptr<LinkState> weak_link = socket->link;
  stream.control_callback([weak_link](ws::frame_type kind, beast::string_view) {
    if (auto link = weak_link.lock()) {
      link->last_frame = SteadyClock::now();
      if (kind == ws::frame_type::close) link->close_seen = true;
    }
  });

  if (auto failed = co_await open_transport(ctl, *target)) co_return std::unexpected(std::move(*failed));

  ws::response_type reply;
  auto [hec] = co_await stream.async_handshake(reply, target->host_header, target->target, kNoThrow);
  // The decorator holds a view of the bearer text, which dies with this frame.
  stream.set_option(ws::stream_base::decorator([](ws::request_type&) {}));
  bearer->clear();
  if (ctl->abandoned) co_return std::unexpected(NetError::Timeout{});
  if (hec) {
    std::optional<std::uint16_t> status;
    if (reply.result_int() != 0) status = static_cast<std::uint16_t>(reply.result_int());
    co_return std::unexpected(map_ws_handshake_error(hec, status));
  }
  std::optional<std::string_view> proto;
  if (auto it = reply.find(http::field::sec_websocket_protocol); it != reply.end())
    proto = std::string_view(it->value().data(), it->value().size());
  if (auto ok = check_subprotocol(proto); !ok) co_return std::unexpected(ok.error());

  auto hello = kz::proto::encode_message(kz::proto::Hello{in.protocol_version, kz::proto::Role::Agent},
                                         in.max_message_size);
  if (!hello) co_return std::unexpected(NetError::TooLarge{});
  auto hello_text = std::make_shared<const std::string>(std::move(*hello));
  if (auto failed = co_await write_text(socket, hello_text)) co_return std::unexpected(std::move(*failed));

  // Pings and pongs are answered and skipped inside the read.
  ReadItem first = co_await read_frame(socket);
  switch (first.kind) {
    case ReadItem::Kind::Closed: co_return std::unexpected(NetError::Closed{first.close_code});
    case ReadItem::Kind::Failed: co_return std::unexpected(std::move(first.failure));
    case ReadItem::Kind::Frame: break;
  }
  co_return judge_hello_reply(first.frame, first.payload, in.max_message_size, in.protocol_version);
}

}  // namespace kz::net::detail
