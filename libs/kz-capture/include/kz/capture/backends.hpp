// The two capture backends and the platform seams beneath them.
//
// The duplication backend ("dxgi") asks the platform for the pictures the
// screen presents and copies only what changed: dirty rectangles are clamped,
// move rectangles replayed in place, and more than half the picture changed
// (or a fresh start, a lost duplication, a rotated output) means one whole
// copy. The bit-block backend ("gdi") copies the whole monitor at a paced
// rate and compares it with the previous picture.
//
// On X11 the duplication is MIT-SHM + DAMAGE + XFIXES and the bit-block
// transfer is XGetImage (kz/platform/x11_screen.hpp); tests put fakes here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kz/capture/capture_error.hpp"
#include "kz/capture/frame.hpp"
#include "kz/capture/regions.hpp"

namespace kz::capture {

// What the duplication backend needs of the platform. Failures are result
// codes (capture_error_from_hresult classifies them) with a description.
struct PlatformFailure {
  std::uint32_t code = kResultFail;
  std::string description;
};

class DuplicationOutput {
 public:
  enum class Acquire { Picture, Timeout, AccessLost };
  struct Picture {
    bool presented = false;  // false: nothing of this monitor changed
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool has_metadata = false;  // move and dirty rectangles are known
  };

  virtual ~DuplicationOutput() = default;
  // Waits up to timeout_ms for a new picture.
  virtual std::expected<Acquire, PlatformFailure> acquire_next_frame(std::uint32_t timeout_ms, Picture& picture) = 0;
  virtual std::expected<void, PlatformFailure> release_frame() = 0;
  // Duplicates the output again after access was lost.
  virtual std::expected<void, PlatformFailure> duplicate_again() = 0;
  // The acquired picture's move and dirty rectangles, in picture coordinates.
  virtual std::expected<void, PlatformFailure> frame_metadata(std::vector<RawMove>& moves,
                                                              std::vector<RawRect>& dirty) = 0;
  // Memory for a new zero-filled persistent frame of width x height (stride
  // 4 x width); the previous frame's memory is gone.
  virtual std::expected<std::span<std::uint8_t>, PlatformFailure> new_frame(std::uint64_t width,
                                                                            std::uint64_t height) = 0;
  // Drops the staging copy so it is made anew at the next picture.
  virtual void release_staging() = 0;
  // True when the staging copy exists (made at the first copy).
  virtual bool has_staging() const = 0;
  // The whole acquired picture into the frame.
  virtual std::expected<void, PlatformFailure> copy_whole(std::span<std::uint8_t> frame) = 0;
  // The rectangles of the acquired picture into staging; the returned view
  // holds their rows one after another, each rectangle's rows packed
  // ((right - left) x 4 bytes each), in the order given.
  virtual std::expected<std::span<const std::uint8_t>, PlatformFailure> copy_rects(std::span<const Rect> rects) = 0;
  virtual std::int32_t rotation() const = 0;
};

class DxgiBackend final : public CaptureBackend {
 public:
  explicit DxgiBackend(std::unique_ptr<DuplicationOutput> output);

  std::string_view name() const override { return kDxgiName; }
  std::expected<bool, CaptureError> next_frame(std::uint32_t timeout_ms) override;
  std::optional<BgraFrame> frame() const override;

  // Whether the last picture was copied whole (diagnostics and tests).
  bool last_copy_was_full() const noexcept { return last_full_; }

 private:
  std::expected<void, CaptureError> copy_picture(const DuplicationOutput::Picture& picture);

  std::vector<RawMove> raw_moves_;
  std::vector<RawRect> raw_dirty_;
  std::vector<MoveRect> moves_;
  std::vector<Rect> dirty_;
  std::vector<std::uint8_t> scratch_;
  std::span<std::uint8_t> frame_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  bool have_frame_ = false;
  std::unique_ptr<DuplicationOutput> output_;
  bool rotated_ = false;
  bool force_full_ = true;
  bool last_full_ = false;
};

// What the bit-block backend needs of the platform: one whole copy of the
// monitor, 4 x width bytes per row, valid until the next call.
class ScreenBlit {
 public:
  virtual ~ScreenBlit() = default;
  virtual std::expected<std::span<const std::uint8_t>, CaptureError> blit() = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::steady_clock::duration)>;

// How long a paced capture still has to wait: captures start at least
// max(timeout_ms, 1) ms apart.
std::chrono::steady_clock::duration pacing_wait(std::optional<std::chrono::steady_clock::time_point> last_capture,
                                                std::chrono::steady_clock::time_point now, std::uint32_t timeout_ms);

class GdiBackend final : public CaptureBackend {
 public:
  GdiBackend(std::unique_ptr<ScreenBlit> blit, std::uint64_t width, std::uint64_t height, SteadyClock clock,
             Sleeper sleep);

  std::string_view name() const override { return kGdiName; }
  std::expected<bool, CaptureError> next_frame(std::uint32_t timeout_ms) override;
  std::optional<BgraFrame> frame() const override;

 private:
  std::vector<std::uint8_t> frame_;
  std::uint64_t width_;
  std::uint64_t height_;
  std::optional<std::chrono::steady_clock::time_point> last_capture_;
  std::unique_ptr<ScreenBlit> blit_;
  SteadyClock clock_;
  Sleeper sleep_;
  bool first_ = true;
};

// The system's monitors: the primary first, then by left, then by top.
std::expected<std::vector<MonitorInfo>, CaptureError> list_monitors();
// The stable order of the monitor list.
struct MonitorOrderKey {
  bool primary = false;
  std::int32_t left = 0;
  std::int32_t top = 0;
};
bool order_monitors(const MonitorOrderKey& a, const MonitorOrderKey& b);
}  // namespace kz::capture
namespace kz::platform {
struct ScreenLayout;
}
namespace kz::capture {
// The platform's monitors as the list: ordered, indexed.
std::vector<MonitorInfo> monitors_in_order(const kz::platform::ScreenLayout& layout);

std::expected<std::unique_ptr<CaptureBackend>, CaptureError> open_dxgi_backend(std::uint64_t monitor_index);
std::expected<std::unique_ptr<CaptureBackend>, CaptureError> open_gdi_backend(std::uint64_t monitor_index);

}  // namespace kz::capture
