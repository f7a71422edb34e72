// The backends over the X11 screen layer.
#include <algorithm>
#include <thread>

#include "kz/capture/auto_capturer.hpp"
#include "kz/capture/backends.hpp"
#include "kz/platform/x11_screen.hpp"

namespace kz::capture {

namespace {

using kz::platform::ScreenError;
using kz::platform::ScreenErrorKind;
using kz::platform::ScreenMonitor;

std::uint32_t result_code(ScreenErrorKind kind) {
  switch (kind) {
    case ScreenErrorKind::Unsupported:
      return kResultUnsupported;
    case ScreenErrorKind::ScreenChanged:
      return kResultAccessLost;
    case ScreenErrorKind::Transient:
      return kResultNotCurrentlyAvailable;
    case ScreenErrorKind::Denied:
      return kResultAccessDenied;
    case ScreenErrorKind::Other:
      return kResultFail;
  }
  return kResultFail;
}

PlatformFailure failure(const ScreenError& e) { return PlatformFailure{result_code(e.kind), e.detail}; }
CaptureError classified(const ScreenError& e) { return capture_error_from_hresult(result_code(e.kind), e.detail); }

struct OrderedLayout {
  std::string vendor;
  std::vector<ScreenMonitor> monitors;
};

std::expected<OrderedLayout, CaptureError> ordered_layout() {
  auto layout = kz::platform::read_screen_layout();
  if (!layout) return std::unexpected(classified(layout.error()));
  OrderedLayout out{std::move(layout->vendor), std::move(layout->monitors)};
  std::ranges::stable_sort(out.monitors, [](const ScreenMonitor& a, const ScreenMonitor& b) {
    return order_monitors({a.primary, a.left, a.top}, {b.primary, b.left, b.top});
  });
  if (out.monitors.empty()) {
    return std::unexpected(CaptureError::api(CaptureErrorKind::NotCurrentlyAvailable, "nenhum monitor na área de trabalho"));
  }
  return out;
}

std::expected<ScreenMonitor, CaptureError> monitor_at(std::uint64_t index) {
  auto layout = ordered_layout();
  if (!layout) return std::unexpected(layout.error());
  if (index >= layout->monitors.size()) return std::unexpected(CaptureError::windows(fmt::format("monitor {} não encontrado", index)));
  return layout->monitors[index];
}

class X11Duplication final : public DuplicationOutput {
 public:
  X11Duplication(std::unique_ptr<kz::platform::X11DamageCapture> capture, std::uint64_t index)
      : capture_(std::move(capture)), index_(index) {}

  std::expected<Acquire, PlatformFailure> acquire_next_frame(std::uint32_t timeout_ms, Picture& picture) override {
    const auto& m = capture_->monitor();
    picture = Picture{true, static_cast<std::uint64_t>(m.width), static_cast<std::uint64_t>(m.height), false};
    if (lost_) {
      lost_ = false;
      return Acquire::AccessLost;
    }
    // A fresh duplication hands out the current picture at once, as the
    // screen's first present would.
    if (fresh_) {
      fresh_ = false;
      damaged_.clear();
      return Acquire::Picture;
    }
    auto waited = capture_->wait(timeout_ms, damaged_);
    if (!waited) return std::unexpected(failure(waited.error()));
    if (*waited == kz::platform::X11DamageCapture::Wait::ScreenChanged) return Acquire::AccessLost;
    if (*waited == kz::platform::X11DamageCapture::Wait::Timeout) return Acquire::Timeout;
    picture.has_metadata = true;
    picture.presented = std::ranges::any_of(damaged_, [&](const kz::platform::ScreenRect& r) {
      return r.right > 0 && r.bottom > 0 && r.left < m.width && r.top < m.height && r.left < r.right &&
             r.top < r.bottom;
    });
    return Acquire::Picture;
  }

  std::expected<void, PlatformFailure> release_frame() override { return {}; }

  std::expected<void, PlatformFailure> duplicate_again() override {
    auto monitor = monitor_at(index_);
    if (!monitor) {
      return std::unexpected(PlatformFailure{kResultNotCurrentlyAvailable, monitor.error().display()});
    }
    if (auto followed = capture_->follow(*monitor); !followed) return std::unexpected(failure(followed.error()));
    fresh_ = true;
    return {};
  }

  std::expected<void, PlatformFailure> frame_metadata(std::vector<RawMove>& moves, std::vector<RawRect>& dirty) override {
    moves.clear();  // X reports no moves
    dirty.clear();
    for (const auto& r : damaged_) dirty.push_back(RawRect{r.left, r.top, r.right, r.bottom});
    return {};
  }

  std::expected<std::span<std::uint8_t>, PlatformFailure> new_frame(std::uint64_t width, std::uint64_t height) override {
    auto memory = capture_->new_frame(width, height);
    if (!memory) return std::unexpected(failure(memory.error()));
    return *memory;
  }

  void release_staging() override { staging_ = false; }
  bool has_staging() const override { return staging_; }

  std::expected<void, PlatformFailure> copy_whole(std::span<std::uint8_t>) override {
    // The frame lives in the shared segment: the server writes it directly.
    auto got = capture_->grab_whole();
    if (!got) return std::unexpected(failure(got.error()));
    staging_ = true;
    // The screen no longer has this rectangle (its size changed): follow it
    // at the next acquire; the frame keeps its previous picture meanwhile.
    if (!*got) lost_ = true;
    return {};
  }

  std::expected<std::span<const std::uint8_t>, PlatformFailure> copy_rects(std::span<const Rect> rects) override {
    rects_.clear();
    for (const auto& r : rects) {
      rects_.push_back(kz::platform::ScreenRect{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                                                static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)});
    }
    auto got = capture_->grab_rects(rects_);
    if (!got) return std::unexpected(failure(got.error()));
    staging_ = true;
    if (!*got) {
      lost_ = true;
      return std::span<const std::uint8_t>{};
    }
    return capture_->staging();
  }

  std::int32_t rotation() const override { return capture_->monitor().rotation; }

 private:
  std::unique_ptr<kz::platform::X11DamageCapture> capture_;
  std::uint64_t index_;
  std::vector<kz::platform::ScreenRect> damaged_;
  std::vector<kz::platform::ScreenRect> rects_;
  bool fresh_ = true;
  bool lost_ = false;
  bool staging_ = false;
};

class X11Blit final : public ScreenBlit {
 public:
  explicit X11Blit(std::unique_ptr<kz::platform::X11ImageCapture> capture) : capture_(std::move(capture)) {}
  std::expected<std::span<const std::uint8_t>, CaptureError> blit() override {
    auto got = capture_->grab();
    if (!got) {
      const auto kind = got.error().kind == ScreenErrorKind::Transient ? CaptureErrorKind::NotCurrentlyAvailable
                                                                        : kind_of_result(result_code(got.error().kind));
      return std::unexpected(CaptureError::api(kind, fmt::format("BitBlt: {}", got.error().detail)));
    }
    return *got;
  }

 private:
  std::unique_ptr<kz::platform::X11ImageCapture> capture_;
};

}  // namespace

bool order_monitors(const MonitorOrderKey& a, const MonitorOrderKey& b) {
  if (a.primary != b.primary) return a.primary;
  if (a.left != b.left) return a.left < b.left;
  return a.top < b.top;
}

std::vector<MonitorInfo> monitors_in_order(const kz::platform::ScreenLayout& layout) {
  auto monitors = layout.monitors;
  std::ranges::stable_sort(monitors, [](const ScreenMonitor& a, const ScreenMonitor& b) {
    return order_monitors({a.primary, a.left, a.top}, {b.primary, b.left, b.top});
  });
  std::vector<MonitorInfo> out;
  for (const auto& m : monitors) {
    out.push_back(MonitorInfo{layout.vendor, m.name, out.size(), m.left, m.top, m.width, m.height, m.rotation});
  }
  return out;
}

std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors() {
  auto layout = ordered_layout();
  if (!layout) return std::unexpected(layout.error());
  return monitors_in_order(kz::platform::ScreenLayout{layout->vendor, layout->monitors});
}

std::expected<std::unique_ptr<CaptureBackend>, CaptureError> open_dxgi_backend(std::uint64_t monitor_index) {
  auto monitor = monitor_at(monitor_index);
  if (!monitor) return std::unexpected(monitor.error());
  auto capture = kz::platform::X11DamageCapture::open(*monitor);
  if (!capture) return std::unexpected(classified(capture.error()));
  return std::make_unique<DxgiBackend>(std::make_unique<X11Duplication>(std::move(*capture), monitor_index));
}

std::expected<std::unique_ptr<CaptureBackend>, CaptureError> open_gdi_backend(std::uint64_t monitor_index) {
  auto monitor = monitor_at(monitor_index);
  if (!monitor) return std::unexpected(monitor.error());
  if (monitor->width <= 0 || monitor->height <= 0) return std::unexpected(CaptureError::windows("monitor sem área"));
  auto capture = kz::platform::X11ImageCapture::open(*monitor);
  if (!capture) return std::unexpected(classified(capture.error()));
  return std::make_unique<GdiBackend>(
      std::make_unique<X11Blit>(std::move(*capture)), static_cast<std::uint64_t>(monitor->width),
      static_cast<std::uint64_t>(monitor->height), [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); });
}

std::expected<AutoCapturer, CaptureError> open_auto_capturer(std::uint64_t monitor_index) {
  return AutoCapturer::open([monitor_index] { return open_dxgi_backend(monitor_index); },
                            [monitor_index] { return open_gdi_backend(monitor_index); },
                            [] { return std::chrono::steady_clock::now(); });
}

}  // namespace kz::capture
