#include "kz/rtc/video_stream.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "bytes.hpp"

namespace kz::rtc {

namespace {

std::uint32_t random32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0x9E3779B9u;
  return v;
}

// Packet buffers kept for the history's next copies (a unit of ~70 KB).
constexpr std::size_t kSpareBuffers = 64;

// A span in 1/65536 s, as DLSR and the RTT from LSR are counted.
std::uint32_t to_q16(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(us * 65536 / 1'000'000, UINT32_MAX));
}

Duration from_q16(std::uint32_t q) { return std::chrono::microseconds(std::int64_t{q} * 1'000'000 / 65536); }

}  // namespace

std::uint64_t ntp_of(Instant at) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto n = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  const std::uint64_t seconds = n / 1'000'000'000;
  const std::uint64_t fraction = ((n % 1'000'000'000) << 32) / 1'000'000'000;
  return seconds << 32 | fraction;
}

// ---- sender

VideoSender::VideoSender(VideoSenderConfig config) : config_(std::move(config)), next_sequence_(config_.first_sequence) {}

VideoSender VideoSender::with_random_start(std::uint8_t payload_type, std::string cname) {
  VideoSenderConfig c;
  c.payload_type = payload_type;
  c.ssrc = random32();
  c.first_sequence = static_cast<std::uint16_t>(random32() & 0x7FFF);  // room before the first wrap
  c.timestamp_offset = random32();
  c.cname = std::move(cname);
  return VideoSender(std::move(c));
}

RtpExtension zero_playout_delay_extension(std::uint8_t id) {
  // RFC 8285 one-byte element: id, length - 1 = 2; then 12 bits of minimum
  // and 12 of maximum delay, in 10 ms units: all zero.
  return RtpExtension{0xBEDE, {static_cast<std::uint8_t>(id << 4 | 2), 0, 0, 0}};
}

void VideoSender::write(Instant now, std::uint64_t media_time_90k, std::span<const std::uint8_t> au,
                        std::vector<std::vector<std::uint8_t>>& out) {
  scratch_.clear();
  RtpHeader h{.payload_type = config_.payload_type, .ssrc = config_.ssrc};
  std::size_t budget = config_.payload_budget;
  if (config_.playout_delay_id) {
    h.extension = zero_playout_delay_extension(*config_.playout_delay_id);
    budget -= std::min(budget, kPlayoutDelayExtensionSize);
  }
  const std::size_t header_size = rtp_header_size(h);
  packetize_h264(au, budget, header_size, scratch_);
  if (scratch_.empty()) return;
  const auto rtp_time = static_cast<std::uint32_t>(media_time_90k + config_.timestamp_offset);
  last_rtp_time_ = rtp_time;
  last_media_at_ = now;
  last_media_time_ = media_time_90k;
  std::size_t room = 0;
  for (const auto& p : scratch_) room += p.bytes.size();
  forget_history(now, room);
  h.timestamp = rtp_time;
  for (auto& p : scratch_) {
    h.marker = p.marker;
    h.sequence = next_sequence_++;
    write_rtp_header(h, p.bytes);
    ++packets_;
    octets_ += p.bytes.size() - header_size;
    std::vector<std::uint8_t> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(p.bytes.begin(), p.bytes.end());
    history_bytes_ += copy.size();
    history_.push_back({now, h.sequence, std::move(copy)});
    out.push_back(std::move(p.bytes));
  }
  // Buffers beyond what a unit's copies take again are given back: after a
  // burst of large pictures they would stay otherwise.
  if (spare_.size() > kSpareBuffers) spare_.resize(kSpareBuffers);
  if (!next_report_) next_report_ = now;
}

// Drops packets older than the history's age, then the oldest until `room`
// more bytes fit in its budget.
void VideoSender::forget_history(Instant now, std::size_t room) {
  while (!history_.empty() && (now - history_.front().at > config_.history ||
                               history_bytes_ + room > config_.max_history_bytes)) {
    history_bytes_ -= history_.front().packet.size();
    spare_.push_back(std::move(history_.front().packet));  // its buffer holds the next copy
    history_.pop_front();
  }
}

SenderFeedback VideoSender::handle_rtcp(Instant now, const RtcpPacket& packet,
                                        std::vector<std::vector<std::uint8_t>>& retransmit) {
  SenderFeedback f;
  auto take_blocks = [&](const std::vector<ReportBlock>& blocks) {
    for (const auto& b : blocks) {
      if (b.ssrc != config_.ssrc) continue;
      f.report = b;
      loss_ = static_cast<float>(b.fraction_lost) / 256.0f;
      if (b.last_sr != 0) {
        // RFC 3550 6.4.1: RTT = A - LSR - DLSR, all in 1/65536 s.
        const std::uint32_t a = ntp_middle(ntp_of(now));
        const auto rtt = static_cast<std::int64_t>(a) - b.last_sr - b.delay_since_last_sr;
        if (rtt >= 0 && rtt < (std::int64_t{1} << 31)) rtt_ = from_q16(static_cast<std::uint32_t>(rtt));
      }
    }
  };
  if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
    take_blocks(rr->reports);
  } else if (auto* sr = std::get_if<SenderReport>(&packet)) {
    take_blocks(sr->reports);
  } else if (auto* nack = std::get_if<GenericNack>(&packet)) {
    if (nack->media_ssrc == config_.ssrc) {
      for (std::uint16_t seq : nack->lost) {
        // The history holds consecutive sequence numbers, oldest first.
        if (history_.empty()) break;
        const std::size_t at = static_cast<std::uint16_t>(seq - history_.front().sequence);
        if (at >= history_.size() || history_[at].sequence != seq) continue;
        retransmit.push_back(history_[at].packet);
        ++retransmitted_;
      }
    }
  } else if (auto* pli = std::get_if<PictureLossIndication>(&packet)) {
    f.key_frame = pli->media_ssrc == config_.ssrc;
  } else if (auto* fir = std::get_if<FullIntraRequest>(&packet)) {
    for (const auto& e : fir->entries) {
      if (e.ssrc == config_.ssrc) f.key_frame = f.full_intra = true;
    }
  } else if (auto* remb = std::get_if<Remb>(&packet)) {
    if (remb->ssrcs.empty() || std::find(remb->ssrcs.begin(), remb->ssrcs.end(), config_.ssrc) != remb->ssrcs.end())
      f.remb_bps = remb->bitrate_bps;
  }
  return f;
}

std::optional<std::vector<std::uint8_t>> VideoSender::poll_report(Instant now) {
  if (!next_report_ || now < *next_report_) return std::nullopt;
  forget_history(now, 0);
  if (spare_.size() > kSpareBuffers) spare_.resize(kSpareBuffers);
  next_report_ = now + config_.report_interval;
  SenderReport sr{.ssrc = config_.ssrc, .ntp_time = ntp_of(now)};
  // The RTP time that belongs to `now`, from the last unit's media time.
  if (last_rtp_time_ && last_media_at_) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_media_at_).count();
    sr.rtp_time = *last_rtp_time_ + static_cast<std::uint32_t>(since * 90 / 1000);
  }
  sr.packet_count = static_cast<std::uint32_t>(packets_);
  sr.octet_count = static_cast<std::uint32_t>(octets_);
  std::vector<std::uint8_t> out;
  append_rtcp(sr, out);
  append_rtcp(SourceDescription{{{config_.ssrc, {{1, config_.cname}}}}}, out);
  return out;
}

// ---- receiver

VideoReceiver::VideoReceiver(VideoReceiverConfig config) : config_(std::move(config)), assembler_(config_.assembler) {}

void VideoReceiver::handle_rtp(Instant now, const RtpPacketView& p) {
  if (!remote_ssrc_) remote_ssrc_ = p.header.ssrc;
  if (p.header.ssrc != *remote_ssrc_) return;  // one stream per section
  const std::int64_t seq = sequences_.unwrap(p.header.sequence);
  if (!next_report_) next_report_ = now + config_.report_interval;
  if (!base_) {
    base_ = seq;
    highest_ = seq - 1;
  }
  if (seq < *base_) base_ = seq;  // a straggler from before the first packet
  ++received_;
  octets_ += p.payload.size();
  if (seq > highest_) {
    if (seq - highest_ - 1 > static_cast<std::int64_t>(config_.max_missing)) {
      missing_.clear();
      request_key_frame();
    } else {
      for (std::int64_t s = highest_ + 1; s < seq; ++s) missing_.push_back({s, std::nullopt, 0});
      while (missing_.size() > config_.max_missing) missing_.pop_front();
    }
    highest_ = seq;
  } else {
    std::erase_if(missing_, [&](const Missing& m) { return m.sequence == seq; });
  }
  // RFC 3550 A.8 interarrival jitter, at the 90 kHz clock.
  const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() * 90 / 1000;
  const std::int64_t transit = arrival - p.header.timestamp;
  if (last_transit_) {
    const double d = std::abs(static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - *last_transit_))));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
  (void)assembler_.push(now, seq, p.header.timestamp, p.header.marker, p.payload);
}

void VideoReceiver::handle_sender_report(Instant now, const SenderReport& sr) {
  if (remote_ssrc_ && sr.ssrc != *remote_ssrc_) return;
  last_sr_ = ntp_middle(sr.ntp_time);
  last_sr_at_ = now;
}

std::optional<AccessUnit> VideoReceiver::poll_unit(Instant now) {
  auto unit = assembler_.pop(now);
  if (!unit) return unit;
  if (!unit->key_frame && (!unit->contiguous || first_unit_)) request_key_frame();
  first_unit_ = false;
  return unit;
}

void VideoReceiver::request_key_frame(bool full_intra) {
  want_key_frame_ = true;
  want_full_intra_ = want_full_intra_ || full_intra;
}

std::int64_t VideoReceiver::cumulative_lost() const noexcept {
  if (!base_) return 0;
  return highest_ - *base_ + 1 - static_cast<std::int64_t>(received_);
}

ReportBlock VideoReceiver::report_block(bool commit) {
  ReportBlock b;
  b.ssrc = *remote_ssrc_;
  const std::int64_t expected = highest_ - *base_ + 1;
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  const std::int64_t lost_interval = expected_interval - received_interval;
  const float fraction = expected_interval <= 0 || lost_interval <= 0
                             ? 0.0f
                             : static_cast<float>(lost_interval) / static_cast<float>(expected_interval);
  b.fraction_lost = static_cast<std::uint8_t>(std::min(255.0f, fraction * 256.0f));
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(cumulative_lost(), -0x800000, 0x7FFFFF));
  b.highest_sequence = static_cast<std::uint32_t>(highest_);
  b.jitter = static_cast<std::uint32_t>(jitter_);
  if (commit) {
    expected_prior_ = expected;
    received_prior_ = received_;
    loss_ = fraction;
  }
  return b;
}

std::optional<std::vector<std::uint8_t>> VideoReceiver::poll_feedback(Instant now) {
  if (!remote_ssrc_) return std::nullopt;
  const bool report_due = next_report_ && now >= *next_report_;
  const Duration retry = std::max(config_.nack_retry, rtt_.value_or(Duration::zero()));
  std::vector<std::uint16_t> nack;
  for (auto& m : missing_) {
    if (m.tries >= config_.nack_tries || (m.last_sent && now - *m.last_sent < retry)) continue;
    nack.push_back(static_cast<std::uint16_t>(m.sequence));
    m.last_sent = now;
    ++m.tries;
  }
  std::erase_if(missing_, [&](const Missing& m) { return m.tries >= config_.nack_tries && now - *m.last_sent >= retry; });
  const bool key_frame = want_key_frame_ && (!last_key_frame_request_ ||
                                             now - *last_key_frame_request_ >= config_.key_frame_interval);
  if (!report_due && nack.empty() && !key_frame) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The report block goes only in the compound on the report interval, so
  // the sender sees one loss figure per interval however often we NACK.
  ReceiverReport rr{.ssrc = config_.ssrc};
  if (base_ && report_due) {
    ReportBlock b = report_block(true);
    if (last_sr_ && last_sr_at_) {
      b.last_sr = *last_sr_;
      b.delay_since_last_sr = to_q16(now - *last_sr_at_);
    }
    rr.reports.push_back(b);
  }
  append_rtcp(rr, out);
  append_rtcp(SourceDescription{{{config_.ssrc, {{1, config_.cname}}}}}, out);
  if (!nack.empty()) {
    append_rtcp(GenericNack{config_.ssrc, *remote_ssrc_, std::move(nack)}, out);
    ++nacks_sent_;
  }
  if (key_frame) {
    if (want_full_intra_) {
      append_rtcp(FullIntraRequest{config_.ssrc, {{*remote_ssrc_, fir_sequence_++}}}, out);
    } else {
      append_rtcp(PictureLossIndication{config_.ssrc, *remote_ssrc_}, out);
    }
    want_key_frame_ = want_full_intra_ = false;
    last_key_frame_request_ = now;
    ++key_frames_requested_;
  }
  if (report_due) next_report_ = now + config_.report_interval;
  return out;
}

std::optional<Instant> VideoReceiver::deadline() const {
  std::optional<Instant> at = next_report_;
  auto earliest = [&](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  earliest(assembler_.deadline());
  const Duration retry = std::max(config_.nack_retry, rtt_.value_or(Duration::zero()));
  for (const auto& m : missing_) earliest(m.last_sent ? std::optional(*m.last_sent + retry) : std::optional(Instant::min()));
  if (want_key_frame_ && remote_ssrc_) {
    earliest(last_key_frame_request_ ? std::optional(*last_key_frame_request_ + config_.key_frame_interval)
                                     : std::optional(Instant::min()));
  }
  return at;
}

// ---- estimator

void BandwidthEstimator::on_loss_report(float fraction_lost, double sent_bps) {
  if (fraction_lost > 0.10f) {
    estimate_ *= 1.0 - 0.5 * fraction_lost;
  } else if (fraction_lost < 0.02f) {
    // Grow only towards what the link has been shown to carry.
    const double cap = 1.5 * sent_bps + 10'000;
    if (estimate_ < cap) estimate_ = std::min(estimate_ * 1.08, cap);
  }
  if (remb_) estimate_ = std::min(estimate_, *remb_);
  estimate_ = std::max(estimate_, min_);
}

void BandwidthEstimator::on_remb(double bps) {
  remb_ = bps;
  estimate_ = std::max(std::min(estimate_, bps), min_);
}

}  // namespace kz::rtc
