#include "engine_media.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace kz::rtc {

namespace {

RtcError invalid(std::string text) { return RtcError(RtcErrorKind::InvalidState, std::move(text)); }

bool sends(MediaDirection d) { return d == MediaDirection::SendOnly || d == MediaDirection::SendRecv; }
bool receives(MediaDirection d) { return d == MediaDirection::RecvOnly || d == MediaDirection::SendRecv; }

std::string random_cname() {
  unsigned char raw[8] = {};
  if (RAND_bytes(raw, sizeof raw) != 1) return "kz";
  std::string s = "kz-";
  for (auto b : raw) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

EngineMedia::EngineMedia(const EngineConfig& config)
    : config_(config), sender_start_(VideoSender::with_random_start(0, "").config()), cname_(random_cname()) {
  sender_start_.cname = cname_;
  if (config_.initial_bitrate_bps) estimator_.emplace(static_cast<double>(*config_.initial_bitrate_bps));
}

void EngineMedia::negotiated(const std::optional<NegotiatedVideo>& video, std::deque<EngineEvent>& events) {
  video_ = video;
  if (!video_) return;
  if (sends(video_->local_direction)) {
    auto c = sender_start_;
    c.payload_type = video_->payload_type;
    c.playout_delay_id = video_->playout_delay_id;
    sender_.emplace(std::move(c));
  }
  if (receives(video_->local_direction)) {
    VideoReceiverConfig c;
    c.payload_type = video_->payload_type;
    c.ssrc = sender_start_.ssrc;  // our reports come from the same source as our stream
    c.cname = cname_;
    c.assembler.max_access_unit = config_.max_access_unit;
    receiver_.emplace(std::move(c));
  }
  events.push_back({EngineEvent::MediaAdded{video_->mid, video_->local_direction}});
}

bool EngineMedia::on_rtp(Instant now, std::span<const std::uint8_t> packet, std::deque<EngineEvent>& events,
                         const Send& send) {
  if (!receiver_) return false;
  auto v = parse_rtp(packet);
  if (!v || v->header.payload_type != video_->payload_type) return false;
  receiver_->handle_rtp(now, *v);
  drain_units(now, events);
  send_feedback(now, send);
  return true;
}

void EngineMedia::drain_units(Instant now, std::deque<EngineEvent>& events) {
  while (auto unit = receiver_->poll_unit(now)) {
    const std::int64_t t = unit_times_.unwrap(unit->timestamp);
    if (!first_unit_time_) first_unit_time_ = t;
    EngineEvent::MediaData d;
    d.mid = video_->mid;
    d.payload_type = video_->payload_type;
    d.clock_rate = 90000;
    d.time = static_cast<std::uint64_t>(std::max<std::int64_t>(0, t - *first_unit_time_));
    d.data = std::move(unit->data);
    d.key_frame = unit->key_frame;
    d.contiguous = unit->contiguous;
    events.push_back({std::move(d)});
  }
}

void EngineMedia::send_feedback(Instant now, const Send& send) {
  if (!receiver_) return;
  while (auto fb = receiver_->poll_feedback(now)) {
    if (!send(std::move(*fb), true)) break;
  }
}

void EngineMedia::on_rtcp(Instant now, std::span<const std::uint8_t> packet, std::deque<EngineEvent>& events,
                          const Send& send) {
  auto packets = parse_rtcp(packet);
  if (!packets) return;
  for (const auto& p : *packets) {
    if (receiver_) {
      if (auto* sr = std::get_if<SenderReport>(&p)) receiver_->handle_sender_report(now, *sr);
    }
    if (!sender_) continue;
    std::vector<std::vector<std::uint8_t>> again;
    const SenderFeedback f = sender_->handle_rtcp(now, p, again);
    for (auto& r : again) (void)send(std::move(r), false);
    if (f.key_frame) {
      events.push_back({EngineEvent::KeyFrameRequested{
          video_->mid, f.full_intra ? EngineEvent::KeyFrameKind::FullIntra : EngineEvent::KeyFrameKind::PictureLoss}});
    }
    if (receiver_ && sender_->rtt()) receiver_->set_rtt(*sender_->rtt());
    if (!estimator_) continue;
    bool changed = false;
    if (f.remb_bps) {
      estimator_->on_remb(static_cast<double>(*f.remb_bps));
      changed = true;
    }
    if (f.report) {
      double sent_bps = 0;
      if (last_loss_report_ && now > *last_loss_report_) {
        const double seconds = std::chrono::duration<double>(now - *last_loss_report_).count();
        sent_bps = 8.0 * static_cast<double>(sender_->octets_sent() - octets_at_loss_report_) / seconds;
      }
      if (last_loss_report_) {
        estimator_->on_loss_report(static_cast<float>(f.report->fraction_lost) / 256.0f, sent_bps);
        changed = true;
      }
      last_loss_report_ = now;
      octets_at_loss_report_ = sender_->octets_sent();
    }
    if (changed) {
      events.push_back({EngineEvent::EgressBitrateEstimate{EngineEvent::EstimateKind::TransportWide,
                                                           estimator_->estimate()}});
    }
  }
}

void EngineMedia::on_timeout(Instant now, bool connected, const std::optional<CandidatePairInfo>& pair,
                             std::deque<EngineEvent>& events, const Send& send) {
  if (!connected) return;
  if (sender_) {
    if (auto sr = sender_->poll_report(now)) (void)send(std::move(*sr), true);
  }
  if (receiver_) {
    drain_units(now, events);
    send_feedback(now, send);
  }
  if (!next_stats_) next_stats_ = now + config_.stats_interval;
  if (now >= *next_stats_) {
    next_stats_ = now + config_.stats_interval;
    EngineEvent::PeerStats s;
    s.at = now;
    s.bytes_received = bytes_received_;
    s.bytes_sent = bytes_sent_;
    if (sender_) {
      s.egress_loss = sender_->loss();
      s.rtt = sender_->rtt();
    }
    if (receiver_) s.ingress_loss = receiver_->loss();
    s.selected_pair = pair;
    events.push_back({std::move(s)});
  }
}

std::optional<Instant> EngineMedia::deadline(bool connected) const {
  if (!connected) return std::nullopt;
  std::optional<Instant> at = next_stats_ ? next_stats_ : std::optional(Instant::min());
  auto earliest = [&](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  if (sender_) earliest(sender_->deadline());
  if (receiver_) earliest(receiver_->deadline());
  return at;
}

std::expected<void, RtcError> EngineMedia::write(Instant now, std::uint8_t pt, std::uint64_t media_time_90k,
                                                 std::span<const std::uint8_t> access_unit, const Send& send) {
  if (!sender_) return std::unexpected(invalid("video not negotiated for sending"));
  if (pt != sender_->config().payload_type)
    return std::unexpected(invalid(fmt::format("payload type {} not negotiated", pt)));
  if (access_unit.empty()) return std::unexpected(invalid("empty access unit"));
  std::vector<std::vector<std::uint8_t>> packets;
  sender_->write(now, media_time_90k, access_unit, packets);
  for (auto& p : packets) {
    auto r = send(std::move(p), false);
    if (!r) return r;
  }
  if (auto sr = sender_->poll_report(now)) (void)send(std::move(*sr), true);
  return {};
}

std::expected<void, RtcError> EngineMedia::request_key_frame(EngineEvent::KeyFrameKind kind) {
  if (!receiver_) return std::unexpected(invalid("no incoming video"));
  receiver_->request_key_frame(kind == EngineEvent::KeyFrameKind::FullIntra);
  return {};
}

}  // namespace kz::rtc
