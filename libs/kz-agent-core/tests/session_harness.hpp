// Shared pieces of the session tests: a manual clock, recording observer,
// scripted consent prompt, signalling queues, a key-list store, signed
// tokens for both kinds; the transport and media doubles come from kz-session-doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "session_state.hpp"
#include "kz/identity/authz.hpp"
#include "kz/pake/access_code.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/message.hpp"
#include "kz/tools/media_double.hpp"
#include "kz/tools/transport_double.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core::test {

namespace asio = boost::asio;
namespace proto = kz::proto;
namespace identity = kz::identity;
using namespace std::chrono_literals;

using kz::tools::FrameSourceDouble;
using kz::tools::InputRecord;
using kz::tools::InputSinkDouble;
using kz::tools::MediaDouble;
using kz::tools::TransportDouble;

inline constexpr std::string_view kAudience = "https://api.kovra.test";
inline constexpr std::string_view kPublicId = "123456789";

// Runs one awaitable to its end on `io` (other work may stay queued).
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto future = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("awaitable did not finish");
    io.run_one_for(10ms);
  }
  return future.get();
}

// Runs `ready` each time `source` (anything with subscribe(waker): a queue,
// a consent step) signals a change, until it gives a value or `limit` passes.
template <typename Source, typename Ready>
auto await_ready(asio::io_context& io, const Source& source, Ready ready, std::chrono::milliseconds limit)
    -> decltype(ready()) {
  auto wait = [&]() -> asio::awaitable<decltype(ready())> {
    auto waker = std::make_shared<kz::base::Waker>(co_await asio::this_coro::executor);
    auto subscription = source.subscribe(waker);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto value = ready()) co_return value;
      if (std::chrono::steady_clock::now() >= end) co_return decltype(ready()){};
      co_await waker->wait_until(end);
    }
  };
  return run(io, wait());
}

// The next unit a queue receives within `limit`.
template <typename T>
std::optional<T> recv_within(asio::io_context& io, kz::base::Receiver<T>& rx, std::chrono::milliseconds limit) {
  return await_ready(
      io, rx,
      [&]() -> std::optional<T> {
        auto r = rx.try_recv();
        if (r.status == kz::base::RecvStatus::Item) return std::move(r.item);
        return std::nullopt;
      },
      limit);
}

class RecordingObserver final : public SessionObserver {
 public:
  void on_event(SessionEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<SessionEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.name());
    return out;
  }
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events())
      if (auto* p = e.get<T>()) out.push_back(*p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SessionEvent> events_;
};

// Answers with a fixed reply, optionally only once released.
class ScriptedPrompt final : public ConsentPrompt {
 public:
  explicit ScriptedPrompt(std::optional<std::vector<std::string>> answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {}
  std::optional<std::vector<std::string>> ask(ConsentRequest request) override { return ask(std::move(request), {}); }
  // A held prompt gives up when its stop token is requested, as a box
  // closed from outside does.
  std::optional<std::vector<std::string>> ask(ConsentRequest request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    asked_.notify_all();
    if (!released_.wait(lock, stop, [&] { return !hold_; })) {
      ++abandoned_;
      return std::nullopt;
    }
    return answer_;
  }
  int abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    released_.notify_all();
  }
  bool wait_asked(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, limit, [&] { return !requests_.empty(); });
  }
  std::vector<ConsentRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  std::condition_variable_any released_;
  std::optional<std::vector<std::string>> answer_;
  bool hold_;
  int abandoned_ = 0;
  std::vector<ConsentRequest> requests_;
};

// The list in force and, optionally, the one a refresh installs.
class FakeKeyLists final : public KeyListSource {
 public:
  std::optional<identity::AuthzKeyList> current;
  std::optional<identity::AuthzKeyList> on_refresh;
  int refreshes = 0;
  int freshness_checks = 0;

  std::optional<identity::AuthzKeyList> current_key_list(const Clock&) override { return current; }
  asio::awaitable<void> ensure_key_list_fresh(const Clock&, SessionObserver&) override {
    ++freshness_checks;
    co_return;
  }
  asio::awaitable<bool> refresh_key_list(const Clock&, SessionObserver&, bool) override {
    ++refreshes;
    if (!on_refresh) co_return false;
    current = std::exchange(on_refresh, std::nullopt);
    co_return true;
  }
};

// The control plane's keys and token writers.
struct ControlPlane {
  identity::SigningKey key = identity::SigningKey::generate();
  identity::SigningKey operator_key = identity::SigningKey::generate();
  Bytes16 operator_id{0x0A};
  Bytes16 tenant_id{0x7E};
  identity::OperatorDisplay display{"Ana Souza", "ana@example.com", "Suporte Ltda"};

  identity::AuthzKeyList list(std::uint64_t now) const {
    identity::AuthzKeyList l;
    l.issued_at = now - 10;
    l.not_after = now + 86'400;
    l.entries.push_back(identity::new_key_entry(key.public_key(), identity::KeyState::Active, now + 86'400));
    return l;
  }

  identity::SessionAuthz stavel_authz(const SessionId& session_id, const Bytes16& nonce, std::uint64_t now,
                                      const identity::PublicKey& device_pk, const Bytes16& device_id) const {
    identity::SessionAuthz a;
    a.authz_id = new_nonce16();
    a.session_id = session_id;
    a.scope = identity::Scope::Stavel;
    a.access_type = identity::AccessType::Supervised;
    a.iat = now;
    a.exp = now + 120;
    a.nonce_agent = nonce;
    a.operator_info = {operator_id, operator_key.public_key(), display};
    a.tenant_id = tenant_id;
    a.device = identity::StavelDevice{device_id, identity::key_fingerprint(device_pk), 0};
    a.permissions_max = {"keyboard", "mouse", "view"};
    a.offered_methods = {"pake"};
    a.min_auth_method = "pake";
    a.proto_ver_min = 1;
    a.reservation = {Bytes16{0x55}, now + 600};
    a.renew_by = now + 600;
    return a;
  }

  identity::SessionAuthz nimbrel_authz(const SessionId& session_id, const Bytes16& nonce, std::uint64_t now,
                                       const identity::PublicKey& agent_pk, const Bytes32& pake_result_ref) const {
    auto a = stavel_authz(session_id, nonce, now, agent_pk, {});
    a.scope = identity::Scope::Nimbrel;
    a.access_type = identity::AccessType::Nimbrel;
    a.device = identity::NimbrelDevice{std::string(kPublicId), agent_pk};
    a.pake_result_ref = pake_result_ref;
    return a;
  }

  identity::PakeAuthz pake_authz(const SessionId& session_id, const Bytes16& nonce, std::uint64_t now,
                                 const identity::PublicKey& agent_pk) const {
    identity::PakeAuthz a;
    a.public_id = std::string(kPublicId);
    a.authz_id = new_nonce16();
    a.session_id = session_id;
    a.iat = now;
    a.exp = now + 90;
    a.nonce_agent = nonce;
    a.operator_id = operator_id;
    a.operator_pk = operator_key.public_key();
    a.responsible_tenant_id = tenant_id;
    a.agent_pk = agent_pk;
    return a;
  }

  proto::Authorization sign(const SessionId& sid, const identity::SessionAuthz& a) const {
    auto bytes = identity::sign_session_authz(a, key, kAudience);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
    return proto::Authorization{sid, bytes ? *bytes : identity::Bytes{1}};
  }
  proto::Authorization sign(const SessionId& sid, const identity::PakeAuthz& a) const {
    auto bytes = identity::sign_pake_authz(a, key, kAudience);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
    return proto::Authorization{sid, bytes ? *bytes : identity::Bytes{1}};
  }
};

// Captures the session's log lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    auto& log = session_log();
    previous_ = log->level();
    log->set_level(spdlog::level::debug);
    sink_->set_pattern("%v");
    log->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = session_log()->sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    session_log()->set_level(previous_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

// A TURN-credential client that records each fetch it is asked to start and
// hands out fetches the test finishes or watches being aborted.
class RecordedTurnFetch final : public TurnFetch {
 public:
  kz::base::TaskHandle handle = kz::base::TaskHandle::create();
  std::optional<TurnFetchResult> result;
  std::shared_ptr<bool> aborted = std::make_shared<bool>(false);  // outlives the fetch
  const kz::base::TaskHandle& task() const override { return handle; }
  std::optional<TurnFetchResult> take_result() override { return std::exchange(result, std::nullopt); }
  void abort() override { *aborted = true; }
};

class RecordingTurnClient final : public TurnClient {
 public:
  struct Call {
    std::array<std::uint8_t, 16> session_id;
    std::vector<std::uint8_t> bearer;
    RecordedTurnFetch* fetch;
  };
  std::vector<Call> calls;
  std::unique_ptr<TurnFetch> spawn_fetch(asio::any_io_executor, const std::array<std::uint8_t, 16>& session_id,
                                         std::span<const std::uint8_t> bearer) override {
    auto fetch = std::make_unique<RecordedTurnFetch>();
    calls.push_back({session_id, {bearer.begin(), bearer.end()}, fetch.get()});
    return fetch;
  }
};

// One session's world: environment, signalling queues and helpers.
struct World {
  // Joined last: sessions made here may still have pumps and prompts running.
  std::shared_ptr<kz::base::ThreadOwner> threads = std::make_shared<kz::base::ThreadOwner>();
  mutable asio::thread_pool blocking{1};
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>(std::vector<std::string>{"mouse", "view"});
  std::shared_ptr<MediaDouble> media = std::make_shared<MediaDouble>();
  std::shared_ptr<TransportDouble> transport = std::make_shared<TransportDouble>();
  std::shared_ptr<MemoryEpochStore> epochs = std::make_shared<MemoryEpochStore>();
  std::shared_ptr<FakeKeyLists> keys = std::make_shared<FakeKeyLists>();
  std::shared_ptr<DeviceIdentity> device = std::make_shared<DeviceIdentity>(
      DeviceIdentity{identity::SigningKey::generate(), Bytes16{0xD1}, Bytes16{0x7E}});
  std::shared_ptr<const identity::SigningKey> agent_key =
      std::make_shared<identity::SigningKey>(identity::SigningKey::generate());
  ControlPlane cp;
  SessionSettings settings = session_settings_default(std::string(kAudience));

  kz::base::Sender<std::string> out_tx;
  kz::base::Receiver<std::string> out_rx;
  kz::base::Sender<kz::net::SignalingEvent> ev_tx;
  kz::base::Receiver<kz::net::SignalingEvent> ev_rx;
  kz::base::Sender<EndCommand> cmd_tx;
  kz::base::Receiver<EndCommand> cmd_rx;
  std::shared_ptr<SessionTracker> tracker = std::make_shared<SessionTracker>(std::string(kPublicId));
  SessionSignaling sig;
  SessionId sid{0x51, 0x1D};

  World() {
    std::tie(out_tx, out_rx) = kz::base::make_queue<std::string>(64);
    std::tie(ev_tx, ev_rx) = kz::base::make_queue<kz::net::SignalingEvent>(256);
    std::tie(cmd_tx, cmd_rx) = kz::base::make_queue<EndCommand>(0);
    sig = SessionSignaling{SignalingPort{&out_tx, &ev_rx, kz::net::kSignalingMaxMessageSize}, &cmd_rx, tracker};
    keys->current = cp.list(clock->unix_seconds());
  }
  // A job still on the blocking pool completes into `io`: the pool ends first.
  ~World() { blocking.join(); }

  std::shared_ptr<const SessionEnv> env() const {
    auto e = std::make_shared<SessionEnv>();
    e->settings = settings;
    e->device = device;
    e->clock = clock;
    e->consent_prompt = prompt;
    e->media = media;
    e->observer = observer;
    e->epoch_store = epochs;
    e->transport = transport;
    e->threads = threads;
    e->blocking = blocking.get_executor();
    return e;
  }

  std::shared_ptr<SharedAgentCode> code = [] {
    auto c = kz::pake::generate_access_code(kz::pake::system_random(),
                                            std::make_shared<kz::pake::MemoryAttemptStore>());
    return std::make_shared<SharedAgentCode>(std::move(*c));
  }();

  CodeExchangeContext code_context() const { return {std::string(kPublicId), agent_key, code}; }

  SessionState stavel() { return new_session_state(env(), keys, sid, std::nullopt); }
  SessionState nimbrel() { return new_session_state(env(), keys, sid, code_context()); }

  // Everything the session sent so far, decoded.
  std::vector<proto::Message> sent() {
    std::vector<proto::Message> out;
    for (;;) {
      auto r = out_rx.try_recv();
      if (r.status != kz::base::RecvStatus::Item) break;
      auto m = proto::decode_message(*r.item, kz::net::kSignalingMaxMessageSize);
      EXPECT_TRUE(m.has_value()) << *r.item;
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  std::vector<std::string> sent_tags() {
    std::vector<std::string> out;
    for (const auto& m : sent()) out.emplace_back(proto::message_tag(m));
    return out;
  }

  StepResult step(SessionState& state, proto::Message m) { return run(io, handle_signal_message(state, sig, std::move(m))); }
  StepResult tick(SessionState& state) { return run(io, timer_step(state, sig)); }
  void challenge(SessionState& state) { run(io, send_authorization_challenge(state, sig)); }
};

}  // namespace kz::core::test
