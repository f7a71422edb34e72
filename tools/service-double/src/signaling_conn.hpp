// One WebSocket connection of the signalling double. Its coroutines are
// spread over several files (serving, reading, writing): each instantiates
// Beast's TLS WebSocket operations on its own, so no one file dominates the
// build.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kz/tools/signaling_double.hpp"

namespace kz::tools {
namespace signaling_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// Beast reports a failed TLS shutdown in place of the WebSocket outcome; the
// double records frames, not the TLS goodbye, so that failure is dropped.
class TlsLink : public TlsStream {
 public:
  explicit TlsLink(TlsStream&& s) : TlsStream(std::move(s)) {}
};

template <class Handler>
void async_teardown(beast::role_type role, TlsLink& link, Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, link.get_executor());
  beast::async_teardown(role, static_cast<TlsStream&>(link),
                        asio::bind_executor(ex, [h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
                          std::move(h)(boost::system::error_code{});
                        }));
}

inline void teardown(beast::role_type role, TlsLink& link, boost::system::error_code& ec) {
  beast::teardown(role, static_cast<TlsStream&>(link), ec);
  ec = {};
}

}  // namespace signaling_detail

using namespace signaling_detail;

struct SignalingDouble::Conn : std::enable_shared_from_this<SignalingDouble::Conn> {
  Conn(std::shared_ptr<SignalingDouble> o, std::size_t i, TlsStream stream)
      : owner(std::move(o)), index(i), strand(asio::make_strand(stream.get_executor())), socket(TlsLink(std::move(stream))) {}

  std::shared_ptr<SignalingDouble> owner;
  std::size_t index;
  Strand strand;
  ws::stream<TlsLink> socket;
  std::deque<SignalingAction> pending;
  bool writing = false;
  bool finished = false;
  bool close_seen = false;

  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard lock(owner->mutex_);
      f(owner->log_[index]);
    }
    owner->changed();
  }

  void note_close();

  void end();

  void drop_tcp(bool reset);

  using Transfer = std::tuple<boost::system::error_code, std::size_t>;

  // The one place each file-spanning Beast operation is instantiated: the
  // serving coroutine reads its hello and writes its reply through these.
  asio::awaitable<Transfer> read_message(beast::flat_buffer& into);
  asio::awaitable<Transfer> write_message(asio::const_buffer bytes, bool binary);

  // One action; false when the connection is over (or goes silent) afterwards.
  asio::awaitable<bool> act(const SignalingAction& a);

  asio::awaitable<void> drain();

  void enqueue(std::vector<SignalingAction> actions);

  // Silent mode: WebSocket frames parsed from the TLS bytes, nothing answered.
  asio::awaitable<void> read_silently();

  asio::awaitable<void> read_loop();

  // The upgrade refused with the script's status: a plain HTTP reply, then TCP goes.
  asio::awaitable<void> refuse(const BeastRequest& request, const SignalingScript& script);

  asio::awaitable<void> serve(BeastRequest request, SignalingScript script);
};


}  // namespace kz::tools
