// One H.264 video stream each way, over RTP/RTCP, without any I/O: the
// sender packetizes access units, keeps ~1 s of packets for NACK answers and
// writes SR + SDES every second; the receiver assembles units, measures loss
// and jitter, asks for lost packets and key frames, and writes RR + SDES.
// Both are fed the caller's instants and return unprotected packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kz/rtc/h264_rtp.hpp"
#include "kz/rtc/rtcp.hpp"
#include "kz/rtc/rtp.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc {

// NTP form of an instant for SR/LSR: the engine's own timeline, since only
// the peer's echo of it (RTT) and the SR's pairing with RTP time matter.
std::uint64_t ntp_of(Instant at) noexcept;

struct VideoSenderConfig {
  std::uint8_t payload_type = 102;
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
  std::uint32_t timestamp_offset = 0;
  std::string cname;
  Duration history = std::chrono::seconds(1);  // packets kept for NACK answers
  // ... and at most this many bytes of them, the newest unit always whole: a
  // second of a 16 Mbit/s stream, or two pictures of a screen full of noise.
  std::size_t max_history_bytes = 2 * 1024 * 1024;
  Duration report_interval = std::chrono::seconds(1);
  std::size_t payload_budget = kH264PayloadBudget;
  // When set, every packet carries the playout-delay extension under this
  // one-byte id with minimum and maximum 0 (show each picture at once); its
  // 8 bytes come out of the payload budget.
  std::optional<std::uint8_t> playout_delay_id;
};

// The header extension block of a packet that asks for no playout delay.
RtpExtension zero_playout_delay_extension(std::uint8_t id);
inline constexpr std::size_t kPlayoutDelayExtensionSize = 8;

// What the peer's receiver told us about our stream.
struct SenderFeedback {
  bool key_frame = false;  // PLI or FIR
  bool full_intra = false; // it was a FIR
  std::optional<std::uint64_t> remb_bps;
  std::optional<ReportBlock> report;  // the block about our SSRC
};

class VideoSender {
 public:
  explicit VideoSender(VideoSenderConfig config);
  // A random SSRC, first sequence number and timestamp offset.
  static VideoSender with_random_start(std::uint8_t payload_type, std::string cname);

  const VideoSenderConfig& config() const noexcept { return config_; }

  // Appends the RTP packets of one unit (nothing for a unit without NAL units).
  void write(Instant now, std::uint64_t media_time_90k, std::span<const std::uint8_t> access_unit,
             std::vector<std::vector<std::uint8_t>>& out);
  // One parsed RTCP packet from the peer: NACKed packets still in the history
  // are appended to `retransmit`; the rest is returned.
  SenderFeedback handle_rtcp(Instant now, const RtcpPacket& packet, std::vector<std::vector<std::uint8_t>>& retransmit);
  // SR + SDES once per report interval after the first packet; packets past
  // the history's age leave it here too, so a still screen does not keep them.
  std::optional<std::vector<std::uint8_t>> poll_report(Instant now);
  std::optional<Instant> deadline() const noexcept { return next_report_; }

  std::uint64_t packets_sent() const noexcept { return packets_; }
  std::uint64_t octets_sent() const noexcept { return octets_; }  // payload bytes
  std::uint64_t retransmitted() const noexcept { return retransmitted_; }
  std::size_t history_bytes() const noexcept { return history_bytes_; }
  std::optional<Duration> rtt() const noexcept { return rtt_; }
  // From the peer's last report block: fraction lost since its previous one.
  std::optional<float> loss() const noexcept { return loss_; }

 private:
  struct Sent {
    Instant at;
    std::uint16_t sequence;
    std::vector<std::uint8_t> packet;
  };
  VideoSenderConfig config_;
  std::uint16_t next_sequence_;
  void forget_history(Instant now, std::size_t room);

  std::deque<Sent> history_;
  std::size_t history_bytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;  // a few buffers of packets that left the history
  std::vector<H264Packet> scratch_;
  std::uint64_t packets_ = 0;
  std::uint64_t octets_ = 0;
  std::uint64_t retransmitted_ = 0;
  std::optional<std::uint32_t> last_rtp_time_;
  std::optional<Instant> last_media_at_;
  std::optional<std::uint64_t> last_media_time_;
  std::optional<Instant> next_report_;
  std::optional<Duration> rtt_;
  std::optional<float> loss_;
};

struct VideoReceiverConfig {
  std::uint8_t payload_type = 102;
  std::uint32_t ssrc = 0;  // ours, as the reporter
  std::string cname;
  H264AssemblerConfig assembler;
  Duration report_interval = std::chrono::seconds(1);
  Duration nack_retry = std::chrono::milliseconds(40);  // raised to the RTT once known
  int nack_tries = 3;
  std::size_t max_missing = 1000;  // a longer gap asks for a key frame instead
  Duration key_frame_interval = std::chrono::milliseconds(300);  // between our own requests
};

class VideoReceiver {
 public:
  explicit VideoReceiver(VideoReceiverConfig config);

  const VideoReceiverConfig& config() const noexcept { return config_; }

  // An RTP packet of the stream's payload type.
  void handle_rtp(Instant now, const RtpPacketView& packet);
  void handle_sender_report(Instant now, const SenderReport& sr);
  // The next whole unit; a unit after a gap that is no key frame also queues a PLI.
  std::optional<AccessUnit> poll_unit(Instant now);
  void request_key_frame(bool full_intra = false);
  // RR + SDES, with NACK and PLI/FIR when due; at most one compound per call.
  std::optional<std::vector<std::uint8_t>> poll_feedback(Instant now);
  std::optional<Instant> deadline() const;

  void set_rtt(Duration rtt) noexcept { rtt_ = rtt; }
  std::optional<std::uint32_t> remote_ssrc() const noexcept { return remote_ssrc_; }
  std::uint64_t packets_received() const noexcept { return received_; }
  std::uint64_t octets_received() const noexcept { return octets_; }
  std::int64_t cumulative_lost() const noexcept;
  std::optional<float> loss() const noexcept { return loss_; }  // of the last report
  double jitter() const noexcept { return jitter_; }            // in RTP timestamp units
  std::uint64_t nacks_sent() const noexcept { return nacks_sent_; }
  std::uint64_t key_frames_requested() const noexcept { return key_frames_requested_; }

 private:
  ReportBlock report_block(bool commit);

  struct Missing {
    std::int64_t sequence;
    std::optional<Instant> last_sent;
    int tries = 0;
  };
  VideoReceiverConfig config_;
  H264Assembler assembler_;
  SequenceUnwrapper sequences_;
  std::optional<std::uint32_t> remote_ssrc_;
  std::optional<std::int64_t> base_;
  std::int64_t highest_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t octets_ = 0;
  std::int64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  std::optional<float> loss_;
  double jitter_ = 0;
  std::optional<std::int64_t> last_transit_;
  std::optional<std::uint32_t> last_sr_;
  std::optional<Instant> last_sr_at_;
  std::deque<Missing> missing_;
  std::optional<Instant> next_report_;
  std::optional<Duration> rtt_;
  bool want_key_frame_ = false;
  bool want_full_intra_ = false;
  std::uint8_t fir_sequence_ = 0;
  std::optional<Instant> last_key_frame_request_;
  bool first_unit_ = true;
  std::uint64_t nacks_sent_ = 0;
  std::uint64_t key_frames_requested_ = 0;
};

// Egress bandwidth estimate (kept small): starts at the initial rate, follows
// the peer's loss reports (above 10% it falls by half the loss, below 2% it
// grows by 8% per report up to 1.5 times what we actually sent) and never
// exceeds the peer's REMB when one arrives.
class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(double initial_bps, double min_bps = 30'000) : estimate_(initial_bps), min_(min_bps) {}

  // A report on our stream: its fraction lost, and our send rate since the previous report.
  void on_loss_report(float fraction_lost, double sent_bps);
  void on_remb(double bps);
  double estimate() const noexcept { return estimate_; }

 private:
  double estimate_;
  double min_;
  std::optional<double> remb_;
};

}  // namespace kz::rtc
