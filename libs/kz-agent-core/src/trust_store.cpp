#include "kz/core/trust_store.hpp"

namespace kz::core {

TrustStore::TrustStore(kz::identity::PublicKey root_key, std::shared_ptr<kz::net::KeyListFetcher> fetcher,
                       std::shared_ptr<KeyListPersistence> persistence, TrustStoreSettings settings)
    : fetcher_(std::move(fetcher)),
      root_key_(root_key),
      persistence_(std::move(persistence)),
      settings_(settings) {}

bool TrustStore::install_key_list(std::span<const std::uint8_t> signed_list, const Clock& clock,
                                  SessionObserver& observer) {
  const std::uint64_t now = clock.unix_seconds();
  auto verified = kz::identity::verify_authz_key_list(signed_list, root_key_, now);
  if (!verified) {
    observer.on_event(SessionEvent::KeyListRejected{verified.error().display()});
    return false;
  }
  // issued_at never goes backwards; an equal one replaces the list.
  if (current_ && current_->issued_at > verified->issued_at) return false;
  current_ = std::move(*verified);
  installed_at_ = clock.instant_now();
  if (persistence_) persistence_->store(signed_list);
  observer.on_event(SessionEvent::KeyListUpdated{});
  return true;
}

void TrustStore::load_cached_key_list(const Clock& clock, SessionObserver& observer) {
  if (current_ || !persistence_) return;
  if (auto bytes = persistence_->load()) install_key_list(*bytes, clock, observer);
}

std::optional<kz::identity::AuthzKeyList> TrustStore::current_key_list(const Clock& clock) {
  if (!current_ || clock.unix_seconds() >= current_->not_after) return std::nullopt;
  return current_;
}

boost::asio::awaitable<bool> TrustStore::check_key_list_time(const Clock& clock, SessionObserver& observer,
                                                             bool force) {
  const Instant now = clock.instant_now();
  if (!force && last_fetch_attempt_ && now - *last_fetch_attempt_ < settings_.fetch_pacing) co_return false;
  last_fetch_attempt_ = now;
  if (!fetcher_) co_return false;
  auto fetched = co_await fetcher_->fetch();
  if (!fetched) {
    observer.on_event(SessionEvent::KeyListRejected{std::move(fetched.error())});
    co_return false;
  }
  co_return install_key_list(*fetched, clock, observer);
}

boost::asio::awaitable<void> TrustStore::ensure_key_list_fresh(const Clock& clock, SessionObserver& observer) {
  load_cached_key_list(clock, observer);
  if (current_ && installed_at_ && clock.unix_seconds() < current_->not_after &&
      clock.instant_now() - *installed_at_ < settings_.refresh_after)
    co_return;
  co_await check_key_list_time(clock, observer, false);
}

}  // namespace kz::core
