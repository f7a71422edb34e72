// One signalling connection from the upgrade to its end: a refusal or the
// accept, hello and its reply, then the script beside the reading loop.
#include <algorithm>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "signaling_conn.hpp"

namespace kz::tools {

asio::awaitable<void> SignalingDouble::Conn::serve(BeastRequest request, SignalingScript script) {
  auto self = shared_from_this();
  if (script.refuse_status != 0) {
    co_await refuse(request, script);
    co_return;
  }
  socket.read_message_max(1 << 20);
  socket.auto_fragment(false);
  auto subprotocol = script.subprotocol;
  socket.set_option(ws::stream_base::decorator([subprotocol](ws::response_type& res) {
    if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
  }));
  std::weak_ptr<Conn> weak = self;
  socket.control_callback([weak](ws::frame_type kind, beast::string_view) {
    auto c = weak.lock();
    if (!c) return;
    if (kind == ws::frame_type::ping) c->record([](SignalingConnection& s) { ++s.pings; });
    if (kind == ws::frame_type::close) c->close_seen = true;
  });
  auto [aec] = co_await socket.async_accept(request, kNoThrow);
  if (aec) {
    end();
    co_return;
  }
  record([](SignalingConnection& c) { c.opened = true; });
  {
    std::lock_guard lock(owner->mutex_);
    owner->live_.push_back(self);
  }

  beast::flat_buffer hello;
  auto [hec, hn] = co_await read_message(hello);
  (void)hn;
  if (hec) {
    end();
    co_return;
  }
  std::string hello_text = beast::buffers_to_string(hello.cdata());
  record([&](SignalingConnection& c) { c.texts.push_back(hello_text); });

  // Texts that tests push while the scripted writes run wait in `pending`:
  // Beast allows only one write at a time.
  bool open = true;
  writing = true;
  if (script.hello_reply) {
    auto [wec, wn] = co_await write_message(asio::buffer(*script.hello_reply), script.hello_reply_binary);
    (void)wn;
    open = !wec;
  }
  const bool silent = std::any_of(script.after_hello.begin(), script.after_hello.end(), [](const auto& a) {
    return a.kind == SignalingAction::Kind::Silence;
  });
  if (open && silent) {
    for (const auto& a : script.after_hello) {
      if (!open || a.kind == SignalingAction::Kind::Silence) break;
      open = co_await act(a);
    }
    if (open) co_await read_silently();
  } else if (open) {
    // Reading goes on while the actions write, so the agent's answer to
    // what they send is seen even when the agent then drops the link.
    pending.insert(pending.begin(), std::make_move_iterator(script.after_hello.begin()),
                   std::make_move_iterator(script.after_hello.end()));
    writing = false;
    if (!pending.empty()) asio::co_spawn(strand, drain(), asio::detached);
    co_await read_loop();
  }
  end();
}

}  // namespace kz::tools
