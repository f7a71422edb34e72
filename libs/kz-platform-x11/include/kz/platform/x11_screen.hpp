// The X11 screen layer beneath screen capture: the RandR monitor list, a
// damage-driven capture of one monitor over MIT-SHM (the role of desktop
// duplication) and a plain XGetImage copy (the role of a bit-block transfer
// from the screen). Each capture object owns its X connection and is used by
// one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz::platform {

enum class ScreenErrorKind {
  Unsupported,    // an extension or the pixel format the capture needs is missing
  ScreenChanged,  // the screen's configuration changed under the capture
  Transient,      // a request failed this time (BadMatch, BadDrawable)
  Denied,         // no connection to the display could be had
  Other,          // the connection broke, or anything else
};

struct ScreenError {
  ScreenErrorKind kind = ScreenErrorKind::Other;
  std::string detail;
};

struct ScreenMonitor {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  // 1 identity, 2/3/4 rotated by 90/180/270 degrees (0 when unknown).
  std::int32_t rotation = 0;
};

struct ScreenLayout {
  std::string vendor;  // the X server's vendor string
  std::vector<ScreenMonitor> monitors;  // in the server's order
};

// The default screen's monitors (RandR 1.5, or the whole screen without it).
// display: a display name, none for $DISPLAY.
std::expected<ScreenLayout, ScreenError> read_screen_layout(std::optional<std::string_view> display = std::nullopt);

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

class X11DamageCapture {
 public:
  // monitor: geometry of the monitor to follow, as listed by read_screen_layout.
  static std::expected<std::unique_ptr<X11DamageCapture>, ScreenError> open(
      const ScreenMonitor& monitor, std::optional<std::string_view> display = std::nullopt);
  ~X11DamageCapture();
  X11DamageCapture(const X11DamageCapture&) = delete;
  X11DamageCapture& operator=(const X11DamageCapture&) = delete;

  enum class Wait { Damage, Timeout, ScreenChanged };
  // Waits up to timeout_ms for damage; on Damage, damaged holds the changed
  // rectangles (monitor coordinates, not clipped) and the damage is taken.
  std::expected<Wait, ScreenError> wait(std::uint32_t timeout_ms, std::vector<ScreenRect>& damaged);
  // After a screen change: follow the monitor at its new geometry.
  std::expected<void, ScreenError> follow(const ScreenMonitor& monitor);

  const ScreenMonitor& monitor() const noexcept;

  // A new shared segment for a frame of width x height plus as much staging;
  // the frame part, zero-filled.
  std::expected<std::span<std::uint8_t>, ScreenError> new_frame(std::uint64_t width, std::uint64_t height);
  // The whole monitor into the frame part. False when the server refused the
  // copy because the screen no longer has that rectangle.
  std::expected<bool, ScreenError> grab_whole();
  // Each rectangle (monitor coordinates, inside the frame) into the staging
  // part, packed one after another. False as for grab_whole.
  std::expected<bool, ScreenError> grab_rects(std::span<const ScreenRect> rects);
  std::span<const std::uint8_t> staging() const noexcept;

  struct State;

 private:
  explicit X11DamageCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class X11ImageCapture {
 public:
  static std::expected<std::unique_ptr<X11ImageCapture>, ScreenError> open(
      const ScreenMonitor& monitor, std::optional<std::string_view> display = std::nullopt);
  ~X11ImageCapture();
  X11ImageCapture(const X11ImageCapture&) = delete;
  X11ImageCapture& operator=(const X11ImageCapture&) = delete;

  // The whole monitor, 4 x width bytes per row, valid until the next call.
  std::expected<std::span<const std::uint8_t>, ScreenError> grab();

  struct State;

 private:
  explicit X11ImageCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kz::platform
