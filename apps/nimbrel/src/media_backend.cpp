#include "media_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "desktop_input.hpp"
#include "kz/encode/capture_thread.hpp"
#include "log_file.hpp"

namespace kovra_wz {

std::int32_t bitrate_from_setting(std::uint32_t bitrate_bps) noexcept {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(bitrate_bps, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

MediaConfig::MediaConfig(const Video& video) noexcept
    : monitor_(video.monitor), bitrate_bps_(bitrate_from_setting(video.bitrate_bps)), max_fps_(video.max_fps) {}

std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> MediaConfig::start_frame_source() {
  return kz::encode::start_capture_frame_source(
      kz::encode::CaptureSettings{monitor_, bitrate_bps_, max_fps_},
      kz::encode::system_capture_deps([](std::string_view line) { write_log_line(line); }));
}

std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> MediaConfig::open_input_sink() {
  return open_desktop_input_sink(monitor_);
}

std::shared_ptr<kz::encode::MediaBackend> make_media_backend(const Video& video) {
  return std::make_shared<MediaConfig>(video);
}

}  // namespace kovra_wz
