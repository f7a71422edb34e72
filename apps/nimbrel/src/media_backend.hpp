// The media object every session of a run gets: `MediaConfig`, the video
// settings fixed at start. Starting a frame source starts a capture-and-
// encode thread on the configured monitor; an input sink injects into the
// desktop on the same monitor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kz/encode/media_backend.hpp"
#include "settings.hpp"

namespace kovra_wz {

// The unsigned setting into the signed bit rate the encoder takes: values
// above INT32_MAX saturate instead of wrapping negative.
std::int32_t bitrate_from_setting(std::uint32_t bitrate_bps) noexcept;

class MediaConfig final : public kz::encode::MediaBackend {
 public:
  explicit MediaConfig(const Video& video) noexcept;

  // Blocks until the capture thread has opened the capturer and the encoder.
  std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> start_frame_source() override;
  std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> open_input_sink() override;

  std::uint64_t monitor() const noexcept { return monitor_; }
  std::int32_t bitrate_bps() const noexcept { return bitrate_bps_; }
  float max_fps() const noexcept { return max_fps_; }

 private:
  std::uint64_t monitor_;
  std::int32_t bitrate_bps_;
  float max_fps_;
};

// Building it cannot fail.
std::shared_ptr<kz::encode::MediaBackend> make_media_backend(const Video& video);

}  // namespace kovra_wz
