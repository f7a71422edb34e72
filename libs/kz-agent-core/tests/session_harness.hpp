// Shared pieces of the session tests: a manual clock, recording observer,
// scripted consent prompt, signalling queues, a key-list store, signed
// tokens for both kinds, a scripted transport driver and media doubles.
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
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "kz/core/session.hpp"
#include "kz/identity/authz.hpp"
#include "kz/pake/access_code.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/message.hpp"
#include "session_log.hpp"
#include "session_steps.hpp"

namespace kz::core::test {

namespace asio = boost::asio;
namespace proto = kz::proto;
namespace identity = kz::identity;
using namespace std::chrono_literals;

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
  std::optional<std::vector<std::string>> ask(ConsentRequest request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    asked_.notify_all();
    released_.wait(lock, [&] { return !hold_; });
    return answer_;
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
  std::condition_variable asked_, released_;
  std::optional<std::vector<std::string>> answer_;
  bool hold_;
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

// What a sink received; outlives the sink, which the session owns.
struct SinkRecord {
  std::vector<kz::input::InputMsg> applied;
  int releases = 0;
  std::vector<std::vector<std::uint8_t>> clipboard, files;
};

class RecordingSink final : public kz::input::InputSink {
 public:
  std::shared_ptr<SinkRecord> rec = std::make_shared<SinkRecord>();
  void apply_input(const kz::input::InputMsg& m) override { rec->applied.push_back(m); }
  void release_all() override { ++rec->releases; }
  void clipboard_received(std::span<const std::uint8_t> d) override { rec->clipboard.emplace_back(d.begin(), d.end()); }
  void file_received(std::span<const std::uint8_t> d) override { rec->files.emplace_back(d.begin(), d.end()); }
};

// Hands out one access unit per call until told to stop; counts key-frame requests.
class FakeFrameSource final : public kz::encode::FrameSource {
 public:
  explicit FakeFrameSource(std::shared_ptr<std::atomic<int>> key_requests, std::shared_ptr<std::atomic<bool>> alive)
      : key_requests_(std::move(key_requests)), alive_(std::move(alive)) {
    alive_->store(true);
  }
  ~FakeFrameSource() override { alive_->store(false); }
  Next next_encoded_frame() override {
    std::this_thread::sleep_for(2ms);
    return kz::encode::EncodedFrame{{0, 0, 0, 1, 0x65, n_++}, std::uint64_t(n_) * 3000, true};
  }
  void request_key_frame() override { ++*key_requests_; }

 private:
  std::shared_ptr<std::atomic<int>> key_requests_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::uint8_t n_ = 0;
};

class FakeMedia final : public kz::encode::MediaBackend {
 public:
  std::optional<std::string> source_error;
  std::optional<std::string> sink_error;
  int sources_started = 0;
  std::shared_ptr<SinkRecord> sink;  // what the last sink opened received
  std::shared_ptr<std::atomic<int>> key_requests = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> source_alive = std::make_shared<std::atomic<bool>>(false);

  std::expected<std::unique_ptr<kz::encode::FrameSource>, std::string> start_frame_source() override {
    if (source_error) return std::unexpected(*source_error);
    ++sources_started;
    return std::make_unique<FakeFrameSource>(key_requests, source_alive);
  }
  std::expected<std::unique_ptr<kz::input::InputSink>, std::string> open_input_sink() override {
    if (sink_error) return std::unexpected(*sink_error);
    auto s = std::make_unique<RecordingSink>();
    sink = s->rec;
    return s;
  }
};

// A transport double: each started transport gets a driver coroutine that
// answers commands from a script and records them.
struct FakeTransportLog {
  std::mutex mutex;  // the driver writes on the runtime's thread
  std::size_t bound_count() {
    std::lock_guard lock(mutex);
    return bound.size();
  }
  std::size_t video_count() {
    std::lock_guard lock(mutex);
    return video.size();
  }
  std::vector<std::string> commands;  // command names in arrival order
  std::vector<std::string> candidates;
  std::vector<std::array<std::uint8_t, 32>> bound;
  std::vector<kz::transport::TransportConfig> configs;
  std::vector<std::vector<std::uint8_t>> video;
  int closes = 0;
  int starts = 0;
};

class FakeTransport final : public kz::transport::TransportStarter {
 public:
  std::shared_ptr<FakeTransportLog> log = std::make_shared<FakeTransportLog>();
  std::optional<kz::transport::TransportError> start_error;
  std::optional<kz::transport::TransportError> accept_error;
  std::optional<kz::transport::TransportError> bind_error;
  std::optional<std::array<std::uint8_t, 32>> announced = std::array<std::uint8_t, 32>{0xAB};
  std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=agent\r\n";
  kz::transport::DtlsFingerprint local{{0xCD, 0x01}};
  // The event sender of the last transport, so tests can push events.
  std::optional<kz::net::Sender<kz::transport::TransportEvent>> events;

  kz::transport::TransportResult<kz::transport::TransportHandle> start_transport(
      asio::any_io_executor ex, kz::transport::TransportConfig config) override {
    ++log->starts;
    log->configs.push_back(config);
    if (start_error) return std::unexpected(*start_error);
    auto [cmd_tx, cmd_rx] = kz::net::make_queue<kz::transport::TransportCommand>(kz::transport::kCommandQueueCapacity);
    auto [ev_tx, ev_rx] = kz::net::make_queue<kz::transport::TransportEvent>(4096);
    events = ev_tx;
    asio::co_spawn(ex, driver(std::move(cmd_rx), log, accept_error, bind_error, announced, answer), asio::detached);
    return kz::transport::TransportHandle(std::move(cmd_tx), std::move(ev_rx), config.limits, local);
  }

  void push(kz::transport::TransportEvent event) { events->try_send(std::move(event)); }

 private:
  static asio::awaitable<void> driver(kz::net::Receiver<kz::transport::TransportCommand> commands,
                                      std::shared_ptr<FakeTransportLog> log,
                                      std::optional<kz::transport::TransportError> accept_error,
                                      std::optional<kz::transport::TransportError> bind_error,
                                      std::optional<std::array<std::uint8_t, 32>> announced, std::string answer) {
    using C = kz::transport::TransportCommand;
    for (;;) {
      auto command = co_await commands.recv();
      if (!command) co_return;
      std::lock_guard lock(log->mutex);
      if (auto* accept = std::get_if<C::AcceptOffer>(&command->value)) {
        log->commands.push_back("AcceptOffer");
        if (accept_error) accept->reply.try_send(std::unexpected(*accept_error));
        else accept->reply.try_send(answer);
      } else if (auto* add = std::get_if<C::AddRemoteCandidate>(&command->value)) {
        log->commands.push_back("AddRemoteCandidate");
        log->candidates.push_back(add->candidate);
        add->reply.try_send({});
      } else if (auto* bind = std::get_if<C::BindRemoteFingerprint>(&command->value)) {
        log->commands.push_back("BindRemoteFingerprint");
        log->bound.push_back(bind->fingerprint);
        if (bind_error) bind->reply.try_send(std::unexpected(*bind_error));
        else bind->reply.try_send({});
      } else if (auto* fp = std::get_if<C::SdpFingerprint>(&command->value)) {
        log->commands.push_back("SdpFingerprint");
        fp->reply.try_send(announced);
      } else if (auto* video = std::get_if<C::WriteVideo>(&command->value)) {
        log->video.push_back(video->data);
        video->reply.try_send({});
      } else if (auto* close = std::get_if<C::Close>(&command->value)) {
        log->commands.push_back("Close");
        ++log->closes;
        close->reply.try_send({});
        co_return;
      } else {
        log->commands.push_back("Other");
      }
    }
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

// One session's world: environment, signalling queues and helpers.
struct World {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>(std::vector<std::string>{"mouse", "view"});
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<MemoryEpochStore> epochs = std::make_shared<MemoryEpochStore>();
  std::shared_ptr<FakeKeyLists> keys = std::make_shared<FakeKeyLists>();
  std::shared_ptr<DeviceIdentity> device = std::make_shared<DeviceIdentity>(
      DeviceIdentity{identity::SigningKey::generate(), Bytes16{0xD1}, Bytes16{0x7E}});
  std::shared_ptr<const identity::SigningKey> agent_key =
      std::make_shared<identity::SigningKey>(identity::SigningKey::generate());
  ControlPlane cp;
  SessionSettings settings = session_settings_default(std::string(kAudience));

  kz::net::Sender<std::string> out_tx;
  kz::net::Receiver<std::string> out_rx;
  kz::net::Sender<kz::net::SignalingEvent> ev_tx;
  kz::net::Receiver<kz::net::SignalingEvent> ev_rx;
  kz::net::Sender<EndCommand> cmd_tx;
  kz::net::Receiver<EndCommand> cmd_rx;
  std::shared_ptr<SessionTracker> tracker = std::make_shared<SessionTracker>(std::string(kPublicId));
  SessionSignaling sig;
  SessionId sid{0x51, 0x1D};

  World() {
    std::tie(out_tx, out_rx) = kz::net::make_queue<std::string>(64);
    std::tie(ev_tx, ev_rx) = kz::net::make_queue<kz::net::SignalingEvent>(256);
    std::tie(cmd_tx, cmd_rx) = kz::net::make_queue<EndCommand>(0);
    sig = SessionSignaling{SignalingPort{&out_tx, &ev_rx, kz::net::kSignalingMaxMessageSize}, &cmd_rx, tracker};
    keys->current = cp.list(clock->unix_seconds());
  }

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
      if (r.status != kz::net::RecvStatus::Item) break;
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
