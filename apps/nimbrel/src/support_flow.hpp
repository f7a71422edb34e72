// One support engagement after the settings: support ID, access code and
// offer, the signalling connection, and the waiting loop that hands each
// session request over to a session and decides, after every session, whether
// the engagement ends and how.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_error.hpp"
#include "outcome.hpp"
#include "front_end.hpp"
#include "kz/core/clock.hpp"
#include "kz/core/session.hpp"
#include "kz/core/session_events.hpp"
#include "kz/core/session_signaling.hpp"
#include "kz/encode/media_backend.hpp"
#include "kz/net/backoff.hpp"
#include "kz/net/signaling.hpp"
#include "kz/net/tls_options.hpp"
#include "kz/transport/handle.hpp"
#include "settings.hpp"
#include "support_id.hpp"

namespace kovra_wz {

// Runs one session to its end (the real one is kz::core::session_task).
using SessionRunner = std::function<boost::asio::awaitable<kz::core::SessionOutcome>(kz::core::SessionStart,
                                                                                     kz::core::SessionSignaling)>;

// The flow's durations and seams; the defaults are the engagement's own.
struct FlowSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(20);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds stable_after = std::chrono::seconds(30);
  kz::net::BackoffConfig backoff;
  bool reconnect = true;
  // Longest validity of a code, whatever the service grants.
  std::chrono::seconds max_validity = std::chrono::seconds(600);
  // Between invalidating the code and shutting the connection down.
  std::chrono::milliseconds end_pause{200};
  std::chrono::milliseconds key_list_timeout = std::chrono::seconds(15);
  // Added to the consent time-out for the front end's own prompt.
  std::chrono::seconds consent_prompt_extra = std::chrono::seconds(5);
  // None: the system clock.
  std::shared_ptr<kz::core::Clock> clock;
  // None: the real WebRTC transport.
  std::shared_ptr<kz::transport::TransportStarter> transport;
  // None: the run's own backend for the configured video.
  std::shared_ptr<kz::encode::MediaBackend> media;
  // Empty: kz::core::session_task.
  SessionRunner run_session;
  // Applied to the session settings after they are built (tests shorten them).
  std::function<void(kz::core::SessionSettings&)> adjust_session;
};

// What the support flow gets from the run.
struct FlowContext {
  const Config& config;
  kz::net::TlsOptions tls;
  std::shared_ptr<FrontEnd> front_end;
  CommandSender sender;
  std::shared_ptr<CommandChannel> commands;
  boost::asio::thread_pool& blocking;
  const SupportIdSettings& support_id;
  const FlowSettings& flow;
  // The run's owner of plain threads, which it joins at its end.
  std::shared_ptr<kz::base::ThreadOwner> threads;
  // The run's own set-up that the support-ID request does not need: called
  // once the request is on its way (or has failed to start), before the flow
  // waits for it.
  std::function<void()> while_requesting;
};

// Whole seconds the code stays valid (0 to max, from expires_at and now) and
// the minutes shown for them, rounded up.
struct CodeValidity {
  std::uint64_t seconds = 0;
  std::uint64_t minutes = 0;
  friend bool operator==(const CodeValidity&, const CodeValidity&) = default;
};
CodeValidity code_validity(std::int64_t expires_at, std::uint64_t now,
                           std::chrono::seconds max_validity = std::chrono::seconds(600)) noexcept;

// The two end commands as the session's end-command queue carries them.
inline constexpr kz::core::EndCommand kEndClose = static_cast<kz::core::EndCommand>(RunCommand::Close);
inline constexpr kz::core::EndCommand kEndExpireCode = static_cast<kz::core::EndCommand>(RunCommand::ExpireCode);

// Passes session events on to the front end's observer and remembers whether
// the current session's code exchange failed; holds the exchange flags the
// decision after a session reads.
class FlowObserver final : public kz::core::SessionObserver {
 public:
  FlowObserver(std::shared_ptr<kz::core::SessionObserver> inner, std::shared_ptr<ExchangeFlags> flags)
      : inner_(std::move(inner)), flags_(std::move(flags)) {}
  void on_event(kz::core::SessionEvent event) override;
  // True when a code exchange failed since the last call.
  bool take_code_failed() noexcept { return code_failed_.exchange(false); }
  const std::shared_ptr<ExchangeFlags>& flags() const noexcept { return flags_; }

 private:
  std::shared_ptr<kz::core::SessionObserver> inner_;
  std::shared_ptr<ExchangeFlags> flags_;
  std::atomic<bool> code_failed_{false};
};

// What the waiting loop works with; built by support_flow, or by tests from
// plain queues.
struct Engagement {
  std::string public_id;
  kz::core::SessionSignaling signaling;  // the tracker also holds the recorded end command
  std::shared_ptr<kz::core::SharedAgentCode> code;
  std::shared_ptr<FlowObserver> observer;
  std::shared_ptr<const kz::core::SessionEnv> env;
  std::shared_ptr<kz::core::KeyListSource> key_list;
  std::shared_ptr<const kz::identity::SigningKey> agent_key;
  std::shared_ptr<FrontEnd> front_end;
  SessionRunner run_session;  // empty: kz::core::session_task
};

// The passes of the waiting loop until the engagement ends; never fails.
boost::asio::awaitable<RunOutcome> waiting_loop(Engagement& engagement);

// Sleeps `after`, then sends ExpireCode when the code is still usable; once.
void start_code_expiry_timer(boost::asio::any_io_executor executor, std::chrono::nanoseconds after,
                             std::shared_ptr<kz::core::SharedAgentCode> code, CommandSender sender);
// Sends Close on the first SIGINT; ends silently when it cannot register.
void start_interrupt_watcher(boost::asio::any_io_executor executor, CommandSender sender);
// Moves the run's end commands into the session's queue until either side is gone.
void start_command_forwarder(boost::asio::any_io_executor executor, std::shared_ptr<CommandChannel> commands,
                             kz::base::Sender<kz::core::EndCommand> into);

// The Ed25519 signing key of the agent key pair.
std::shared_ptr<const kz::identity::SigningKey> signing_key_of(const AgentKeyPair& keys);

// The whole engagement: preparation, the waiting loop, and the end
// (invalidated code, a short pause, the connection shut down).
boost::asio::awaitable<std::expected<RunOutcome, AppError>> support_flow(FlowContext& ctx);

}  // namespace kovra_wz
