// One capture source for one monitor: prefers the duplication backend, falls
// back to the bit-block backend when that fails, and keeps trying to return
// on a doubling back-off (5 s, then 10, 20, 40, 60, 60, ... s). Each change
// of path is kept as a CaptureSwitch until the owner takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kz/capture/capture_error.hpp"
#include "kz/capture/frame.hpp"

namespace kz::capture {

struct CaptureSwitch {
  struct ToPrimary {
    friend bool operator==(const ToPrimary&, const ToPrimary&) = default;
  };
  struct ToFallback {
    CaptureErrorKind kind = CaptureErrorKind::Other;
    std::string reason;
    friend bool operator==(const ToFallback&, const ToFallback&) = default;
  };
  std::variant<ToPrimary, ToFallback> value;

  // The debug form the logs show: `ToPrimary`, or
  // `ToFallback { kind: AccessLost, reason: "..." }` with the reason escaped.
  std::string debug() const;
  friend bool operator==(const CaptureSwitch&, const CaptureSwitch&) = default;
};

using BackendFactory = std::function<std::expected<std::unique_ptr<CaptureBackend>, CaptureError>()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kFirstRetryBackoff{5};
inline constexpr std::chrono::seconds kMaxRetryBackoff{60};

class AutoCapturer {
 public:
  static std::expected<AutoCapturer, CaptureError> open(BackendFactory primary, BackendFactory fallback,
                                                        MonotonicClock clock);

  AutoCapturer(AutoCapturer&&) noexcept = default;
  AutoCapturer& operator=(AutoCapturer&&) noexcept = default;

  // A view of the active backend's frame, valid until the next call; none
  // when there is nothing new.
  [[nodiscard]] std::expected<std::optional<BgraFrame>, CaptureError> capture_next_frame(std::uint32_t timeout_ms);
  std::string_view active_backend_name() const { return active_->name(); }
  // Every switch since the last call, oldest first.
  std::vector<CaptureSwitch> take_pending_switches();

  bool on_primary() const noexcept { return on_primary_; }
  std::optional<std::chrono::steady_clock::time_point> retry_at() const noexcept { return retry_at_; }

 private:
  AutoCapturer() = default;
  std::expected<std::optional<BgraFrame>, CaptureError> fallback_result(std::expected<bool, CaptureError> r);

  std::vector<CaptureSwitch> pending_switches_;
  std::chrono::steady_clock::duration retry_backoff_ = kFirstRetryBackoff;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  BackendFactory primary_factory_;
  BackendFactory fallback_factory_;
  std::unique_ptr<CaptureBackend> active_;
  MonotonicClock clock_;
  bool on_primary_ = false;
};

// The capturer of the given monitor over the system's backends.
std::expected<AutoCapturer, CaptureError> open_auto_capturer(std::uint64_t monitor_index);

}  // namespace kz::capture
