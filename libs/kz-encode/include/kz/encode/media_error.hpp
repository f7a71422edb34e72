// Failures of the media backend and its frame source, as values. The display
// text is what the session logs in its "erro" field.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kz::encode {

inline constexpr std::string_view kCaptureEnded = "captura encerrou";

enum class MediaErrorKind {
  Capture,          // the capturer could not open or read the monitor: "captura: {detail}"
  Encoder,          // the encoder's own display text, as it is
  CaptureEnded,     // the capture thread has ended: "captura encerrou"
  Monitors,         // the monitor list could not be read: "monitores: {detail}"
  MonitorNotFound,  // the configured monitor does not exist: "monitor não encontrado"
  Unavailable,      // this build has no such backend; detail says which
};

struct [[nodiscard]] MediaError {
  MediaErrorKind kind = MediaErrorKind::CaptureEnded;
  std::string detail;

  static MediaError capture(std::string detail) { return {MediaErrorKind::Capture, std::move(detail)}; }
  static MediaError encoder(std::string text) { return {MediaErrorKind::Encoder, std::move(text)}; }
  static MediaError capture_ended() { return {MediaErrorKind::CaptureEnded, {}}; }
  static MediaError monitors(std::string detail) { return {MediaErrorKind::Monitors, std::move(detail)}; }
  static MediaError monitor_not_found() { return {MediaErrorKind::MonitorNotFound, {}}; }
  static MediaError unavailable(std::string text) { return {MediaErrorKind::Unavailable, std::move(text)}; }

  std::string display() const;
  friend bool operator==(const MediaError&, const MediaError&) = default;
};

}  // namespace kz::encode

template <>
struct fmt::formatter<kz::encode::MediaError> : fmt::formatter<std::string_view> {
  auto format(const kz::encode::MediaError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
