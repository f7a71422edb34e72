// The picture a capture backend keeps between captures, the monitor list
// entry and the backend interface the automatic capturer switches between.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kz/capture/capture_error.hpp"

namespace kz::capture {

// A read-only view of a backend's persistent picture: 4 bytes per pixel,
// blue, green, red and an unused byte; valid until the next capture.
struct BgraFrame {
  std::span<const std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t stride = 0;  // bytes per row
};

struct MonitorInfo {
  std::string adapter;
  std::string device_name;
  std::uint64_t index = 0;  // what the video.monitor setting selects
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // 0 unspecified, 1 identity, 2/3/4 rotated by 90/180/270 degrees.
  std::int32_t rotation = 0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

inline constexpr std::string_view kDxgiName = "dxgi";
inline constexpr std::string_view kGdiName = "gdi";

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::string_view name() const = 0;
  // True when the persistent frame now holds a new picture.
  [[nodiscard]] virtual std::expected<bool, CaptureError> next_frame(std::uint32_t timeout_ms) = 0;
  virtual std::optional<BgraFrame> frame() const = 0;
};

}  // namespace kz::capture
