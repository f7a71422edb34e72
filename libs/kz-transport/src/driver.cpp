#include "kz/transport/driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "kz/base/log.hpp"

namespace kz::transport {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("kz_transport::driver");
  return logger;
}

template <typename T>
void reply(ReplySender<T>& slot, std::expected<T, TransportError> value) {
  (void)slot.try_send(std::move(value));
}
void reply_ok(ReplySender<void>& slot) { (void)slot.try_send(std::expected<void, TransportError>{}); }
template <typename T>
void reply_error(ReplySender<T>& slot, TransportError error) {
  (void)slot.try_send(std::expected<T, TransportError>(std::unexpected(std::move(error))));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

IceConnectionState to_transport(rtc::IceConnectionState s) {
  switch (s) {
    case rtc::IceConnectionState::New: return IceConnectionState::New;
    case rtc::IceConnectionState::Checking: return IceConnectionState::Checking;
    case rtc::IceConnectionState::Connected: return IceConnectionState::Connected;
    case rtc::IceConnectionState::Completed: return IceConnectionState::Completed;
    case rtc::IceConnectionState::Disconnected: return IceConnectionState::Disconnected;
  }
  return IceConnectionState::New;
}

StunTransactionId random_transaction_id() {
  StunTransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // OpenSSL's generator never fails once seeded; the engine's own
    // generator is the fallback rather than a fixed id.
    const auto other = rtc::stun::random_transaction_id();
    std::copy(other.begin(), other.end(), id.begin());
  }
  return id;
}

std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The debug form of a duration: "15s", "1.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

std::string printed(const Endpoint& e) { return to_rtc(e).to_string(); }

__extension__ using Wide = unsigned __int128;  // media times scaled without overflow

rtc::MediaDirection to_rtc(OfferVideoDirection d) {
  return d == OfferVideoDirection::SendOnly ? rtc::MediaDirection::SendOnly : rtc::MediaDirection::RecvOnly;
}

}  // namespace

bool is_peer_shutdown_error(const rtc::RtcError& error) {
  return error.kind == rtc::RtcErrorKind::Sctp &&
         error.display().find("shutdown called in non-Established state") != std::string::npos;
}

Driver::Driver(DriverSetup setup)
    : limits_(setup.limits),
      local_fingerprint_(setup.local_fingerprint),
      sockets_(std::move(setup.sockets)),
      engine_(std::move(setup.engine)),
      gathering_timeout_(setup.gathering_timeout),
      disconnect_grace_(setup.disconnect_grace),
      turn_settings_(std::move(setup.turn)),
      offer_video_(setup.offer_video),
      events_(std::move(setup.events)) {}

// ---------------------------------------------------------------------------
// Commands

void Driver::handle_command(TransportCommand command, Instant now) {
  now_ = now;
  using C = TransportCommand;
  // After a close reason only Stats, Close and AddIceServers are served;
  // every other command is dropped with its reply slot (Closed).
  if (close_reason_) {
    if (auto* s = std::get_if<C::Stats>(&command.value)) reply<TransportStats>(s->reply, stats_);
    if (auto* c = std::get_if<C::Close>(&command.value)) reply_ok(c->reply);
    if (auto* a = std::get_if<C::AddIceServers>(&command.value)) on_add_ice_servers(*a, now);
    return;
  }
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::CreateOffer>) on_create_offer(c);
        else if constexpr (std::is_same_v<T, C::AcceptOffer>) on_accept_offer(c);
        else if constexpr (std::is_same_v<T, C::AcceptAnswer>) on_accept_answer(c);
        else if constexpr (std::is_same_v<T, C::AddRemoteCandidate>) on_add_remote_candidate(c);
        else if constexpr (std::is_same_v<T, C::BindRemoteFingerprint>) on_bind_remote_fingerprint(c);
        else if constexpr (std::is_same_v<T, C::SdpFingerprint>) reply<std::optional<Fingerprint32>>(c.reply, sdp_fingerprint_);
        else if constexpr (std::is_same_v<T, C::Send>) on_send(c);
        else if constexpr (std::is_same_v<T, C::WriteVideo>) on_write_video(c, now);
        else if constexpr (std::is_same_v<T, C::RequestKeyFrame>) on_request_key_frame(c);
        else if constexpr (std::is_same_v<T, C::Stats>) reply<TransportStats>(c.reply, stats_);
        else if constexpr (std::is_same_v<T, C::Close>) {
          close_transport(CloseReason::Local{});
          reply_ok(c.reply);
        } else if constexpr (std::is_same_v<T, C::AddIceServers>) on_add_ice_servers(c, now);
      },
      command.value);
}

void Driver::handle_commands_closed(Instant now) {
  now_ = now;
  commands_closed_ = true;
  close_transport(CloseReason::Local{});
}

bool Driver::fingerprint_mismatch_recorded() const {
  return close_reason_ && close_reason_->is<CloseReason::FingerprintMismatch>();
}

void Driver::on_create_offer(TransportCommand::CreateOffer& c) {
  if (offer_state_ != 0) return reply_error(c.reply, TransportError::InvalidState{"oferta já criada ou aceita"});
  rtc::ChangeSet changes;
  std::optional<Video> video;
  if (offer_video_) {
    const auto direction = to_rtc(*offer_video_);
    video = Video{changes.add_video(direction), direction};
  }
  changes.add_channel({std::string(kCtlLabel), true, ""});
  changes.add_channel({std::string(kBulkLabel), true, ""});
  auto pending = engine_.create_offer(changes);
  if (!pending) return reply_error(c.reply, engine_error(std::move(pending.error())));
  if (!*pending) return reply_error(c.reply, TransportError::InvalidState{"oferta sem mudanças"});
  if (video && !video_) video_ = std::move(video);
  std::string text = rtc::write_sdp((*pending)->offer);
  pending_offer_ = std::move(**pending);
  offer_state_ = 1;
  reply<std::string>(c.reply, std::move(text));
}

void Driver::on_accept_offer(TransportCommand::AcceptOffer& c) {
  if (offer_state_ != 0) return reply_error(c.reply, TransportError::InvalidState{"oferta já criada ou aceita"});
  auto offer = rtc::parse_sdp(c.sdp);
  if (!offer) return reply_error(c.reply, TransportError::Sdp{offer.error().display()});
  auto announced = verify_remote_fingerprint(c.sdp);
  if (!announced) return reply_error(c.reply, std::move(announced.error()));
  auto answer = engine_.accept_offer(*offer);
  if (!answer) return reply_error(c.reply, engine_error(std::move(answer.error())));
  offer_state_ = 2;
  sdp_fingerprint_ = *announced;
  check_peer_fingerprint();
  if (fingerprint_mismatch_recorded()) return reply_error(c.reply, TransportError::FingerprintMismatch{});
  reply<std::string>(c.reply, rtc::write_sdp(*answer));
}

void Driver::on_accept_answer(TransportCommand::AcceptAnswer& c) {
  auto pending = std::exchange(pending_offer_, std::nullopt);
  if (!pending) return reply_error(c.reply, TransportError::InvalidState{"não há oferta pendente"});
  auto answer = rtc::parse_sdp(c.sdp);
  if (!answer) return reply_error(c.reply, TransportError::Sdp{answer.error().display()});
  auto announced = verify_remote_fingerprint(c.sdp);
  if (!announced) return reply_error(c.reply, std::move(announced.error()));
  auto accepted = engine_.accept_answer(std::move(*pending), *answer);
  if (!accepted) return reply_error(c.reply, engine_error(std::move(accepted.error())));
  offer_state_ = 2;
  sdp_fingerprint_ = *announced;
  check_peer_fingerprint();
  if (fingerprint_mismatch_recorded()) return reply_error(c.reply, TransportError::FingerprintMismatch{});
  reply_ok(c.reply);
}

void Driver::on_add_remote_candidate(TransportCommand::AddRemoteCandidate& c) {
  std::string_view text = trim(c.candidate);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) return reply_ok(c.reply);
  if (remote_candidates_ >= limits_.max_remote_candidates)
    return reply_error(c.reply, TransportError::IceCandidate{"candidatos remotos demais"});
  auto candidate = rtc::parse_candidate(text);
  if (!candidate) return reply_error(c.reply, TransportError::IceCandidate{candidate.error().display()});
  if (!candidate->is_udp())
    return reply_error(c.reply, TransportError::IceCandidate{"só candidatos UDP são aceitos"});
  ++remote_candidates_;
  // The agent may still leave it unpaired (an mDNS name, its own limit).
  (void)engine_.add_remote_candidate(*candidate);
  reply_ok(c.reply);
}

void Driver::on_bind_remote_fingerprint(TransportCommand::BindRemoteFingerprint& c) {
  if (bound_fingerprint_ && *bound_fingerprint_ != c.fingerprint)
    return reply_error(c.reply, TransportError::InvalidState{"fingerprint já vinculado"});
  bound_fingerprint_ = c.fingerprint;
  check_peer_fingerprint();
  if (fingerprint_mismatch_recorded()) return reply_error(c.reply, TransportError::FingerprintMismatch{});
  reply_ok(c.reply);
}

void Driver::on_send(TransportCommand::Send& c) {
  if (!verified_) return reply_error(c.reply, TransportError::FingerprintNotBound{});
  auto found = std::find_if(channels_.begin(), channels_.end(), [&](const auto& e) { return e.second == c.channel; });
  if (found == channels_.end()) return reply_error(c.reply, TransportError::InvalidState{"canal ainda não aberto"});
  if (!engine_.channel(found->first)) return reply_error(c.reply, TransportError::InvalidState{"canal fechado"});
  auto written = engine_.write_channel(found->first, true, c.data);
  if (!written) return reply_error(c.reply, engine_error(std::move(written.error())));
  if (!*written) return reply_error(c.reply, TransportError::Backpressure{});
  ++stats_.messages_sent;
  reply_ok(c.reply);
}

void Driver::on_write_video(TransportCommand::WriteVideo& c, Instant now) {
  if (!verified_) return reply_error(c.reply, TransportError::FingerprintNotBound{});
  if (!video_) return reply_error(c.reply, TransportError::InvalidState{"sessão sem vídeo"});
  if (video_->direction != rtc::MediaDirection::SendOnly && video_->direction != rtc::MediaDirection::SendRecv)
    return reply_error(c.reply, TransportError::InvalidState{"vídeo negociado só para recebimento"});
  auto writer = engine_.media_writer(video_->mid);
  if (!writer) return reply_error(c.reply, TransportError::InvalidState{"vídeo indisponível"});
  const auto types = writer->payload_types();
  std::optional<std::uint8_t> pt;
  for (const auto& p : writer->payload_params()) {
    if (std::find(types.begin(), types.end(), p.payload_type) != types.end() && iequals(p.codec, "H264")) {
      pt = p.payload_type;
      break;
    }
  }
  if (!pt) return reply_error(c.reply, TransportError::InvalidState{"H.264 não negociado"});
  auto written = writer->write(*pt, now, c.rtp_time, c.data);
  if (!written) return reply_error(c.reply, engine_error(std::move(written.error())));
  ++stats_.frames_sent;
  reply_ok(c.reply);
}

void Driver::on_request_key_frame(TransportCommand::RequestKeyFrame& c) {
  std::optional<rtc::MediaWriter> writer;
  if (video_) writer = engine_.media_writer(video_->mid);
  if (!writer) return reply_error(c.reply, TransportError::InvalidState{"sem vídeo de entrada"});
  auto asked = writer->request_key_frame(rtc::EngineEvent::KeyFrameKind::PictureLoss);
  if (!asked) return reply_error(c.reply, engine_error(std::move(asked.error())));
  reply_ok(c.reply);
}

void Driver::request_key_frame_quietly() {
  if (!video_) return;
  if (auto writer = engine_.media_writer(video_->mid))
    (void)writer->request_key_frame(rtc::EngineEvent::KeyFrameKind::PictureLoss);
}

void Driver::on_add_ice_servers(TransportCommand::AddIceServers& c, Instant now) {
  server_list_received_ = true;
  gathering_deadline_ = now + gathering_timeout_;
  const auto locals = sockets_->locals();
  for (const auto& server : c.servers) {
    for (const auto& local : locals) {
      if (local.address().is_v4() != server.address.address().is_v4()) continue;
      if (!server.credentials) {
        probes_.push_back(StunProbe{now, local, server.address, random_transaction_id(), 0, false});
      } else {
        auto opened = turn_relay_open(local, server.address, server.credentials->username,
                                      server.credentials->password.view(), now, turn_settings_);
        send_all(opened.datagrams);
        relays_.push_back(std::move(opened.relay));
      }
    }
  }
  run_gathering_timers(now);
}

// ---------------------------------------------------------------------------
// Peer authentication and delivery

std::expected<Fingerprint32, TransportError> Driver::verify_remote_fingerprint(std::string_view sdp) {
  auto fail = [this](std::string text) -> std::expected<Fingerprint32, TransportError> {
    TransportError error = TransportError::Sdp{std::move(text)};
    close_transport(CloseReason::ProtocolViolation{error.display()});
    return std::unexpected(std::move(error));
  };
  std::optional<Fingerprint32> seen;
  std::string_view rest = sdp;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.size() > 13 && line.starts_with("a=fingerprint:")) {
      std::string_view value = line.substr(14);
      const auto space = value.find(' ');
      if (space == std::string_view::npos) return fail("a=fingerprint malformado");
      const std::string_view algorithm = value.substr(0, space);
      if (!iequals(algorithm, "sha-256"))
        return fail(fmt::format("fingerprint DTLS com algoritmo não aceito: {}", algorithm));
      auto bytes = parse_fingerprint_hex(trim(value.substr(space + 1)));
      if (!bytes) return fail("a=fingerprint com hex inválido");
      if (bytes->size() != 32) return fail("fingerprint sha-256 com tamanho inválido");
      Fingerprint32 fp{};
      std::copy(bytes->begin(), bytes->end(), fp.begin());
      if (seen && *seen != fp) return fail("SDP com fingerprints DTLS divergentes");
      seen = fp;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!seen) return fail("SDP remoto sem fingerprint DTLS (DTLS-SRTP obrigatório)");
  return *seen;
}

void Driver::check_peer_fingerprint() {
  if (!bound_fingerprint_ || !sdp_fingerprint_) return;
  if (*bound_fingerprint_ != *sdp_fingerprint_) return close_transport(CloseReason::FingerprintMismatch{});
  if (!connected_ || verified_) return;
  auto presented = engine_.peer_fingerprint();
  if (!presented) return close_transport(CloseReason::FingerprintMismatch{});
  auto parsed = parse_dtls_fingerprint(presented->algorithm, presented->digest);
  if (!parsed || parsed->bytes != *bound_fingerprint_) return close_transport(CloseReason::FingerprintMismatch{});
  verified_ = true;
  deliver_event(TransportEvent::Connected{local_fingerprint_});
  while (!backlog_.empty() && !close_reason_) {
    auto event = std::move(backlog_.front());
    backlog_.pop_front();
    deliver_event(std::move(event));
  }
}

void Driver::deliver_event(TransportEvent event) {
  if (close_reason_) return;
  const bool media = event.is<TransportEvent::MediaReceived>();
  switch (events_.try_send(event)) {
    case kz::base::SendStatus::Sent:
    case kz::base::SendStatus::Closed: return;
    case kz::base::SendStatus::Full: break;
  }
  if (media) {
    ++stats_.frames_dropped;
    request_key_frame_quietly();
    return;
  }
  close_transport(CloseReason::EventBacklog{});
}

void Driver::queue_event(TransportEvent event) {
  if (close_reason_) return;
  if (verified_) return deliver_event(std::move(event));
  if (backlog_.size() < limits_.max_events_before_binding) {
    backlog_.push_back(std::move(event));
    return;
  }
  close_transport(CloseReason::ProtocolViolation{"eventos demais antes da vinculação do fingerprint"});
}

void Driver::close_transport(CloseReason reason) {
  if (close_reason_) return;
  log()->warn("sessão encerrada: {}", reason.debug_string());
  close_reason_ = std::move(reason);
  backlog_.clear();
  // Our engine's disconnect cannot fail; it reports its completion as an event.
  engine_.disconnect(now_);
}

void Driver::fail_transport(const TransportError& error) {
  if (!close_reason_) close_reason_ = CloseReason::Failed{error.display()};
  backlog_.clear();
  engine_closed_ = true;
}

void Driver::on_engine_event(rtc::EngineEvent event, Instant now) {
  using E = rtc::EngineEvent;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::DtlsConnected>) {
          connected_ = true;
          check_peer_fingerprint();
        } else if constexpr (std::is_same_v<T, E::IceStateChanged>) {
          if (e.state == rtc::IceConnectionState::Connected || e.state == rtc::IceConnectionState::Completed) {
            disconnected_since_.reset();
          } else if (e.state == rtc::IceConnectionState::Disconnected) {
            if (!disconnected_since_) disconnected_since_ = now;
          }
          deliver_event(TransportEvent::IceState{to_transport(e.state)});
        } else if constexpr (std::is_same_v<T, E::MediaAdded>) {
          if (!video_) video_ = Video{e.mid, e.direction};
        } else if constexpr (std::is_same_v<T, E::MediaData>) {
          if (!video_ || e.mid != video_->mid) return;
          if (e.data.size() > limits_.max_access_unit)
            return close_transport(CloseReason::ProtocolViolation{
                fmt::format("unidade de acesso de {} bytes acima do limite", e.data.size())});
          ++stats_.frames_received;
          std::uint64_t ticks = e.time;
          if (e.clock_rate != 90'000 && e.clock_rate != 0)
            ticks = static_cast<std::uint64_t>(static_cast<Wide>(e.time) * 90'000u / e.clock_rate);
          const std::size_t length = e.data.size();
          queue_event(TransportEvent::MediaReceived{std::move(e.data), length, ticks, e.key_frame, e.contiguous});
        } else if constexpr (std::is_same_v<T, E::ChannelOpen>) {
          admit_channel(e.id, e.label);
        } else if constexpr (std::is_same_v<T, E::ChannelData>) {
          const auto found = channels_.find(e.id);
          if (found == channels_.end()) return;
          const ChannelKind kind = found->second;
          const std::uint64_t limit = kind == ChannelKind::Ctl ? limits_.max_ctl_message : limits_.max_bulk_message;
          if (e.data.size() > limit)
            return close_transport(CloseReason::ProtocolViolation{
                fmt::format("mensagem de {} bytes acima do limite de {} em {}", e.data.size(), limit,
                            kind == ChannelKind::Ctl ? kCtlLabel : kBulkLabel)});
          ++stats_.messages_received;
          queue_event(TransportEvent::ChannelData{kind, std::move(e.data)});
        } else if constexpr (std::is_same_v<T, E::ChannelClosed>) {
          const auto found = channels_.find(e.id);
          if (found == channels_.end()) return;
          const ChannelKind kind = found->second;
          channels_.erase(found);
          queue_event(TransportEvent::ChannelClosed{kind});
        } else if constexpr (std::is_same_v<T, E::KeyFrameRequested>) {
          queue_event(TransportEvent::KeyFrameRequested{});
        } else if constexpr (std::is_same_v<T, E::PeerStats>) {
          on_peer_stats(e);
        } else if constexpr (std::is_same_v<T, E::EgressBitrateEstimate>) {
          if (e.kind == E::EstimateKind::TransportWide) stats_.egress_estimate_bps = saturate(std::ceil(e.bps));
        } else if constexpr (std::is_same_v<T, E::Closed>) {
          if (!close_reason_) close_reason_ = CloseReason::Remote{};
          backlog_.clear();
          engine_closed_ = true;
        }
        // Selected pair changes, raw RTP/RTCP, application data and
        // buffered-amount-low reports carry nothing for the session.
      },
      event.value);
}

void Driver::admit_channel(std::uint16_t id, const std::string& label) {
  std::optional<ChannelKind> kind;
  if (label == kCtlLabel) kind = ChannelKind::Ctl;
  else if (label == kBulkLabel) kind = ChannelKind::Bulk;
  // Ordered and fully reliable, however the stream id was agreed.
  const auto info = engine_.channel(id);
  const bool reliable = info && info->ordered && !info->max_retransmits && !info->max_lifetime_ms;
  const bool duplicate =
      kind && std::any_of(channels_.begin(), channels_.end(), [&](const auto& e) { return e.second == *kind; });
  if (!kind || !reliable || duplicate)
    return close_transport(CloseReason::ProtocolViolation{fmt::format("DataChannel não permitido: {}", label)});
  channels_[id] = *kind;
  queue_event(TransportEvent::ChannelOpen{*kind});
}

void Driver::on_peer_stats(const rtc::EngineEvent::PeerStats& sample) {
  if (last_stats_) {
    const auto elapsed = std::chrono::duration<double>(sample.at - last_stats_->first).count();
    if (elapsed > 0) {
      auto rate = [elapsed](std::uint64_t now_bytes, std::uint64_t old_bytes) {
        const double delta = now_bytes >= old_bytes ? static_cast<double>(now_bytes - old_bytes) : 0.0;
        return saturate(8.0 * delta / elapsed);
      };
      stats_.bitrate_received = rate(sample.bytes_received, last_stats_->second.first);
      stats_.bitrate_sent = rate(sample.bytes_sent, last_stats_->second.second);
    }
  }
  last_stats_ = {sample.at, {sample.bytes_received, sample.bytes_sent}};
  stats_.bytes_received = sample.bytes_received;
  stats_.bytes_sent = sample.bytes_sent;
  stats_.egress_loss = sample.egress_loss;
  stats_.ingress_loss = sample.ingress_loss;
  if (sample.selected_pair) {
    stats_.selected_pair = {to_endpoint(sample.selected_pair->local), to_endpoint(sample.selected_pair->remote)};
    stats_.rtt = sample.selected_pair->rtt ? sample.selected_pair->rtt : sample.rtt;
  } else {
    stats_.rtt = sample.rtt;
  }
  if (verified_) (void)events_.try_send(TransportEvent::Stats{stats_});
}

// ---------------------------------------------------------------------------
// Datagrams, timers, gathering

void Driver::handle_datagram(InboundDatagram d, Instant now) {
  now_ = now;
  if (auto success = parse_binding_success(d.data)) {
    for (auto& probe : probes_) {
      if (probe.done || probe.transaction_id != success->transaction_id || probe.server != d.source ||
          probe.local != d.local)
        continue;
      probe.done = true;
      if (success->mapped != probe.local)
        add_local_candidate(rtc::make_server_reflexive_candidate(to_rtc(success->mapped), to_rtc(probe.local), "udp"));
      return;
    }
  }
  for (auto& relay : relays_) {
    if (relay.server != d.source || relay.local != d.local) continue;
    auto out = turn_relay_receive(relay, d.data, now);
    send_all(out.datagrams);
    if (out.relayed_address)
      add_local_candidate(rtc::make_relayed_candidate(to_rtc(*out.relayed_address), to_rtc(d.local), "udp"));
    if (relay.relayed) {
      const Endpoint relayed = *relay.relayed;
      for (const auto& r : out.received) feed_engine(now, r.peer, relayed, r.data);
    }
    return;
  }
  feed_engine(now, d.source, d.local, d.data);
}

void Driver::feed_engine(Instant now, const Endpoint& source, const Endpoint& destination,
                         std::span<const std::uint8_t> data) {
  if (!rtc::classify_datagram(data)) return;
  auto fed = engine_.handle_input(now, rtc::Receive{to_rtc(source), to_rtc(destination), data});
  if (fed) return;
  log()->debug("entrada recusada de {}: {}", printed(source), fed.error().display());
  if (engine_closed_) fail_transport(engine_error(std::move(fed.error())));
}

void Driver::add_local_candidate(std::expected<rtc::Candidate, rtc::RtcError> candidate) {
  if (!candidate) {
    log()->debug("candidato coletado inválido: {}", candidate.error().display());
    return;
  }
  auto added = engine_.add_local_candidate(std::move(*candidate));
  if (added) deliver_event(TransportEvent::LocalCandidate{rtc::render_candidate(*added)});
}

void Driver::handle_timeout(Instant now) {
  now_ = now;
  auto fed = engine_.handle_timeout(now);
  if (!fed) return fail_transport(engine_error(std::move(fed.error())));
  run_gathering_timers(now);
  if (disconnected_since_ && now - *disconnected_since_ >= disconnect_grace_) {
    disconnected_since_.reset();
    close_transport(CloseReason::Failed{fmt::format("ICE desconectado por mais de {}", duration_text(disconnect_grace_))});
  }
}

void Driver::run_gathering_timers(Instant now) {
  if (gathering_deadline_ && now >= *gathering_deadline_) {
    for (auto& probe : probes_) probe.done = true;
    for (auto& relay : relays_) send_all(turn_relay_on_timer(relay, now, true));
    return;
  }
  for (auto& probe : probes_) {
    if (probe.done) continue;
    if (probe.attempts >= kProbeMaxAttempts) {
      probe.done = true;
      continue;
    }
    if (now < probe.next_send) continue;
    if (sockets_->has(probe.local)) (void)sockets_->send(probe.local, probe.server, build_binding_request(probe.transaction_id));
    ++probe.attempts;
    probe.next_send = now + kProbeBaseInterval * (1u << probe.attempts);
  }
  for (auto& relay : relays_) send_all(turn_relay_on_timer(relay, now, false));
}

std::optional<Instant> Driver::next_driver_deadline() const {
  std::optional<Instant> at;
  auto take = [&at](Instant t) {
    if (!at || t < *at) at = t;
  };
  bool probe_left = false;
  bool relay_pending = false;
  for (const auto& probe : probes_) {
    if (probe.done) continue;
    probe_left = true;
    take(probe.next_send);
  }
  for (const auto& relay : relays_) {
    if (relay.state == RelayState::Pending) relay_pending = true;
    if (relay.state != RelayState::Failed && relay.deadline) take(*relay.deadline);
  }
  if (gathering_deadline_ && (!server_list_received_ || probe_left || relay_pending)) take(*gathering_deadline_);
  if (disconnected_since_) take(*disconnected_since_ + disconnect_grace_);
  return at;
}

void Driver::signal_gathering_done() {
  if (!server_list_received_ || gathering_done_) return;
  const bool probe_left = std::any_of(probes_.begin(), probes_.end(), [](const auto& p) { return !p.done; });
  const bool relay_pending =
      std::any_of(relays_.begin(), relays_.end(), [](const auto& r) { return r.state == RelayState::Pending; });
  if (probe_left || relay_pending) return;
  gathering_done_ = true;
  deliver_event(TransportEvent::GatheringDone{});
}

void Driver::send_transmit(const OutgoingDatagram& datagram) {
  if (!sockets_->has(datagram.source)) return;
  (void)sockets_->send(datagram.source, datagram.destination, datagram.data);
}

void Driver::send_all(const std::vector<OutgoingDatagram>& datagrams) {
  for (const auto& d : datagrams) send_transmit(d);
}

void Driver::flush_engine_datagrams() {
  std::size_t i = 0;
  std::vector<std::span<const std::uint8_t>> run;
  while (i < outgoing_.size()) {
    const auto& first = outgoing_[i];
    std::size_t j = i;
    run.clear();
    while (j < outgoing_.size() && outgoing_[j].source == first.source && outgoing_[j].destination == first.destination) {
      run.emplace_back(outgoing_[j].bytes);
      ++j;
    }
    const Endpoint destination = to_endpoint(first.destination);
    sockets_->send_many(to_endpoint(first.source), destination, run, [&](std::size_t, std::error_code ec) {
      log()->debug("send_to {}: {}", printed(destination), ec.message());
    });
    i = j;
  }
  outgoing_.clear();
}

void Driver::transport_poll(Instant now) {
  // Whatever the engine emits in this poll leaves before the poll returns.
  struct Flush {
    Driver& d;
    ~Flush() { d.flush_engine_datagrams(); }
  } flush{*this};
  for (;;) {
    auto output = engine_.poll_output();
    if (!output) {
      if (is_peer_shutdown_error(output.error())) {
        if (!close_reason_) close_reason_ = CloseReason::Remote{};
        backlog_.clear();
        engine_closed_ = true;
      } else {
        fail_transport(engine_error(std::move(output.error())));
      }
      engine_timeout_.reset();
      return;
    }
    if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
      engine_timeout_ = timeout->at == Instant::max() ? std::nullopt : std::optional<Instant>(timeout->at);
      return;
    }
    if (auto* t = std::get_if<rtc::Transmit>(&*output)) {
      const Endpoint source = to_endpoint(t->source);
      const Endpoint destination = to_endpoint(t->destination);
      if (sockets_->has(source)) {
        outgoing_.push_back(std::move(*t));
        continue;
      }
      auto relay = std::find_if(relays_.begin(), relays_.end(),
                                [&](const TurnRelay& r) { return r.relayed && *r.relayed == source; });
      if (relay != relays_.end()) {
        send_all(turn_relay_send(*relay, destination, t->bytes, now));
        continue;
      }
      log()->debug("sem socket para a origem {}", printed(source));
      continue;
    }
    on_engine_event(std::get<rtc::EngineEvent>(std::move(*output)), now);
  }
}

void Driver::finish_step(Instant now) {
  now_ = now;
  transport_poll(now);
  if (engine_closed_) return;
  signal_gathering_done();
}

std::optional<Instant> Driver::wake_at() const {
  auto own = next_driver_deadline();
  if (!engine_timeout_) return own;
  if (!own) return engine_timeout_;
  return std::min(*engine_timeout_, *own);
}

CloseReason Driver::end(Instant now) {
  for (auto& relay : relays_) send_all(turn_relay_close(relay, now));
  if (close_reason_) return *close_reason_;
  return CloseReason::Failed{"motor WebRTC encerrado"};
}

}  // namespace kz::transport
