#include "kz/tools/signaling_double.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace kz::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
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

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string hello_ack_text(std::uint64_t version) {
  return fmt::format(R"({{"type":"hello_ack","protocol_version":{}}})", version);
}

std::optional<std::string> SignalingConnection::header(std::string_view name) const {
  for (const auto& [k, v] : request_headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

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

  void note_close() {
    if (!close_seen) return;
    const auto code = static_cast<std::uint16_t>(socket.reason().code);
    record([&](SignalingConnection& c) {
      if (!c.close_code) c.close_code = code == 0 ? std::uint16_t{1005} : code;
    });
  }

  void end() {
    if (finished) return;
    finished = true;
    note_close();
    record([](SignalingConnection& c) { c.ended = true; });
    std::lock_guard lock(owner->mutex_);
    std::erase_if(owner->live_, [this](const std::weak_ptr<Conn>& p) {
      auto conn = p.lock();
      return !conn || conn.get() == this;
    });
  }

  void drop_tcp(bool reset) {
    auto& sock = beast::get_lowest_layer(socket).socket();
    boost::system::error_code ec;
    if (reset) {
      ::linger lg{1, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    sock.close(ec);
  }

  // One action; false when the connection is over (or goes silent) afterwards.
  asio::awaitable<bool> act(const SignalingAction& a) {
    using K = SignalingAction::Kind;
    switch (a.kind) {
      case K::Text:
      case K::Binary: {
        socket.binary(a.kind == K::Binary);
        auto [ec, n] = co_await socket.async_write(asio::buffer(a.payload), kNoThrow);
        (void)n;
        socket.binary(false);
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

  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    writing = true;
    while (!pending.empty() && !finished) {
      auto a = std::move(pending.front());
      pending.pop_front();
      if (!co_await act(a)) break;
    }
    writing = false;
  }

  void enqueue(std::vector<SignalingAction> actions) {
    asio::post(strand, [self = shared_from_this(), actions = std::move(actions)]() mutable {
      for (auto& a : actions) self->pending.push_back(std::move(a));
      if (!self->writing) asio::co_spawn(self->strand, self->drain(), asio::detached);
    });
  }

  // Silent mode: WebSocket frames parsed from the TLS bytes, nothing answered.
  asio::awaitable<void> read_silently() {
    std::string data;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
      auto [ec, n] = co_await socket.next_layer().async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return;
      data.append(chunk.data(), n);
      for (;;) {
        if (data.size() < 2) break;
        const auto b0 = static_cast<unsigned char>(data[0]);
        const auto b1 = static_cast<unsigned char>(data[1]);
        std::size_t pos = 2;
        std::uint64_t len = b1 & 0x7f;
        if (len == 126) {
          if (data.size() < 4) break;
          len = (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
          pos = 4;
        } else if (len == 127) {
          if (data.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(data[2 + i]);
          pos = 10;
        }
        const bool masked = (b1 & 0x80) != 0;
        std::array<unsigned char, 4> mask{};
        if (masked) {
          if (data.size() < pos + 4) break;
          for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(data[pos + i]);
          pos += 4;
        }
        if (data.size() < pos + len) break;
        std::string payload = data.substr(pos, len);
        if (masked)
          for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        data.erase(0, pos + len);
        switch (b0 & 0x0f) {
          case 0x1: record([&](SignalingConnection& c) { c.texts.push_back(payload); }); break;
          case 0x2: record([](SignalingConnection& c) { ++c.binary_frames; }); break;
          case 0x8: {
            std::uint16_t code = 1005;
            if (payload.size() >= 2)
              code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1]));
            record([&](SignalingConnection& c) {
              if (!c.close_code) c.close_code = code;
            });
            break;
          }
          case 0x9: record([](SignalingConnection& c) { ++c.pings; }); break;
          default: break;
        }
      }
    }
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await socket.async_read(buffer, kNoThrow);
      (void)n;
      if (ec) co_return;
      const bool binary = socket.got_binary();
      std::string text = beast::buffers_to_string(buffer.cdata());
      record([&](SignalingConnection& c) {
        if (binary) {
          ++c.binary_frames;
        } else {
          c.texts.push_back(std::move(text));
        }
      });
    }
  }

  asio::awaitable<void> serve(BeastRequest request, SignalingScript script) {
    auto self = shared_from_this();
    if (script.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), request.version()};
      for (const auto& [k, v] : script.refuse_headers) res.set(k, v);
      res.set(http::field::connection, "close");
      res.body() = "recusado";
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(socket.next_layer(), res, kNoThrow);
      (void)ec;
      (void)n;
      record([](SignalingConnection& c) { c.refused = true; });
      drop_tcp(false);
      end();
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
    auto [hec, hn] = co_await socket.async_read(hello, kNoThrow);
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
      socket.binary(script.hello_reply_binary);
      auto [wec, wn] = co_await socket.async_write(asio::buffer(*script.hello_reply), kNoThrow);
      (void)wn;
      socket.binary(false);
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
};

std::shared_ptr<SignalingDouble> SignalingDouble::install(ServiceDouble& service, std::string path) {
  std::shared_ptr<SignalingDouble> self(new SignalingDouble());
  std::weak_ptr<SignalingDouble> weak = self;
  service.add_upgrade_hook(std::move(path), [weak](TlsStream stream, BeastRequest request, beast::flat_buffer) {
    if (auto s = weak.lock()) s->accept(std::move(stream), std::move(request));
  });
  return self;
}

void SignalingDouble::accept(TlsStream stream, BeastRequest request) {
  SignalingScript script;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script = default_;
    }
    SignalingConnection c;
    c.target = std::string(request.target());
    for (const auto& f : request) c.request_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    index = log_.size();
    log_.push_back(std::move(c));
  }
  changed();
  auto conn = std::make_shared<Conn>(shared_from_this(), index, std::move(stream));
  asio::co_spawn(conn->strand, conn->serve(std::move(request), std::move(script)),
                 [](std::exception_ptr) {});
}

void SignalingDouble::changed() { cv_.notify_all(); }

void SignalingDouble::push_script(SignalingScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void SignalingDouble::set_default_script(SignalingScript script) {
  std::lock_guard lock(mutex_);
  default_ = std::move(script);
}

bool SignalingDouble::send_text(std::string text) { return run_actions({SignalingAction::text(std::move(text))}); }

bool SignalingDouble::run_actions(std::vector<SignalingAction> actions) {
  std::shared_ptr<Conn> target;
  {
    std::lock_guard lock(mutex_);
    for (auto it = live_.rbegin(); it != live_.rend() && !target; ++it) target = it->lock();
    if (!target) return false;
  }
  target->enqueue(std::move(actions));
  return true;
}

std::vector<SignalingConnection> SignalingDouble::connections() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool SignalingDouble::wait_for(const std::function<bool(const std::vector<SignalingConnection>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return done(log_); });
}

}  // namespace kz::tools
