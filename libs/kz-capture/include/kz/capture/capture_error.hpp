// Failures of screen capture, as values: the kind decides what the automatic
// capturer does with them (fail over, drop one frame, or give up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace kz::capture {

enum class CaptureErrorKind : std::uint8_t {
  Unsupported = 0,
  AccessLost = 1,
  NotCurrentlyAvailable = 2,
  AccessDenied = 3,
  Other = 4,
};

std::string_view kind_name(CaptureErrorKind kind);

class [[nodiscard]] CaptureError {
 public:
  // The platform cannot capture at all.
  struct NotWindows {
    friend bool operator==(const NotWindows&, const NotWindows&) = default;
  };
  // A failure described by one of the capture layer's own texts.
  struct Windows {
    std::string message;
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  // A failed system call with its classification.
  struct Api {
    std::string message;
    CaptureErrorKind kind = CaptureErrorKind::Other;
    friend bool operator==(const Api&, const Api&) = default;
  };
  using Variant = std::variant<NotWindows, Windows, Api>;

  CaptureError(NotWindows v) : v_(std::move(v)) {}  // NOLINT: a variant alternative is a CaptureError
  CaptureError(Windows v) : v_(std::move(v)) {}     // NOLINT
  CaptureError(Api v) : v_(std::move(v)) {}         // NOLINT

  static CaptureError windows(std::string message) { return Windows{std::move(message)}; }
  static CaptureError api(CaptureErrorKind kind, std::string message) { return Api{std::move(message), kind}; }

  const Variant& value() const noexcept { return v_; }
  CaptureErrorKind kind() const noexcept;
  std::string display() const;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  Variant v_;
};

// Result codes of the duplication and device calls; the platform layers
// report their failures with these so that one table classifies them all.
inline constexpr std::uint32_t kResultUnsupported = 0x887A0004;
inline constexpr std::uint32_t kResultDeviceRemoved = 0x887A0005;
inline constexpr std::uint32_t kResultDeviceReset = 0x887A0007;
inline constexpr std::uint32_t kResultNotCurrentlyAvailable = 0x887A0022;
inline constexpr std::uint32_t kResultAccessLost = 0x887A0026;
inline constexpr std::uint32_t kResultWaitTimeout = 0x887A0027;
inline constexpr std::uint32_t kResultModeChangeInProgress = 0x887A0028;
inline constexpr std::uint32_t kResultSessionDisconnected = 0x887A002B;
inline constexpr std::uint32_t kResultAccessDenied = 0x80070005;
inline constexpr std::uint32_t kResultFail = 0x80004005;

CaptureErrorKind kind_of_result(std::uint32_t code);

// An Api error: "<description> (0xXXXXXXXX)", or the code alone without a
// description, classified by kind_of_result.
CaptureError capture_error_from_hresult(std::uint32_t code, std::string_view description = {});

}  // namespace kz::capture

template <>
struct fmt::formatter<kz::capture::CaptureError> : fmt::formatter<std::string_view> {
  auto format(const kz::capture::CaptureError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
