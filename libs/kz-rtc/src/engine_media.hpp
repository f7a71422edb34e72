// The engine's media half: the negotiated video section's sender and/or
// receiver, the egress estimate and the peer statistics. It knows nothing of
// ICE or DTLS: the engine hands it unprotected packets and a way to send.
#pragma once

#include <deque>
#include <functional>
#include <optional>

#include "kz/rtc/engine.hpp"
#include "kz/rtc/video_stream.hpp"

namespace kz::rtc {

class EngineMedia {
 public:
  // Sends one unprotected packet (RTCP when `rtcp`) over the selected pair.
  using Send = std::function<std::expected<void, RtcError>(std::vector<std::uint8_t> packet, bool rtcp)>;

  explicit EngineMedia(const EngineConfig& config);

  // Our stream's SSRC and CNAME, for the description (before negotiation).
  std::uint32_t local_ssrc() const noexcept { return sender_start_.ssrc; }
  const std::string& cname() const noexcept { return cname_; }

  // The exchange settled: sets up the stream(s) and reports the section.
  void negotiated(const std::optional<NegotiatedVideo>& video, std::deque<EngineEvent>& events);
  const std::optional<NegotiatedVideo>& video() const noexcept { return video_; }
  bool sending() const noexcept { return sender_.has_value(); }
  bool receiving() const noexcept { return receiver_.has_value(); }

  // False when the packet is not for the video section (the engine reports it raw).
  bool on_rtp(Instant now, std::span<const std::uint8_t> packet, std::deque<EngineEvent>& events, const Send& send);
  void on_rtcp(Instant now, std::span<const std::uint8_t> packet, std::deque<EngineEvent>& events, const Send& send);
  // Reports, feedback, assembler time-outs and statistics that are due.
  void on_timeout(Instant now, bool connected, const std::optional<CandidatePairInfo>& pair,
                  std::deque<EngineEvent>& events, const Send& send);
  std::optional<Instant> deadline(bool connected) const;

  std::expected<void, RtcError> write(Instant now, std::uint8_t pt, std::uint64_t media_time_90k,
                                      std::span<const std::uint8_t> access_unit, const Send& send);
  std::expected<void, RtcError> request_key_frame(EngineEvent::KeyFrameKind kind);

  // Every datagram the engine takes in or puts out, for the statistics.
  void count_received(std::size_t bytes) noexcept { bytes_received_ += bytes; }
  void count_sent(std::size_t bytes) noexcept { bytes_sent_ += bytes; }

 private:
  void send_feedback(Instant now, const Send& send);
  void drain_units(Instant now, std::deque<EngineEvent>& events);

  EngineConfig config_;
  VideoSenderConfig sender_start_;
  std::string cname_;
  std::optional<NegotiatedVideo> video_;
  std::optional<VideoSender> sender_;
  std::optional<VideoReceiver> receiver_;
  TimestampUnwrapper unit_times_;
  std::optional<std::int64_t> first_unit_time_;
  std::optional<BandwidthEstimator> estimator_;
  std::optional<Instant> last_loss_report_;
  std::uint64_t octets_at_loss_report_ = 0;
  std::optional<Instant> next_stats_;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t bytes_sent_ = 0;
};

}  // namespace kz::rtc
