#include "media_backend.hpp"

#include <fmt/format.h>

namespace kovra_wz {

std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> MediaBackend::start_frame_source() {
  return std::unexpected(kz::encode::MediaError::unavailable(fmt::format("{} (monitor {})", kCaptureUnavailable, video_.monitor)));
}

std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> MediaBackend::open_input_sink() {
  return std::unexpected(kz::encode::MediaError::unavailable(fmt::format("{} (monitor {})", kInputUnavailable, video_.monitor)));
}

std::shared_ptr<kz::encode::MediaBackend> make_media_backend(const Video& video) {
  return std::make_shared<MediaBackend>(video);
}

}  // namespace kovra_wz
