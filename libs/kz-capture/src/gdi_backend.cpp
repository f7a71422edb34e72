#include <algorithm>
#include <cstring>

#include "kz/capture/backends.hpp"

namespace kz::capture {

std::chrono::steady_clock::duration pacing_wait(std::optional<std::chrono::steady_clock::time_point> last_capture,
                                                std::chrono::steady_clock::time_point now, std::uint32_t timeout_ms) {
  if (!last_capture) return {};
  const std::chrono::steady_clock::duration interval = std::chrono::milliseconds(std::max<std::uint32_t>(timeout_ms, 1));
  const auto passed = now - *last_capture;
  return passed < interval ? interval - passed : std::chrono::steady_clock::duration{};
}

GdiBackend::GdiBackend(std::unique_ptr<ScreenBlit> blit, std::uint64_t width, std::uint64_t height, SteadyClock clock,
                       Sleeper sleep)
    : frame_(width * height * 4, 0),
      width_(width),
      height_(height),
      blit_(std::move(blit)),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)) {}

std::optional<BgraFrame> GdiBackend::frame() const { return BgraFrame{frame_, width_, height_, 4 * width_}; }

std::expected<bool, CaptureError> GdiBackend::next_frame(std::uint32_t timeout_ms) {
  auto now = clock_();
  if (auto wait = pacing_wait(last_capture_, now, timeout_ms); wait > std::chrono::steady_clock::duration{}) {
    sleep_(wait);
    now = clock_();
  }
  last_capture_ = now;
  auto bits = blit_->blit();
  if (!bits) return std::unexpected(std::move(bits.error()));
  if (bits->size() != frame_.size()) {
    return std::unexpected(CaptureError::api(CaptureErrorKind::NotCurrentlyAvailable,
                                             "BitBlt: a imagem não tem o tamanho do monitor"));
  }
  // The whole-picture compare keeps an unchanged screen from reaching the encoder.
  if (!first_ && std::memcmp(bits->data(), frame_.data(), frame_.size()) == 0) return false;
  std::memcpy(frame_.data(), bits->data(), frame_.size());
  first_ = false;
  return true;
}

}  // namespace kz::capture
