#include "kz/capture/auto_capturer.hpp"

#include <algorithm>
#include <utility>

namespace kz::capture {

namespace {

// The debug layout of a text: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string CaptureSwitch::debug() const {
  if (std::holds_alternative<ToPrimary>(value)) return "ToPrimary";
  const auto& f = std::get<ToFallback>(value);
  return fmt::format("ToFallback {{ kind: {}, reason: {} }}", kind_name(f.kind), debug_quoted(f.reason));
}

std::expected<AutoCapturer, CaptureError> AutoCapturer::open(BackendFactory primary, BackendFactory fallback,
                                                             MonotonicClock clock) {
  AutoCapturer c;
  c.primary_factory_ = std::move(primary);
  c.fallback_factory_ = std::move(fallback);
  c.clock_ = std::move(clock);
  auto first = c.primary_factory_();
  if (first) {
    c.active_ = std::move(*first);
    c.on_primary_ = true;
    return c;
  }
  auto second = c.fallback_factory_();
  if (!second) {
    return std::unexpected(CaptureError::windows(fmt::format("captura indisponível: principal: {}; recuo: {}",
                                                             first.error().display(), second.error().display())));
  }
  c.active_ = std::move(*second);
  c.on_primary_ = false;
  c.pending_switches_.push_back(
      CaptureSwitch{CaptureSwitch::ToFallback{first.error().kind(), first.error().display()}});
  c.retry_backoff_ = kFirstRetryBackoff;
  c.retry_at_ = c.clock_() + kFirstRetryBackoff;
  return c;
}

std::expected<std::optional<BgraFrame>, CaptureError> AutoCapturer::fallback_result(
    std::expected<bool, CaptureError> r) {
  if (r) return *r ? active_->frame() : std::nullopt;
  switch (r.error().kind()) {
    case CaptureErrorKind::AccessLost:
    case CaptureErrorKind::NotCurrentlyAvailable:
    case CaptureErrorKind::AccessDenied:
      // Only Api errors carry these kinds: a transient failure costs one frame.
      return std::nullopt;
    default:
      return std::unexpected(std::move(r.error()));
  }
}

std::expected<std::optional<BgraFrame>, CaptureError> AutoCapturer::capture_next_frame(std::uint32_t timeout_ms) {
  auto now = clock_();
  if (!on_primary_ && retry_at_ && now >= *retry_at_) {
    auto primary = primary_factory_();
    if (primary) {
      active_ = std::move(*primary);
      on_primary_ = true;
      retry_at_.reset();
      retry_backoff_ = kFirstRetryBackoff;
      pending_switches_.push_back(CaptureSwitch{CaptureSwitch::ToPrimary{}});
    } else {
      retry_backoff_ = std::min<std::chrono::steady_clock::duration>(2 * retry_backoff_, kMaxRetryBackoff);
      retry_at_ = now + retry_backoff_;
    }
  }

  auto result = active_->next_frame(timeout_ms);
  if (!on_primary_) return fallback_result(std::move(result));
  if (result) return *result ? active_->frame() : std::nullopt;

  auto fallback = fallback_factory_();
  if (!fallback) {
    return std::unexpected(CaptureError::windows(fmt::format("captura perdida: principal: {}; recuo: {}",
                                                             result.error().display(), fallback.error().display())));
  }
  pending_switches_.push_back(
      CaptureSwitch{CaptureSwitch::ToFallback{result.error().kind(), result.error().display()}});
  active_ = std::move(*fallback);
  on_primary_ = false;
  retry_backoff_ = kFirstRetryBackoff;
  retry_at_ = clock_() + kFirstRetryBackoff;
  return fallback_result(active_->next_frame(timeout_ms));
}

std::vector<CaptureSwitch> AutoCapturer::take_pending_switches() { return std::exchange(pending_switches_, {}); }

}  // namespace kz::capture
