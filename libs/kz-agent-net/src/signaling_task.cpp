// The signalling task: attempts, the open connection's loop, back-off and
// the stop rules, over the link operations of signaling_link.hpp.
//
// Everything of one task runs on one strand: the task coroutine, the attempt,
// the reader and the link operations. The reader keeps exactly one read
// outstanding while the connection is open and hands each message over
// before it reads the next, so a read is never cancelled mid-frame. Writes,
// pings and closes are started by the task one after the other, each waited
// for under a deadline, so no peer can hold the task in one of them.
#include "kz/net/signaling.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "kz/base/log.hpp"
#include "kz/net/signaling_rules.hpp"
#include "signaling_link.hpp"

namespace kz::net {
namespace {

namespace asio = boost::asio;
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
using detail::AttemptControl;
using detail::AttemptInputs;
using detail::ReadItem;
using detail::Socket;
using detail::SteadyClock;
using detail::Strand;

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
    ReadItem item = co_await detail::read_frame(socket);
    const bool last = item.kind != ReadItem::Kind::Frame;
    slot->item = std::move(item);
    task_waker->notify();
    if (last) co_return;
  }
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
          detail::drop(*socket);
          break;
        }
        bool session_end = false;
        SignalingError error = co_await connection_loop(socket, session_end);
        detail::drop(*socket);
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
      AttemptInputs in{config_.url, config_.tls, config_.max_message_size, config_.protocol_version,
                       config_.close_timeout};
      auto waker = waker_;
      auto token_copy = token_.clone();
      asio::co_spawn(
          strand_,
          [](Strand strand, std::shared_ptr<AttemptControl> c, AttemptInputs inputs, kz::base::SecretString token,
             std::shared_ptr<Waker> w) -> asio::awaitable<void> {
            auto r = co_await detail::connect_signalling(std::move(strand), c, std::move(inputs), std::move(token));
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
          if (ctl->socket) detail::drop(*ctl->socket);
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

  // A link operation started on the strand; `done` once it has completed.
  template <typename T>
  struct Op {
    bool done = false;
    T value{};
  };

  std::shared_ptr<Op<std::optional<NetError>>> start_write(const std::shared_ptr<Socket>& socket,
                                                           std::shared_ptr<const std::string> text) {
    auto op = std::make_shared<Op<std::optional<NetError>>>();
    asio::co_spawn(
        strand_,
        [](std::shared_ptr<Socket> s, std::shared_ptr<const std::string> t, std::shared_ptr<Op<std::optional<NetError>>> o,
           std::shared_ptr<Waker> w) -> asio::awaitable<void> {
          // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
          if (t) {
            o->value = co_await detail::write_text(s, t);
          } else {
            o->value = co_await detail::write_ping(s);
          }
          o->done = true;
          w->notify();
        }(socket, std::move(text), op, waker_),
        log_task_exception);
    return op;
  }

  // Writes a text frame (or, without text, a ping) and waits for it at most
  // one heartbeat interval, and never less than a close may take: a peer that
  // stops reading cannot hold the task.
  // A stop request cancels the write by closing the socket, after a short
  // grace (close_timeout) in which a write that merely runs finishes and the
  // link is closed normally. none: written.
  asio::awaitable<std::optional<SignalingError>> write_bounded(const std::shared_ptr<Socket>& socket,
                                                              std::shared_ptr<const std::string> text) {
    auto op = start_write(socket, std::move(text));
    const auto deadline = SteadyClock::now() + std::max(config_.heartbeat_interval, config_.close_timeout);
    for (;;) {
      if (op->done) {
        if (op->value) co_return SignalingError::Transport{op->value->display()};
        co_return std::nullopt;
      }
      if (stop_requested()) {
        const auto grace = SteadyClock::now() + config_.close_timeout;
        while (!op->done && SteadyClock::now() < grace) co_await waker_->wait_until(grace);
        if (!op->done || op->value) {
          detail::drop(*socket);
          co_return SignalingError::Shutdown{};
        }
        co_return co_await flush_then_end(socket);
      }
      if (SteadyClock::now() >= deadline) {
        detail::drop(*socket);
        co_return SignalingError::Transport{detail::write_timed_out().display()};
      }
      co_await waker_->wait_until(deadline);
    }
  }

  // What was queued before the stop still goes out (a session's last
  // session_end, say), all of it within the close time-out; then the closing
  // handshake.
  asio::awaitable<SignalingError> flush_then_end(const std::shared_ptr<Socket>& socket) {
    const auto grace = SteadyClock::now() + config_.close_timeout;
    for (;;) {
      auto r = outgoing_.try_recv();
      if (r.status != RecvStatus::Item || !r.item) break;
      if (r.item->size() > config_.max_message_size) continue;
      auto op = start_write(socket, std::make_shared<const std::string>(std::move(*r.item)));
      while (!op->done && SteadyClock::now() < grace) co_await waker_->wait_until(grace);
      if (!op->done || op->value) {
        detail::drop(*socket);
        co_return SignalingError::Shutdown{};
      }
    }
    co_return co_await end_with(socket, false);
  }

  // Writes a close frame with `code` and finishes the closing handshake (the
  // peer's close, the end of its stream), waiting at most close_timeout; the
  // caller then drops the socket.
  asio::awaitable<void> close_with(const std::shared_ptr<Socket>& socket, std::uint16_t code) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        strand_,
        [](std::shared_ptr<Socket> s, std::uint16_t c, std::shared_ptr<bool> d,
           std::shared_ptr<Waker> w) -> asio::awaitable<void> {
          co_await detail::close_link(s, c);
          *d = true;
          w->notify();
        }(socket, code, done, waker_),
        log_task_exception);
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

    // The four sources, served fairly; only the source that takes an item
    // acts on it.
    struct StopAsked {};
    struct OutgoingTaken { std::optional<std::string> text; };  // none: the queue closed
    struct TickTaken { SteadyClock::time_point now; };
    struct ReadTaken { ReadItem item; };
    using Taken = std::variant<StopAsked, OutgoingTaken, TickTaken, ReadTaken>;
    const std::array<kz::base::FairTake<Taken>, 4> takes = {
        [&]() -> std::optional<Taken> {
          if (!stop_requested()) return std::nullopt;
          return StopAsked{};
        },
        [&]() -> std::optional<Taken> {
          auto r = outgoing_.try_recv();
          if (r.status == RecvStatus::Empty) return std::nullopt;
          return OutgoingTaken{std::move(r.item)};
        },
        [&]() -> std::optional<Taken> {
          const auto now = SteadyClock::now();
          heartbeat.frame_received(std::max(heartbeat.last_frame(), detail::last_frame(*socket)));
          if (!heartbeat.tick_due(now)) return std::nullopt;
          return TickTaken{now};
        },
        [&]() -> std::optional<Taken> {
          if (!slot->item) return std::nullopt;
          ReadItem item = std::move(*slot->item);
          slot->item.reset();
          return ReadTaken{std::move(item)};
        },
    };
    for (;;) {
      Taken taken = co_await kz::base::wait_fair<Taken>(*waker_, takes, heartbeat.next_tick());
      if (std::holds_alternative<StopAsked>(taken)) co_return co_await flush_then_end(socket);
      if (auto* out = std::get_if<OutgoingTaken>(&taken)) {
        if (!out->text) co_return co_await end_with(socket, false);
        if (out->text->size() > config_.max_message_size) continue;
        auto text = std::make_shared<const std::string>(std::move(*out->text));
        if (auto failed = co_await write_bounded(socket, std::move(text))) co_return std::move(*failed);
        continue;
      }
      if (auto* tick = std::get_if<TickTaken>(&taken)) {
        if (heartbeat.take_tick(tick->now) == HeartbeatSchedule::Tick::IdleClose)
          co_return co_await end_with(socket, true);
        if (auto failed = co_await write_bounded(socket, nullptr)) co_return std::move(*failed);
        continue;
      }
      ReadItem item = std::move(std::get<ReadTaken>(taken).item);
      if (item.kind == ReadItem::Kind::Closed) co_return SignalingError::Closed{item.close_code};
      if (item.kind == ReadItem::Kind::Failed) {
        ConnectionEnd failed = judge_read_failure(item.failure);
        co_return co_await end_with(socket, failed);
      }
      auto verdict = judge_open_frame(item.frame, item.payload, config_.max_message_size);
      if (auto* end = std::get_if<ConnectionEnd>(&verdict)) co_return co_await end_with(socket, *end);
      auto& deliver_msg = std::get<DeliverMessage>(verdict);
      if (deliver_msg.session_end) session_end = true;
      log_->debug("F5 recebido type={}", kz::proto::message_tag(deliver_msg.message));
      SignalingEvent received = SignalingEvent::Received{std::move(deliver_msg.message)};
      if (co_await deliver(received) != Delivery::Delivered) co_return co_await end_with(socket, false);
      slot->may_read = true;
      slot->waker->notify();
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

}  // namespace kz::net
