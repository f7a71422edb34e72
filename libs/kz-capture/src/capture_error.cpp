#include "kz/capture/capture_error.hpp"

namespace kz::capture {

std::string_view kind_name(CaptureErrorKind kind) {
  switch (kind) {
    case CaptureErrorKind::Unsupported:
      return "Unsupported";
    case CaptureErrorKind::AccessLost:
      return "AccessLost";
    case CaptureErrorKind::NotCurrentlyAvailable:
      return "NotCurrentlyAvailable";
    case CaptureErrorKind::AccessDenied:
      return "AccessDenied";
    case CaptureErrorKind::Other:
      return "Other";
  }
  return "Other";
}

CaptureErrorKind CaptureError::kind() const noexcept {
  if (std::holds_alternative<NotWindows>(v_)) return CaptureErrorKind::Unsupported;
  if (const auto* api = std::get_if<Api>(&v_)) return api->kind;
  return CaptureErrorKind::Other;
}

std::string CaptureError::display() const {
  if (std::holds_alternative<NotWindows>(v_)) return "captura só é suportada no Windows";
  if (const auto* w = std::get_if<Windows>(&v_)) return fmt::format("erro do Windows: {}", w->message);
  const auto& api = std::get<Api>(v_);
  return fmt::format("captura ({}): {}", kind_name(api.kind), api.message);
}

CaptureErrorKind kind_of_result(std::uint32_t code) {
  switch (code) {
    case kResultUnsupported:
      return CaptureErrorKind::Unsupported;
    case kResultDeviceRemoved:
    case kResultDeviceReset:
    case kResultAccessLost:
      return CaptureErrorKind::AccessLost;
    case kResultNotCurrentlyAvailable:
    case kResultModeChangeInProgress:
      return CaptureErrorKind::NotCurrentlyAvailable;
    case kResultSessionDisconnected:
    case kResultAccessDenied:
      return CaptureErrorKind::AccessDenied;
    default:
      return CaptureErrorKind::Other;
  }
}

CaptureError capture_error_from_hresult(std::uint32_t code, std::string_view description) {
  std::string message = description.empty() ? fmt::format("0x{:08X}", code)
                                            : fmt::format("{} (0x{:08X})", description, code);
  return CaptureError::api(kind_of_result(code), std::move(message));
}

}  // namespace kz::capture
