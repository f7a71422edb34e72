// The run's side of the signalling connection: shutdown and sends.
#include "kz/net/signaling.hpp"
#include "kz/net/signaling_rules.hpp"

namespace kz::net {

namespace asio = boost::asio;

void SignalingHandle::release() {
  outgoing_.reset();
  events_.reset();
  shutdown_.reset();
}

asio::awaitable<void> SignalingHandle::shutdown() {
  if (!task_.valid()) co_return;
  shutdown_.set(true);
  co_await task_.wait();
  release();
}

void SignalingHandle::shutdown_blocking() {
  if (!task_.valid()) return;
  shutdown_.set(true);
  task_.wait_blocking();
  release();
}

namespace {
std::expected<std::string, NetError> encode_for(const SignalingHandle& handle, const kz::proto::Message& message) {
  auto text = kz::proto::encode_message(message, handle.max_message_size());
  if (!text) {
    if (text.error().is_too_large()) return std::unexpected(NetError::TooLarge{});
    return std::unexpected(NetError::Protocol{text.error().text()});
  }
  return std::move(*text);
}
}  // namespace

asio::awaitable<std::expected<void, NetError>> signalling_send(SignalingHandle& handle,
                                                               const kz::proto::Message& message) {
  auto text = encode_for(handle, message);
  if (!text) co_return std::unexpected(text.error());
  if (!co_await handle.outgoing().send(std::move(*text))) co_return std::unexpected(NetError::Closed{kCloseNormal});
  co_return std::expected<void, NetError>{};
}

std::expected<void, NetError> try_signalling_send(SignalingHandle& handle, const kz::proto::Message& message) {
  auto text = encode_for(handle, message);
  if (!text) return std::unexpected(text.error());
  switch (handle.outgoing().try_send(*text)) {
    case base::SendStatus::Sent: return {};
    case base::SendStatus::Full: return std::unexpected(NetError::Transport{"fila de saída cheia"});
    case base::SendStatus::Closed: break;
  }
  return std::unexpected(NetError::Closed{kCloseNormal});
}

}  // namespace kz::net
