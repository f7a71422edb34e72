// The holder of the verified authorization key list: the trusted root key,
// the list in force, the fetcher that brings new ones and the pacing of those
// fetches. Built once per engagement by the run and lent to each session;
// used by one task at a time, so it has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kz/core/clock.hpp"
#include "kz/core/key_list_source.hpp"
#include "kz/core/session_events.hpp"
#include "kz/identity/authz.hpp"
#include "kz/net/key_list_client.hpp"

namespace kz::core {

// Keeps the bytes of an accepted list across engagements. No implementation
// in this program; load() must give back exactly what store() received.
class KeyListPersistence {
 public:
  virtual ~KeyListPersistence() = default;
  virtual std::optional<std::vector<std::uint8_t>> load() = 0;
  virtual void store(std::span<const std::uint8_t> signed_list) = 0;
};

struct TrustStoreSettings {
  // A new fetch waits this long after the last attempt unless forced.
  Duration fetch_pacing = std::chrono::seconds(30);
  // A valid list older than this (monotonic) is refreshed before a session.
  Duration refresh_after = std::chrono::seconds(86'400);
};

class TrustStore final : public KeyListSource {
 public:
  TrustStore(kz::identity::PublicKey root_key, std::shared_ptr<kz::net::KeyListFetcher> fetcher,
             std::shared_ptr<KeyListPersistence> persistence = nullptr, TrustStoreSettings settings = {});

  // Verifies the signed list against the root key and now. A refused list
  // sends KeyListRejected (the verifier's text) and keeps the current one; a
  // list issued before the current one is dropped silently; otherwise it
  // becomes current, is stored, and KeyListUpdated is sent.
  bool install_key_list(std::span<const std::uint8_t> signed_list, const Clock& clock, SessionObserver& observer);
  // Installs what the persistence holds, when no list is installed yet.
  void load_cached_key_list(const Clock& clock, SessionObserver& observer);
  // The list while unix_seconds is strictly below its not_after.
  std::optional<kz::identity::AuthzKeyList> current_key_list(const Clock& clock) override;

  // Unless forced, nothing when the last attempt was under fetch_pacing ago;
  // otherwise fetches and installs (a failed fetch sends KeyListRejected with
  // the failure text). True when a list was installed.
  boost::asio::awaitable<bool> check_key_list_time(const Clock& clock, SessionObserver& observer, bool force);
  // Cached list first; then nothing more while a list is installed, valid and
  // younger than refresh_after; else check_key_list_time without forcing.
  boost::asio::awaitable<void> ensure_key_list_fresh(const Clock& clock, SessionObserver& observer) override;
  boost::asio::awaitable<bool> refresh_key_list(const Clock& clock, SessionObserver& observer, bool forced) override {
    return check_key_list_time(clock, observer, forced);
  }

  const std::optional<kz::identity::AuthzKeyList>& installed() const noexcept { return current_; }
  std::optional<Instant> installed_at() const noexcept { return installed_at_; }
  std::optional<Instant> last_fetch_attempt() const noexcept { return last_fetch_attempt_; }

 private:
  std::optional<kz::identity::AuthzKeyList> current_;
  std::optional<Instant> installed_at_;
  std::optional<Instant> last_fetch_attempt_;
  std::shared_ptr<kz::net::KeyListFetcher> fetcher_;
  kz::identity::PublicKey root_key_;
  std::shared_ptr<KeyListPersistence> persistence_;
  TrustStoreSettings settings_;
};

// The free forms the run and the session call.
inline bool install_key_list(TrustStore& store, std::span<const std::uint8_t> bytes, const Clock& clock,
                             SessionObserver& observer) {
  return store.install_key_list(bytes, clock, observer);
}
inline std::optional<kz::identity::AuthzKeyList> current_key_list(TrustStore& store, const Clock& clock) {
  return store.current_key_list(clock);
}
inline void load_cached_key_list(TrustStore& store, const Clock& clock, SessionObserver& observer) {
  store.load_cached_key_list(clock, observer);
}
inline boost::asio::awaitable<bool> check_key_list_time(TrustStore& store, const Clock& clock,
                                                        SessionObserver& observer, bool force) {
  return store.check_key_list_time(clock, observer, force);
}
inline boost::asio::awaitable<void> ensure_key_list_fresh(TrustStore& store, const Clock& clock,
                                                          SessionObserver& observer) {
  return store.ensure_key_list_fresh(clock, observer);
}

}  // namespace kz::core
