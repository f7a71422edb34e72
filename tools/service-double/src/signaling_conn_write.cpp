// Writing to one signalling connection: the scripted actions and the texts
// tests push.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "signaling_conn.hpp"

namespace kz::tools {

asio::awaitable<SignalingDouble::Conn::Transfer> SignalingDouble::Conn::write_message(asio::const_buffer bytes,
                                                                                      bool binary) {
  socket.binary(binary);
  auto result = co_await socket.async_write(bytes, kNoThrow);
  socket.binary(false);
  co_return result;
}

asio::awaitable<bool> SignalingDouble::Conn::act(const SignalingAction& a) {
  using K = SignalingAction::Kind;
  switch (a.kind) {
    case K::Text:
    case K::Binary: {
      auto [ec, n] = co_await write_message(asio::buffer(a.payload), a.kind == K::Binary);
      (void)n;
      co_return !ec;
    }
    case K::Close:
    case K::CloseWithoutCode: {
      ws::close_reason reason;
      if (a.kind == K::Close) reason = ws::close_reason(a.code);
      auto [ec] = co_await socket.async_close(reason, kNoThrow);
      if (!ec) close_seen = true;  // the close op ends once the agent's close arrived
      note_close();
      co_return false;
    }
    case K::EndStream:
    case K::Reset:
      drop_tcp(a.kind == K::Reset);
      co_return false;
    case K::Silence:
      co_return false;
    case K::Pause: {
      asio::steady_timer t(strand, a.pause);
      co_await t.async_wait(kNoThrow);
      co_return true;
    }
  }
  co_return true;
}

asio::awaitable<void> SignalingDouble::Conn::drain() {
  auto self = shared_from_this();
  writing = true;
  while (!pending.empty() && !finished) {
    auto a = std::move(pending.front());
    pending.pop_front();
    if (!co_await act(a)) break;
  }
  writing = false;
}

void SignalingDouble::Conn::enqueue(std::vector<SignalingAction> actions) {
  asio::post(strand, [self = shared_from_this(), actions = std::move(actions)]() mutable {
    for (auto& a : actions) self->pending.push_back(std::move(a));
    if (!self->writing) asio::co_spawn(self->strand, self->drain(), asio::detached);
  });
}

}  // namespace kz::tools
