// H.264 for the video track: BGRA pictures converted to I420 and encoded by
// OpenH264 for real-time screen content, as Annex-B access units.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kz/capture/frame.hpp"
#include "kz/encode/i420.hpp"

class ISVCEncoder;

namespace kz::encode {

struct [[nodiscard]] EncodeError {
  std::string message;
  // "erro de codificação: {message}"
  std::string display() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// The largest picture the encoder takes, in either orientation.
inline constexpr std::uint64_t kMaxLongSide = 3840;
inline constexpr std::uint64_t kMaxShortSide = 2160;

class H264Encoder {
 public:
  // create_h264_encoder: the codec object, initialised at the first picture.
  static std::expected<H264Encoder, EncodeError> create(std::int32_t bitrate_bps, float max_fps);
  // With the given number of conversion workers (tests, benchmarks).
  static std::expected<H264Encoder, EncodeError> create(std::int32_t bitrate_bps, float max_fps,
                                                        std::size_t converter_threads);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // Every NAL unit of the access unit in order, each with its start code, in
  // a new buffer the caller keeps (it travels on as the unit, uncopied);
  // empty when the codec produced nothing.
  std::expected<std::vector<std::uint8_t>, EncodeError> encode_frame(const kz::capture::BgraFrame& frame,
                                                                    std::uint64_t target_width,
                                                                    std::uint64_t target_height);
  // The source size, odd widths and heights lowered by one.
  std::expected<std::vector<std::uint8_t>, EncodeError> encode_at_source_size(const kz::capture::BgraFrame& frame);
  // The next encoded picture is an IDR picture.
  void request_idr_frame();

  std::size_t converter_threads() const noexcept;

  struct Codec;

 private:
  explicit H264Encoder(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
};

// The NAL unit types of an Annex-B buffer, in order.
std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> bytes);

// Whether encoding keeps up with the frame rate: means of 30 samples above
// 0.9 of the budget switch it on, below 0.4 switch it off.
class EncodeLoadMonitor {
 public:
  explicit EncodeLoadMonitor(float fps);
  // True while overloaded.
  bool record_encode_time(double ms);
  double budget_ms() const noexcept { return budget_ms_; }

 private:
  std::vector<double> samples_;
  double budget_ms_;
  bool overloaded_ = false;
};

}  // namespace kz::encode

template <>
struct fmt::formatter<kz::encode::EncodeError> : fmt::formatter<std::string_view> {
  auto format(const kz::encode::EncodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
