#include "kz/core/session_env.hpp"

#include <algorithm>

namespace kz::core {

SessionSettings session_settings_default(std::string audience) {
  SessionSettings settings;
  settings.audience = std::move(audience);
  return settings;
}

Duration consent_timeout(const LocalPolicy& policy) {
  return std::chrono::seconds(std::clamp(policy.consent_timeout_secs, kConsentTimeoutMinSecs, kConsentTimeoutMaxSecs));
}

std::uint64_t authorization_span_bound(const LocalPolicy& policy, bool unattended) {
  return unattended ? std::min(policy.max_unattended_authorization_secs, kUnattendedAuthorizationSecsCap)
                    : std::min(policy.max_authorization_secs, kAuthorizationSecsCap);
}

bool policy_allows(const LocalPolicy& policy, std::string_view permission) {
  if (!policy.allowed_permissions) return true;
  return std::ranges::find(*policy.allowed_permissions, permission) != policy.allowed_permissions->end();
}

std::vector<std::string> filter_permissions(const LocalPolicy& policy, const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& name : requested)
    if (policy_allows(policy, name)) out.push_back(name);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

EpochMarks MemoryEpochStore::get() {
  std::lock_guard lock(mutex_);
  return marks_;
}

std::expected<void, EpochError> MemoryEpochStore::set(EpochMarks marks) {
  std::lock_guard lock(mutex_);
  marks_ = marks;
  return {};
}

}  // namespace kz::core
