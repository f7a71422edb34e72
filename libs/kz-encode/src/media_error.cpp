#include "kz/encode/media_error.hpp"

namespace kz::encode {

std::string MediaError::display() const {
  switch (kind) {
    case MediaErrorKind::Capture:
      return fmt::format("captura: {}", detail);
    case MediaErrorKind::Encoder:
    case MediaErrorKind::Unavailable:
      return detail;
    case MediaErrorKind::CaptureEnded:
      return std::string(kCaptureEnded);
    case MediaErrorKind::Monitors:
      return fmt::format("monitores: {}", detail);
    case MediaErrorKind::MonitorNotFound:
      return "monitor não encontrado";
  }
  return detail;
}

}  // namespace kz::encode
