// What every session of a run gets: its settings (with the agent's own local
// policy), the agent's device identity and the shared interfaces to time, the
// front end, media, the transport and the stored epoch marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "kz/base/thread_owner.hpp"
#include "kz/core/clock.hpp"
#include "kz/core/session_events.hpp"
#include "kz/core/turn.hpp"
#include "kz/encode/media_backend.hpp"
#include "kz/identity/cose.hpp"
#include "kz/transport/handle.hpp"
#include "kz/transport/ice_server.hpp"

namespace kz::core {

struct LocalPolicy {
  // Absent: whatever an authorization offers may be granted.
  std::optional<std::vector<std::string>> allowed_permissions;
  std::uint64_t consent_timeout_secs = 60;  // read through consent_timeout (5..=600)
  std::uint64_t max_authorization_secs = 1800;
  std::uint64_t max_unattended_authorization_secs = 300;
  bool auto_accept_unattended = false;
};

inline constexpr std::uint64_t kConsentTimeoutMinSecs = 5;
inline constexpr std::uint64_t kConsentTimeoutMaxSecs = 600;
inline constexpr std::uint64_t kAuthorizationSecsCap = 1800;
inline constexpr std::uint64_t kUnattendedAuthorizationSecsCap = 300;

struct SessionSettings {
  std::string audience;  // the canonical API origin
  std::vector<boost::asio::ip::address> local_addresses;
  std::vector<kz::transport::IceServer> ice_servers;
  LocalPolicy policy;
  std::shared_ptr<TurnClient> turn_client;  // none: no TURN-credential request is ever made
  Duration turn_wait = std::chrono::seconds(3);
  Duration session_deadline = std::chrono::seconds(180);
  Duration negotiation_deadline = std::chrono::seconds(60);
  Duration renewal_lead_cap = std::chrono::seconds(120);
  Duration tick = std::chrono::milliseconds(250);
  bool force_relay = false;

  // Beyond the defaults of the settings record: the lifetimes the session
  // relies on elsewhere, kept here so tests can shorten them.
  Duration challenge_lifetime = std::chrono::seconds(120);
  Duration code_exchange_deadline_cap = std::chrono::seconds(90);
  Duration expiry_grace = std::chrono::seconds(60);  // end this long after renew_by
};

// The given audience and every default.
SessionSettings session_settings_default(std::string audience);

// 5..=600 whole seconds.
Duration consent_timeout(const LocalPolicy& policy);
// Seconds an authorization may be relied on.
std::uint64_t authorization_span_bound(const LocalPolicy& policy, bool unattended);
bool policy_allows(const LocalPolicy& policy, std::string_view permission);
// The allowed names among `requested`, ascending by bytes, without duplicates.
std::vector<std::string> filter_permissions(const LocalPolicy& policy, const std::vector<std::string>& requested);

struct EpochMarks {
  std::uint64_t device_epoch = 0;
  std::uint64_t tenant_epoch = 0;
  friend bool operator==(const EpochMarks&, const EpochMarks&) = default;
};

// Why the epoch marks could not be kept: the store's own text.
struct [[nodiscard]] EpochError {
  std::string text;
  EpochError(std::string t) : text(std::move(t)) {}  // NOLINT: a store's failure is its text
  const std::string& display() const noexcept { return text; }
};

// The highest epochs accepted so far; shared and thread-safe.
class EpochStore {
 public:
  virtual ~EpochStore() = default;
  virtual EpochMarks get() = 0;
  [[nodiscard]] virtual std::expected<void, EpochError> set(EpochMarks marks) = 0;
};

// Both marks 0 at the start; never fails.
class MemoryEpochStore final : public EpochStore {
 public:
  EpochMarks get() override;
  [[nodiscard]] std::expected<void, EpochError> set(EpochMarks marks) override;

 private:
  std::mutex mutex_;
  EpochMarks marks_;
};

// The agent's device identity (used by sessions without a code exchange).
struct DeviceIdentity {
  kz::identity::SigningKey key;
  std::array<std::uint8_t, 16> device_id{};
  std::array<std::uint8_t, 16> tenant_id{};
};

// Built once by the run and shared (read-only) by every session.
struct SessionEnv {
  SessionSettings settings;
  std::shared_ptr<const DeviceIdentity> device;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ConsentPrompt> consent_prompt;
  std::shared_ptr<kz::encode::MediaBackend> media;
  std::shared_ptr<SessionObserver> observer;
  std::shared_ptr<EpochStore> epoch_store;
  // How sessions start their transport (the WebRTC layer, or a double).
  std::shared_ptr<kz::transport::TransportStarter> transport;
  // The run's owner of plain threads: the frame pumps and the consent prompts
  // run on it, so the run's end stops and joins them.
  std::shared_ptr<kz::base::ThreadOwner> threads;
  // The run's blocking pool: calls that block (the frame source's start) go
  // there and are awaited.
  boost::asio::any_io_executor blocking;
};

}  // namespace kz::core
