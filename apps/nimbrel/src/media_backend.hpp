// The media object every session of a run gets: the video settings fixed at
// start. Capture, encoding and input injection do not exist on this build
// yet, so both operations answer with an error text and the session ends or
// goes on without media as it does for any failed start.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kz/encode/media_backend.hpp"
#include "settings.hpp"

namespace kovra_wz {

inline constexpr std::string_view kCaptureUnavailable = "captura de tela ainda não disponível";
inline constexpr std::string_view kInputUnavailable = "injeção de entrada ainda não disponível";

class MediaBackend final : public kz::encode::MediaBackend {
 public:
  explicit MediaBackend(Video video) noexcept : video_(video) {}

  std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> start_frame_source() override;
  std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> open_input_sink() override;

  const Video& video() const noexcept { return video_; }

 private:
  Video video_;
};

// Building it cannot fail.
std::shared_ptr<kz::encode::MediaBackend> make_media_backend(const Video& video);

}  // namespace kovra_wz
