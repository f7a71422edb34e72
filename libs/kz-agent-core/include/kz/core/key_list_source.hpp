// The run's authorization key list as a session uses it: the list in force,
// the freshness check at session start and a refresh when a token names a
// key the list lacks. One store per run, shared by every session.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kz/core/clock.hpp"
#include "kz/core/session_events.hpp"
#include "kz/identity/authz.hpp"

namespace kz::core {

class KeyListSource {
 public:
  virtual ~KeyListSource() = default;
  // The held list while unix_seconds is below its not_after.
  virtual std::optional<kz::identity::AuthzKeyList> current_key_list(const Clock& clock) = 0;
  // Fetches unless the held list is valid and recent; reports through the observer.
  virtual boost::asio::awaitable<void> ensure_key_list_fresh(const Clock& clock, SessionObserver& observer) = 0;
  // Fetches (unless one was attempted very recently and `forced` is false)
  // and installs; true when a new list was installed.
  virtual boost::asio::awaitable<bool> refresh_key_list(const Clock& clock, SessionObserver& observer,
                                                        bool forced) = 0;
};

}  // namespace kz::core
