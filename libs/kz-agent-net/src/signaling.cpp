// The signalling task and its connection attempt, over Boost.Beast.
//
// Everything of one task runs on one strand: the task coroutine, the attempt,
// the reader and the close operation. The reader keeps exactly one read
// outstanding while the connection is open and hands each message over
// before it reads the next, so a read is never cancelled mid-frame. Writes,
// pings and closes are issued by the task coroutine one after the other.
#include "kz/net/signaling.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kz/base/log.hpp"
#include "kz/net/signaling_rules.hpp"

namespace kz::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using TlsBase = beast::ssl_stream<beast::tcp_stream>;
using base::make_queue;
using base::make_watch;
using base::Receiver;
using base::RecvStatus;
using base::Sender;
using base::SendStatus;
using base::Subscription;
using base::TaskHandle;
using base::WatchReceiver;
using base::Waker;

// The TLS layer under the WebSocket. Beast ends a connection with a TLS
// shutdown and reports that shutdown's failure instead of the reason the
// connection ended (a peer that still writes after our close_notify turns a
// message-too-big into a TLS error); the link is released anyway, so the
// shutdown's own outcome is dropped here.
class TlsLink : public TlsBase {
 public:
  using TlsBase::TlsBase;
};

template <class Handler>
void async_teardown(beast::role_type role, TlsLink& link, Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, link.get_executor());
  beast::async_teardown(role, static_cast<TlsBase&>(link),
                        asio::bind_executor(ex, [h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
                          std::move(h)(boost::system::error_code{});
                        }));
}

[[maybe_unused]] inline void teardown(beast::role_type role, TlsLink& link, boost::system::error_code& ec) {
  beast::teardown(role, static_cast<TlsBase&>(link), ec);
  ec = {};
}

using WsStream = ws::stream<TlsLink>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIoBufferBytes = 128 * 1024;

// What the control callback and the reader record about the open link.
struct LinkState {
  SteadyClock::time_point last_frame{};
  bool close_seen = false;
};

// One WebSocket over TLS over TCP, with its resolver, so that an attempt or
// a connection can be dropped from the task at any point.
struct Socket {
  Socket(const Strand& strand, std::shared_ptr<asio::ssl::context> context)
      : ssl(std::move(context)), stream(strand, *ssl), resolver(strand) {}

  // Drops the link at once: no close frame, pending operations fail.
  void drop() {
    resolver.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).socket().close(ec);
  }

  std::shared_ptr<asio::ssl::context> ssl;
  WsStream stream;
  tcp::resolver resolver;
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
};

// The attempt's result and the socket it opened, shared with the task so the
// task can abandon the attempt wherever it waits.
struct AttemptControl {
  std::shared_ptr<Socket> socket;
  bool abandoned = false;
  bool finished = false;
  std::expected<std::uint64_t, NetError> result = std::unexpected(NetError::Timeout{});
  void abandon() {
    abandoned = true;
    if (socket) socket->drop();
  }
};

std::optional<std::uint16_t> close_code_of(const WsStream& stream, const LinkState& link) {
  if (!link.close_seen) return std::nullopt;
  const auto code = static_cast<std::uint16_t>(stream.reason().code);
  return code == 0 ? kCloseNoStatus : code;
}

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

struct AttemptInputs {
  boost::urls::url url;
  TlsOptions tls;
  std::size_t max_message_size = 0;
  std::uint64_t protocol_version = 1;
};

// One attempt: request, TCP, TLS, WebSocket handshake, hello, hello_ack.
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
  ctl->socket = std::make_shared<Socket>(strand, std::move(context));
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

  auto [rec, endpoints] =
      co_await socket->resolver.async_resolve(target->host, std::to_string(target->port), kNoThrow);
  if (ctl->abandoned) co_return std::unexpected(NetError::Timeout{});
  if (rec) co_return std::unexpected(map_ws_error(rec));
  auto& tcp_layer = beast::get_lowest_layer(stream);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
  (void)endpoint;
  if (ctl->abandoned) co_return std::unexpected(NetError::Timeout{});
  if (cec) co_return std::unexpected(map_ws_error(cec));
  beast::error_code nodelay_ec;
  tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

  if (!set_server_name(stream, *target)) co_return std::unexpected(NetError::Config{"URL de sinalização inválida"});
  auto [tec] = co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ctl->abandoned) co_return std::unexpected(NetError::Timeout{});
  if (tec) co_return std::unexpected(map_ws_error(tec));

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
  stream.text(true);
  auto [wec, wn] = co_await stream.async_write(asio::buffer(*hello), kNoThrow);
  (void)wn;
  if (wec) co_return std::unexpected(map_ws_error(wec));

  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await stream.async_read(buffer, kNoThrow);
    (void)n;
    if (ec) {
      if (ec == ws::error::closed) {
        if (auto code = close_code_of(stream, *socket->link)) co_return std::unexpected(NetError::Closed{*code});
      }
      co_return std::unexpected(map_ws_error(ec));
    }
    const auto kind = stream.got_binary() ? FrameKind::Binary : FrameKind::Text;
    const auto data = buffer.cdata();
    std::string_view payload(static_cast<const char*>(data.data()), data.size());
    co_return judge_hello_reply(kind, payload, in.max_message_size, in.protocol_version);
  }
}

// One message (or the read failure) handed from the reader to the task.
struct ReadItem {
  beast::error_code ec;
  FrameKind kind = FrameKind::Text;
  std::string payload;
};

struct ReaderSlot {
  explicit ReaderSlot(const Strand& strand) : waker(std::make_shared<Waker>(strand)) {}
  std::optional<ReadItem> item;
  bool may_read = true;
  bool stop = false;
  std::shared_ptr<Waker> waker;  // the reader's own: woken when it may read again
};

asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, std::shared_ptr<ReaderSlot> slot,
                                std::shared_ptr<Waker> task_waker) {
  for (;;) {
    while (!slot->may_read && !slot->stop) co_await slot->waker->wait();
    if (slot->stop) co_return;
    slot->may_read = false;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await socket->stream.async_read(buffer, kNoThrow);
    (void)n;
    ReadItem item;
    item.ec = ec;
    if (!ec) {
      socket->link->last_frame = SteadyClock::now();
      item.kind = socket->stream.got_binary() ? FrameKind::Binary : FrameKind::Text;
      item.payload = beast::buffers_to_string(buffer.cdata());
    }
    slot->item = std::move(item);
    task_waker->notify();
    if (ec) co_return;
  }
}

asio::awaitable<void> close_op(std::shared_ptr<Socket> socket, std::uint16_t code, std::shared_ptr<bool> done,
                               std::shared_ptr<Waker> waker) {
  auto [ec] = co_await socket->stream.async_close(ws::close_reason(code), kNoThrow);
  (void)ec;
  *done = true;
  waker->notify();
}

void log_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    kz::base::logger(kSignalingLogTarget)->error("F5: falha interna: {}", x.what());
  } catch (...) {
    kz::base::logger(kSignalingLogTarget)->error("F5: falha interna");
  }
}

enum class Delivery { Delivered, Stopping, Closed };

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(Strand strand, SignalingConfig config, kz::base::SecretString token, Receiver<std::string> outgoing,
       Sender<SignalingEvent> events, WatchReceiver<bool> shutdown, TaskHandle done)
      : strand_(std::move(strand)),
        config_(std::move(config)),
        token_(std::move(token)),
        outgoing_(std::move(outgoing)),
        events_(std::move(events)),
        shutdown_(std::move(shutdown)),
        done_(std::move(done)),
        waker_(std::make_shared<Waker>(strand_)),
        rng_(std::random_device{}()),
        log_(kz::base::logger(kSignalingLogTarget)) {
    subs_[0] = outgoing_.subscribe(waker_);
    subs_[1] = events_.subscribe(waker_);
    subs_[2] = shutdown_.subscribe(waker_);
    if (!config_.random) config_.random = os_random_u64;
  }

  asio::awaitable<void> run() {
    std::uint32_t attempts = 0;
    for (;;) {
      if (shutdown_.snapshot().value) break;
      auto attempt = co_await attempt_once();
      if (!attempt) break;  // the shutdown signal won
      if (!*attempt) {
        const NetError& e = attempt->error();
        log_->warn("F5: falha ao conectar error={}", e.display());
        SignalingEvent failed = SignalingEvent::Disconnected{SignalingError::ConnectFailed{e}};
        if (co_await deliver(failed) != Delivery::Delivered) break;
        if (stop_after_failed_attempt(e, config_.reconnect)) break;
      } else {
        auto [socket, version] = std::move(**attempt);
        log_->info("F5 conectado protocol_version={}", version);
        const auto opened = SteadyClock::now();
        while (outgoing_.try_recv().status == RecvStatus::Item) {
        }
        SignalingEvent connected = SignalingEvent::Connected{version};
        if (co_await deliver(connected) != Delivery::Delivered) {
          socket->drop();
          break;
        }
        bool session_end = false;
        SignalingError error = co_await connection_loop(socket, session_end);
        socket->drop();
        log_->warn("F5 desconectado reason={}", error.debug_string());
        if (connection_was_stable(SteadyClock::now() - opened, config_.stable_after)) attempts = 0;
        const bool stop =
            stop_after_connection(error, config_.reconnect, config_.stop_after_session_end, session_end);
        SignalingEvent lost = SignalingEvent::Disconnected{std::move(error)};
        if (co_await deliver(lost) != Delivery::Delivered) break;
        if (stop) break;
      }
      const auto delay = backoff_delay(config_.backoff, attempts, config_.random);
      if (attempts != UINT32_MAX) ++attempts;
      log_->debug("F5: nova tentativa wait_ms={} attempt={}", delay.count(), attempts);
      if (!co_await back_off(delay)) break;
    }
    finish();
  }

 private:
  bool stop_requested() const {
    auto s = shutdown_.snapshot();
    return s.value || !s.writer_alive;
  }

  // Waits for room; once stopping has begun it no longer waits (the event is
  // dropped), so a reader that is gone or asleep cannot hold the task.
  // Coroutine arguments are always named objects of the caller: g++ 12 mishandles
  // class prvalues passed to coroutine parameters.
  asio::awaitable<Delivery> deliver(SignalingEvent& event) {
    for (;;) {
      switch (events_.try_send(event)) {
        case SendStatus::Sent: co_return Delivery::Delivered;
        case SendStatus::Closed: co_return Delivery::Closed;
        case SendStatus::Full: break;
      }
      if (stop_requested()) co_return Delivery::Stopping;
      co_await waker_->wait();
    }
  }

  using Opened = std::pair<std::shared_ptr<Socket>, std::uint64_t>;

  // none: the shutdown signal came first. Otherwise the attempt's outcome.
  asio::awaitable<std::optional<std::expected<Opened, NetError>>> attempt_once() {
    using Outcome = std::expected<Opened, NetError>;
    auto ctl = std::make_shared<AttemptControl>();
    const auto deadline = SteadyClock::now() + config_.connect_timeout;
    if (auto valid = validate_signalling_config(config_); !valid) {
      ctl->finished = true;
      ctl->result = std::unexpected(valid.error());
    } else {
      AttemptInputs in{config_.url, config_.tls, config_.max_message_size, config_.protocol_version};
      auto waker = waker_;
      auto token_copy = token_.clone();
      asio::co_spawn(
          strand_,
          [](Strand strand, std::shared_ptr<AttemptControl> c, AttemptInputs inputs, kz::base::SecretString token,
             std::shared_ptr<Waker> w) -> asio::awaitable<void> {
            auto r = co_await connect_signalling(std::move(strand), c, std::move(inputs), std::move(token));
            c->result = std::move(r);
            c->finished = true;
            w->notify();
          }(strand_, ctl, std::move(in), std::move(token_copy), waker),
          log_task_exception);
    }
    for (;;) {
      const bool stop = stop_requested();
      const bool done = ctl->finished;
      if (stop && (!done || (rng_() & 1u) != 0)) {
        ctl->abandon();
        co_return std::nullopt;
      }
      if (done) {
        if (!ctl->result) {
          if (ctl->socket) ctl->socket->drop();
          co_return Outcome(std::unexpected(std::move(ctl->result.error())));
        }
        co_return Outcome(Opened{ctl->socket, *ctl->result});
      }
      if (SteadyClock::now() >= deadline) {
        ctl->abandon();
        co_return Outcome(std::unexpected(NetError::Timeout{}));
      }
      co_await waker_->wait_until(deadline);
    }
  }

  // Writes a close frame with `code`, waiting at most close_timeout.
  asio::awaitable<void> close_with(const std::shared_ptr<Socket>& socket, std::uint16_t code) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(strand_, close_op(socket, code, done, waker_), log_task_exception);
    const auto deadline = SteadyClock::now() + config_.close_timeout;
    while (!*done && SteadyClock::now() < deadline) co_await waker_->wait_until(deadline);
  }

  asio::awaitable<SignalingError> end_with(const std::shared_ptr<Socket>& socket, ConnectionEnd& end) {
    if (end.close_code) co_await close_with(socket, *end.close_code);
    co_return std::move(end.error);
  }
  // Close with 1000 and Shutdown, or with 1001 and HeartbeatTimeout.
  asio::awaitable<SignalingError> end_with(const std::shared_ptr<Socket>& socket, bool idle) {
    ConnectionEnd end{idle ? kCloseGoingAway : kCloseNormal,
                      idle ? SignalingError(SignalingError::HeartbeatTimeout{}) : SignalingError(SignalingError::Shutdown{})};
    co_return co_await end_with(socket, end);
  }

  asio::awaitable<SignalingError> connection_loop(std::shared_ptr<Socket> socket, bool& session_end) {
    const auto opened = SteadyClock::now();
    socket->link->last_frame = opened;
    HeartbeatSchedule heartbeat(opened, config_.heartbeat_interval, config_.idle_timeout);
    auto slot = std::make_shared<ReaderSlot>(strand_);
    asio::co_spawn(strand_, read_loop(socket, slot, waker_), log_task_exception);
    struct StopReader {
      std::shared_ptr<ReaderSlot> slot;
      ~StopReader() {
        slot->stop = true;
        slot->waker->notify();
      }
    } stop_reader{slot};

    std::array<int, 4> order{0, 1, 2, 3};
    for (;;) {
      std::shuffle(order.begin(), order.end(), rng_);
      bool served = false;
      for (int source : order) {
        if (source == 0) {
          if (!stop_requested()) continue;
          co_return co_await end_with(socket, false);
        }
        if (source == 1) {
          auto r = outgoing_.try_recv();
          if (r.status == RecvStatus::Empty) continue;
          if (r.status == RecvStatus::Closed)
            co_return co_await end_with(socket, false);
          served = true;
          if (r.item->size() > config_.max_message_size) break;
          socket->stream.text(true);
          auto [ec, n] = co_await socket->stream.async_write(asio::buffer(*r.item), kNoThrow);
          (void)n;
          if (ec) co_return SignalingError::Transport{map_ws_error(ec).display()};
          break;
        }
        if (source == 2) {
          const auto now = SteadyClock::now();
          heartbeat.frame_received(std::max(heartbeat.last_frame(), socket->link->last_frame));
          if (!heartbeat.tick_due(now)) continue;
          served = true;
          if (heartbeat.take_tick(now) == HeartbeatSchedule::Tick::IdleClose)
            co_return co_await end_with(socket, true);
          auto [ec] = co_await socket->stream.async_ping({}, kNoThrow);
          if (ec) co_return SignalingError::Transport{map_ws_error(ec).display()};
          break;
        }
        if (source == 3) {
          if (!slot->item) continue;
          served = true;
          ReadItem item = std::move(*slot->item);
          slot->item.reset();
          if (item.ec) {
            if (item.ec == ws::error::closed) {
              if (auto code = close_code_of(socket->stream, *socket->link))
                co_return SignalingError::Closed{*code};
            }
            ConnectionEnd failed = judge_read_failure(map_ws_error(item.ec));
            co_return co_await end_with(socket, failed);
          }
          auto verdict = judge_open_frame(item.kind, item.payload, config_.max_message_size);
          if (auto* end = std::get_if<ConnectionEnd>(&verdict)) co_return co_await end_with(socket, *end);
          auto& deliver_msg = std::get<DeliverMessage>(verdict);
          if (deliver_msg.session_end) session_end = true;
          log_->debug("F5 recebido type={}", kz::proto::message_tag(deliver_msg.message));
          SignalingEvent received = SignalingEvent::Received{std::move(deliver_msg.message)};
          if (co_await deliver(received) != Delivery::Delivered)
            co_return co_await end_with(socket, false);
          slot->may_read = true;
          slot->waker->notify();
          break;
        }
      }
      if (!served) co_await waker_->wait_until(heartbeat.next_tick());
    }
  }

  // false: the shutdown signal came first.
  asio::awaitable<bool> back_off(std::chrono::milliseconds delay) {
    const auto deadline = SteadyClock::now() + delay;
    for (;;) {
      if (stop_requested()) co_return false;
      if (SteadyClock::now() >= deadline) co_return true;
      co_await waker_->wait_until(deadline);
    }
  }

  void finish() {
    SignalingEvent stopped = SignalingEvent::Stopped{};
    events_.try_send(stopped);
    for (auto& s : subs_) s.reset();
    outgoing_.reset();
    events_.reset();
    token_.clear();
    done_.mark_finished();
  }

  Strand strand_;
  SignalingConfig config_;
  kz::base::SecretString token_;
  Receiver<std::string> outgoing_;
  Sender<SignalingEvent> events_;
  WatchReceiver<bool> shutdown_;
  TaskHandle done_;
  std::shared_ptr<Waker> waker_;
  std::array<Subscription, 3> subs_;
  std::minstd_rand rng_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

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

std::expected<SignalingHandle, NetError> spawn_signalling_connection(asio::any_io_executor executor,
                                                                     SignalingConfig config,
                                                                     kz::base::SecretString token) {
  if (auto valid = validate_signalling_config(config); !valid) {
    token.clear();
    return std::unexpected(valid.error());
  }
  auto [out_tx, out_rx] = make_queue<std::string>(kSignalingOutgoingCapacity);
  auto [ev_tx, ev_rx] = make_queue<SignalingEvent>(kSignalingEventCapacity);
  auto [sd_tx, sd_rx] = make_watch<bool>(false);
  SignalingHandle handle;
  handle.max_message_size_ = config.max_message_size;
  handle.outgoing_ = std::move(out_tx);
  handle.events_ = std::move(ev_rx);
  handle.shutdown_ = std::move(sd_tx);
  handle.task_ = TaskHandle::create();

  Strand strand = asio::make_strand(executor);
  auto task = std::make_shared<Task>(strand, std::move(config), std::move(token), std::move(out_rx),
                                     std::move(ev_tx), std::move(sd_rx), handle.task_);
  TaskHandle done = handle.task_;
  asio::co_spawn(
      strand, [](std::shared_ptr<Task> t) -> asio::awaitable<void> { co_await t->run(); }(task),
      [done](std::exception_ptr e) {
        log_task_exception(e);
        if (e && !done.finished()) done.mark_finished();
      });
  return handle;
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
    case SendStatus::Sent: return {};
    case SendStatus::Full: return std::unexpected(NetError::Transport{"fila de saída cheia"});
    case SendStatus::Closed: break;
  }
  return std::unexpected(NetError::Closed{kCloseNormal});
}

}  // namespace kz::net
