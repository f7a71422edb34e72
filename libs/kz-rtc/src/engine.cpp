#include "kz/rtc/engine.hpp"

#include <map>

#include <fmt/format.h>

#include "engine_media.hpp"
#include "kz/rtc/sctp.hpp"

namespace kz::rtc {
namespace {

RtcError invalid(std::string text) { return RtcError(RtcErrorKind::InvalidState, std::move(text)); }

// How long disconnect() lets the SCTP shutdown take before closing DTLS anyway.
constexpr Duration kSctpShutdownWait = std::chrono::seconds(2);

}  // namespace

std::string ChangeSet::add_video(MediaDirection direction) {
  video_ = direction;
  return "0";  // the offer builder puts video first
}

void ChangeSet::add_channel(DataChannelConfig channel) { channels_.push_back(std::move(channel)); }

struct Engine::Impl {
  EngineConfig config;
  DtlsCertificate certificate;
  IceAgent ice;
  std::optional<DtlsEndpoint> dtls;
  std::optional<SrtpSession> srtp_out;
  std::optional<SrtpSession> srtp_in;
  std::optional<Negotiated> negotiated;
  bool started = false;
  bool dtls_started = false;
  bool dtls_reported = false;
  bool failure_reported = false;
  bool closed = false;
  std::deque<Transmit> transmits;
  std::deque<EngineEvent> events;
  std::deque<std::vector<std::uint8_t>> held;
  // Media: the video section's streams, estimate and statistics.
  EngineMedia media;

  // --- data channels ---
  struct Channel {
    DataChannelInfo info;
    bool acked = false;       // until the peer's ACK our messages go ordered
    bool reset_sent = false;  // our outgoing stream is reset (closing)
    bool wants_low = false;   // wrote past the low mark; waits for BufferedAmountLow
  };
  std::optional<SctpAssociation> sctp;
  std::vector<DataChannelConfig> offered_channels;  // ours, opened once SCTP is up
  std::map<std::uint16_t, Channel> channels;
  std::optional<RtcError> sctp_failure;
  bool sctp_failure_reported = false;
  std::uint16_t next_stream = 0;
  std::optional<Instant> closing_until;  // disconnect() waits for the SCTP shutdown
  bool sctp_shut_down = false;

  Impl(EngineConfig c, DtlsCertificate cert)
      : config(std::move(c)),
        certificate(std::move(cert)),
        ice(IceRole::Controlled, random_ice_credentials(), config.ice),
        media(config) {}

  bool media_connected() const { return srtp_out.has_value() && !closed; }

  // How the media half sends: SRTP or SRTCP, then the selected pair.
  EngineMedia::Send media_send() {
    return [this](std::vector<std::uint8_t> packet, bool rtcp) -> std::expected<void, RtcError> {
      if (!srtp_out) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTP before DTLS is connected"));
      if (!may_send()) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "no candidate pair with the peer's consent"));
      auto r = rtcp ? srtp_out->protect_rtcp(packet) : srtp_out->protect_rtp(packet);
      if (!r) return r;
      send_on_pair(std::move(packet));
      return {};
    };
  }

  bool may_send() const {
    return ice.selected_pair() && ice.state() != IceConnectionState::Disconnected && !closed;
  }

  void send_on_pair(std::vector<std::uint8_t> bytes) {
    const auto pair = ice.selected_pair();
    transmits.push_back({pair->local, pair->remote, std::move(bytes)});
  }

  // Moves whatever ICE and DTLS produced into the engine's queues.
  void pump(Instant now) {
    while (auto t = ice.poll_transmit()) transmits.push_back({t->source, t->destination, std::move(t->bytes)});
    while (auto e = ice.poll_event()) {
      if (auto* s = std::get_if<IceEvent::StateChanged>(&e->value)) {
        events.push_back({EngineEvent::IceStateChanged{s->state}});
      } else if (auto* p = std::get_if<IceEvent::SelectedPairChanged>(&e->value)) {
        events.push_back({EngineEvent::SelectedPairChanged{p->pair}});
      }
    }
    if (!dtls || closed) return;
    if (!dtls_started && ice.selected_pair()) {
      dtls->start(now);
      dtls_started = true;
    }
    while (auto d = dtls->poll_datagram()) {
      if (may_send()) {
        send_on_pair(std::move(*d));
      } else if (!ice.selected_pair() && held.size() < config.max_held_datagrams) {
        held.push_back(std::move(*d));  // the flight goes out as soon as a pair is selected
      }
    }
    while (may_send() && !held.empty()) {
      send_on_pair(std::move(held.front()));
      held.pop_front();
    }
    ensure_sctp(now);  // before the records: the peer's INIT may be among them
    while (auto a = dtls->poll_application_data()) {
      if (sctp) {
        sctp->handle_packet(now, *a);
      } else if (!wants_sctp()) {
        events.push_back({EngineEvent::ApplicationData{std::move(*a)}});
      }
    }
    if (!dtls_reported && dtls->state() == DtlsState::Connected) {
      dtls_reported = true;
      if (auto keys = dtls->srtp_keys()) {
        auto out = SrtpSession::create(*keys, SrtpDirection::Outbound);
        auto in = SrtpSession::create(*keys, SrtpDirection::Inbound);
        if (out && in) {
          srtp_out = std::move(*out);
          srtp_in = std::move(*in);
        }
      }
      events.push_back({EngineEvent::DtlsConnected{*dtls->srtp_profile()}});
    }
    pump_sctp(now);
    if (closing_until && (sctp_shut_down || now >= *closing_until)) {
      finish_close(now);
      return;
    }
    if (dtls->closed_by_peer()) {
      closed = true;
      drop_sctp();
      events.push_back({EngineEvent::Closed{true}});
    }
  }

  // Without DTLS under it the association can only retransmit into the
  // void, on the stack's shared timers: abort it.
  void drop_sctp() {
    sctp.reset();
    channels.clear();
  }

  void finish_close(Instant now) {
    closing_until.reset();
    if (dtls && dtls_started) {
      dtls->close(now);
      while (auto d = dtls->poll_datagram()) {
        if (may_send()) send_on_pair(std::move(*d));
      }
    }
    closed = true;
    drop_sctp();
    events.push_back({EngineEvent::Closed{false}});
  }

  // --- data channels ---
  bool wants_sctp() const { return negotiated && negotiated->data; }

  void fail_sctp(RtcError e) {
    if (!sctp_failure) sctp_failure = std::move(e);
  }

  // SCTP packets go out as one DTLS record each.
  void flush_sctp_packets() {
    while (auto p = sctp->poll_packet()) {
      if (dtls->state() != DtlsState::Connected) continue;
      if (auto r = dtls->write(*p); !r) {
        fail_sctp(RtcError(RtcErrorKind::Sctp, fmt::format("SCTP packet refused by DTLS: {}", r.error().display())));
        continue;
      }
    }
    while (auto d = dtls->poll_datagram()) {
      if (may_send()) send_on_pair(std::move(*d));  // else lost; SCTP retransmits
    }
  }

  std::uint16_t allocate_stream() {
    // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
    const std::uint16_t parity = dtls && dtls->role() == DtlsRole::Server ? 1 : 0;
    if (next_stream % 2 != parity) next_stream = static_cast<std::uint16_t>(next_stream + 1);
    while (channels.contains(next_stream)) next_stream = static_cast<std::uint16_t>(next_stream + 2);
    const auto id = next_stream;
    next_stream = static_cast<std::uint16_t>(next_stream + 2);
    return id;
  }

  void open_offered_channels() {
    for (auto& c : offered_channels) {
      const auto id = allocate_stream();
      DcepOpen open{{c.ordered, c.max_retransmits, c.max_lifetime_ms}, 0, c.label, c.protocol};
      auto wire = write_dcep(open);
      if (!wire) {
        fail_sctp(std::move(wire.error()));
        continue;
      }
      auto sent = sctp->send(id, Ppid::Dcep, *wire, {});
      if (!sent || !*sent) {
        fail_sctp(sent ? RtcError(RtcErrorKind::Sctp, "no room for DATA_CHANNEL_OPEN") : std::move(sent.error()));
        continue;
      }
      channels[id] = Channel{DataChannelInfo{c.label, c.ordered, c.max_retransmits, c.max_lifetime_ms, c.protocol, false}};
      events.push_back({EngineEvent::ChannelOpen{id, c.label}});
    }
    offered_channels.clear();
  }

  void on_dcep(std::uint16_t stream, std::span<const std::uint8_t> bytes) {
    auto m = parse_dcep(bytes);
    if (!m) return;  // a malformed control message changes nothing
    if (std::holds_alternative<DcepAck>(*m)) {
      if (auto it = channels.find(stream); it != channels.end()) it->second.acked = true;
      return;
    }
    auto& open = std::get<DcepOpen>(*m);
    if (channels.contains(stream)) return;  // a second open on a live stream
    Channel c{DataChannelInfo{open.label, open.reliability.ordered, open.reliability.max_retransmits,
                              open.reliability.max_lifetime_ms, open.protocol, false},
              true};
    auto sent = sctp->send(stream, Ppid::Dcep, *write_dcep(DcepAck{}), {});
    if (!sent || !*sent) {
      fail_sctp(sent ? RtcError(RtcErrorKind::Sctp, "no room for DATA_CHANNEL_ACK") : std::move(sent.error()));
      return;
    }
    auto label = open.label;
    channels.emplace(stream, std::move(c));
    events.push_back({EngineEvent::ChannelOpen{stream, std::move(label)}});
  }

  void on_sctp_message(SctpEvent::Message& m) {
    const auto ppid = static_cast<Ppid>(m.ppid);
    if (ppid == Ppid::Dcep) return on_dcep(m.stream, m.data);
    if (!channels.contains(m.stream)) return;  // no channel there (yet, or any more)
    switch (ppid) {
      case Ppid::String:
      case Ppid::Binary:
        events.push_back({EngineEvent::ChannelData{m.stream, ppid == Ppid::Binary, std::move(m.data)}});
        break;
      case Ppid::StringEmpty:
      case Ppid::BinaryEmpty:
        events.push_back({EngineEvent::ChannelData{m.stream, ppid == Ppid::BinaryEmpty, {}}});
        break;
      default: break;  // the deprecated partial PPIDs and anything unknown
    }
  }

  // Both ends connect to the port the other's description named (RFC 8841).
  void ensure_sctp(Instant now) {
    if (sctp || !wants_sctp() || dtls->state() != DtlsState::Connected) return;
    SctpConfig c;
    c.remote_port = negotiated->data->remote_sctp_port;
    c.buffer_bytes = config.data_channels.buffer_bytes;
    c.max_message = config.data_channels.max_message;
    c.buffered_amount_low = config.data_channels.buffered_amount_low;
    auto a = SctpAssociation::create(c);
    if (!a) {
      fail_sctp(std::move(a.error()));
      negotiated->data.reset();  // do not try again
      return;
    }
    sctp = std::move(*a);
    if (auto r = sctp->connect(now); !r) fail_sctp(std::move(r.error()));
  }

  void pump_sctp(Instant now) {
    ensure_sctp(now);
    if (!sctp) return;
    while (auto e = sctp->poll_event()) {
      if (auto* m = std::get_if<SctpEvent::Message>(&e->value)) {
        on_sctp_message(*m);
      } else if (std::holds_alternative<SctpEvent::Connected>(e->value)) {
        open_offered_channels();
      } else if (auto* r = std::get_if<SctpEvent::StreamReset>(&e->value)) {
        auto it = channels.find(r->stream);
        if (it == channels.end()) continue;
        // The peer closed its side: close ours too (RFC 8831 section 6.7).
        if (!it->second.reset_sent) (void)sctp->reset_stream(r->stream);
        channels.erase(it);
        events.push_back({EngineEvent::ChannelClosed{r->stream}});
      } else if (std::holds_alternative<SctpEvent::BufferedAmountLow>(e->value)) {
        for (auto& [id, c] : channels) {
          if (!c.wants_low) continue;
          c.wants_low = false;
          events.push_back({EngineEvent::ChannelBufferedAmountLow{id}});
        }
      } else if (auto* c = std::get_if<SctpEvent::Closed>(&e->value)) {
        sctp_shut_down = true;
        // The driver knows a peer's shutdown by this text.
        if (c->by_peer)
          fail_sctp(RtcError(RtcErrorKind::Sctp, fmt::format("{}: shutdown called in non-Established state", c->reason)));
      }
    }
    flush_sctp_packets();
  }

  std::expected<bool, RtcError> write_channel(std::uint16_t id, bool binary, std::span<const std::uint8_t> data) {
    auto it = channels.find(id);
    if (it == channels.end() || !sctp) return std::unexpected(invalid(fmt::format("no data channel {}", id)));
    auto& c = it->second;
    if (c.reset_sent) return std::unexpected(invalid(fmt::format("data channel {} is closing", id)));
    const std::uint8_t placeholder[] = {0};
    const auto ppid = data.empty() ? (binary ? Ppid::BinaryEmpty : Ppid::StringEmpty) : (binary ? Ppid::Binary : Ppid::String);
    // RFC 8832 section 6: ordered until the peer acknowledged the open.
    ChannelReliability how{c.acked ? c.info.ordered : true, c.info.max_retransmits, c.info.max_lifetime_ms};
    auto r = sctp->send(id, ppid, data.empty() ? std::span<const std::uint8_t>(placeholder) : data, how);
    if (r && (!*r || sctp->buffered_amount() > config.data_channels.buffered_amount_low)) c.wants_low = true;
    flush_sctp_packets();
    return r;
  }

  std::expected<void, RtcError> start(IceRole ice_role, DtlsRole dtls_role, RemoteParameters remote) {
    if (started) return std::unexpected(invalid("engine already started"));
    if (closed) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
    auto endpoint = DtlsEndpoint::create(certificate, dtls_role, config.dtls);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    endpoint->expect_peer_fingerprint(remote.fingerprint);
    dtls = std::move(*endpoint);
    ice.set_role(ice_role);
    ice.set_remote_credentials(std::move(remote.ice));
    for (const auto& c : remote.candidates) (void)ice.add_remote_candidate(c);  // unusable ones are skipped
    started = true;
    return {};
  }

  std::expected<void, RtcError> start_negotiated(IceRole ice_role, const Negotiated& n) {
    RemoteParameters remote{{n.remote_ice_ufrag, n.remote_ice_pwd}, n.remote_fingerprint, {}};
    for (const auto& rc : n.remote_candidates) {
      if (auto c = parse_candidate(rc.candidate)) remote.candidates.push_back(std::move(*c));
    }
    return start(ice_role, n.dtls_role, std::move(remote));
  }

  LocalDescriptionParams local_params() const {
    LocalDescriptionParams p;
    p.ice_ufrag = ice.local_credentials().ufrag;
    p.ice_pwd = ice.local_credentials().pwd;
    p.fingerprint = certificate.fingerprint();
    p.video_ssrc = media.local_ssrc();
    p.cname = media.cname();
    for (const auto& c : ice.local_candidates()) {
      if (c.type != CandidateType::PeerReflexive) p.candidates.push_back(render_candidate(c));
    }
    return p;
  }
};

std::expected<Engine, RtcError> Engine::create(EngineConfig config) {
  auto cert = DtlsCertificate::generate();
  if (!cert) return std::unexpected(std::move(cert.error()));
  return Engine(std::make_unique<Impl>(std::move(config), std::move(*cert)));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

const IceCredentials& Engine::local_ice() const noexcept { return impl_->ice.local_credentials(); }
const Fingerprint& Engine::local_fingerprint() const noexcept { return impl_->certificate.fingerprint(); }
std::span<const Candidate> Engine::local_candidates() const noexcept { return impl_->ice.local_candidates(); }

std::optional<Candidate> Engine::add_local_candidate(Candidate candidate) {
  return impl_->ice.add_local_candidate(std::move(candidate));
}

std::expected<void, RtcError> Engine::add_remote_candidate(const Candidate& candidate) {
  return impl_->ice.add_remote_candidate(candidate);
}

std::expected<void, RtcError> Engine::start(IceRole ice_role, DtlsRole dtls_role, RemoteParameters remote) {
  return impl_->start(ice_role, dtls_role, std::move(remote));
}

std::expected<SessionDescription, RtcError> Engine::accept_offer(const SessionDescription& offer,
                                                                const AnswerOptions& options) {
  auto& s = *impl_;
  if (s.started) return std::unexpected(invalid("engine already negotiated"));
  AnswerParams params;
  static_cast<LocalDescriptionParams&>(params) = s.local_params();
  params.send_video = options.send_video;
  params.receive_video = options.receive_video;
  if (options.dtls_role) params.setup = *options.dtls_role == DtlsRole::Server ? SdpSetup::Passive : SdpSetup::Active;
  auto answer = build_answer(offer, params);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto started = s.start_negotiated(IceRole::Controlled, answer->negotiated);
  if (!started) return std::unexpected(std::move(started.error()));
  s.negotiated = std::move(answer->negotiated);
  s.media.negotiated(s.negotiated->video, s.events);
  return std::move(answer->sdp);
}

std::expected<std::optional<PendingOffer>, RtcError> Engine::create_offer(const ChangeSet& changes) {
  auto& s = *impl_;
  if (s.started) return std::unexpected(invalid("engine already negotiated"));
  if (changes.empty()) return std::optional<PendingOffer>();
  OfferParams params;
  static_cast<LocalDescriptionParams&>(params) = s.local_params();
  params.video = changes.video_;
  params.data = !changes.channels_.empty();
  return std::optional<PendingOffer>(PendingOffer{build_offer(params), changes.channels_});
}

std::expected<void, RtcError> Engine::accept_answer(PendingOffer pending, const SessionDescription& answer) {
  auto& s = *impl_;
  if (s.started) return std::unexpected(invalid("engine already negotiated"));
  auto n = rtc::accept_answer(pending.offer, answer);
  if (!n) return std::unexpected(std::move(n.error()));
  auto started = s.start_negotiated(IceRole::Controlling, *n);
  if (!started) return std::unexpected(std::move(started.error()));
  s.negotiated = std::move(*n);
  if (s.negotiated->data) s.offered_channels = std::move(pending.channels);
  s.media.negotiated(s.negotiated->video, s.events);
  return {};
}

const std::optional<Negotiated>& Engine::negotiated() const noexcept { return impl_->negotiated; }

std::expected<void, RtcError> Engine::handle_input(Instant now, const Receive& in) {
  auto& s = *impl_;
  if (s.closed) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
  s.media.count_received(in.bytes.size());
  const auto kind = classify_datagram(in.bytes);
  if (!kind) return std::unexpected(RtcError(RtcErrorKind::Parse, "datagram of no known protocol"));
  if (*kind == DatagramKind::Stun) {
    auto r = s.ice.handle_stun(now, in.source, in.destination, in.bytes);
    s.pump(now);
    return r;
  }
  if (!s.ice.accepts_from(in.destination, in.source))
    return std::unexpected(invalid(fmt::format("datagram from {} outside any checked candidate pair", in.source)));
  if (*kind == DatagramKind::Dtls) {
    if (!s.dtls) return std::unexpected(invalid("DTLS before the remote description"));
    if (!s.dtls_started) {
      // The peer's ICE may finish first; a server can answer its ClientHello already.
      s.dtls->start(now);
      s.dtls_started = true;
    }
    auto r = s.dtls->handle_datagram(now, in.bytes);
    s.pump(now);
    return r;
  }
  if (!s.srtp_in) return std::unexpected(invalid("SRTP before DTLS is connected"));
  std::vector<std::uint8_t> packet(in.bytes.begin(), in.bytes.end());
  if (*kind == DatagramKind::Rtp) {
    auto r = s.srtp_in->unprotect_rtp(packet);
    if (!r) return r;
    if (!s.media.on_rtp(now, packet, s.events, s.media_send())) s.events.push_back({EngineEvent::RtpReceived{std::move(packet)}});
  } else {
    auto r = s.srtp_in->unprotect_rtcp(packet);
    if (!r) return r;
    s.media.on_rtcp(now, packet, s.events, s.media_send());
    s.events.push_back({EngineEvent::RtcpReceived{std::move(packet)}});
  }
  return {};
}

std::expected<void, RtcError> Engine::handle_timeout(Instant now) {
  auto& s = *impl_;
  if (s.closed) return {};
  s.ice.handle_timeout(now);
  if (s.dtls) s.dtls->handle_timeout(now);
  if (s.sctp) {
    if (auto t = s.sctp->timeout(); t && *t <= now) s.sctp->handle_timeout(now);
  }
  s.pump(now);
  s.media.on_timeout(now, s.media_connected(), s.ice.selected_pair(), s.events, s.media_send());
  return {};
}

std::expected<Output, RtcError> Engine::poll_output() {
  auto& s = *impl_;
  if (!s.transmits.empty()) {
    auto t = std::move(s.transmits.front());
    s.transmits.pop_front();
    s.media.count_sent(t.bytes.size());
    return Output{std::move(t)};
  }
  if (!s.events.empty()) {
    auto e = std::move(s.events.front());
    s.events.pop_front();
    return Output{std::move(e)};
  }
  if (s.dtls && s.dtls->state() == DtlsState::Failed && !s.failure_reported) {
    s.failure_reported = true;
    s.closed = true;
    const auto& f = s.dtls->failure();
    return std::unexpected(f ? *f : RtcError(RtcErrorKind::Crypto, "DTLS failed"));
  }
  if (s.sctp_failure && !s.sctp_failure_reported) {
    s.sctp_failure_reported = true;
    return std::unexpected(*s.sctp_failure);
  }
  Instant at = Instant::max();
  if (!s.closed) {
    if (auto t = s.ice.poll_timeout()) at = std::min(at, *t);
    if (s.dtls) {
      if (auto t = s.dtls->timeout()) at = std::min(at, *t);
    }
    if (s.sctp) {
      if (auto t = s.sctp->timeout()) at = std::min(at, *t);
    }
    if (s.closing_until) at = std::min(at, *s.closing_until);
    if (auto t = s.media.deadline(s.media_connected())) at = std::min(at, *t);
  }
  return Output{Timeout{at}};
}

namespace {
template <typename Protect>
std::expected<void, RtcError> write_protected(Engine::Impl& s, std::vector<std::uint8_t> packet, Protect protect) {
  if (!s.srtp_out) return std::unexpected(invalid("SRTP before DTLS is connected"));
  if (!s.may_send()) return std::unexpected(invalid("no candidate pair with the peer's consent"));
  auto r = protect(*s.srtp_out, packet);
  if (!r) return r;
  s.send_on_pair(std::move(packet));
  return {};
}
}  // namespace

std::expected<void, RtcError> Engine::write_rtp(std::vector<std::uint8_t> packet) {
  return write_protected(*impl_, std::move(packet),
                         [](SrtpSession& srtp, std::vector<std::uint8_t>& p) { return srtp.protect_rtp(p); });
}

std::expected<void, RtcError> Engine::write_rtcp(std::vector<std::uint8_t> packet) {
  return write_protected(*impl_, std::move(packet),
                         [](SrtpSession& srtp, std::vector<std::uint8_t>& p) { return srtp.protect_rtcp(p); });
}

std::expected<void, RtcError> Engine::write_application_data(std::span<const std::uint8_t> bytes) {
  auto& s = *impl_;
  if (!s.dtls || s.dtls->state() != DtlsState::Connected) return std::unexpected(invalid("DTLS not connected"));
  if (!s.may_send()) return std::unexpected(invalid("no candidate pair with the peer's consent"));
  auto r = s.dtls->write(bytes);
  if (!r) return r;
  while (auto d = s.dtls->poll_datagram()) s.send_on_pair(std::move(*d));
  return {};
}

std::optional<Fingerprint> Engine::peer_fingerprint() const {
  if (!impl_->dtls) return std::nullopt;
  return impl_->dtls->peer_fingerprint();
}

IceConnectionState Engine::ice_state() const noexcept { return impl_->ice.state(); }
DtlsState Engine::dtls_state() const noexcept { return impl_->dtls ? impl_->dtls->state() : DtlsState::New; }
std::optional<CandidatePairInfo> Engine::selected_pair() const { return impl_->ice.selected_pair(); }
IceRole Engine::ice_role() const noexcept { return impl_->ice.role(); }

std::optional<SrtpKeys> Engine::srtp_keys() const {
  if (!impl_->dtls) return std::nullopt;
  return impl_->dtls->srtp_keys();
}

std::optional<DataChannelInfo> Engine::channel(std::uint16_t id) const {
  auto it = impl_->channels.find(id);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second.info;
}

std::expected<bool, RtcError> Engine::write_channel(std::uint16_t id, bool binary, std::span<const std::uint8_t> data) {
  if (impl_->closed || impl_->closing_until) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
  return impl_->write_channel(id, binary, data);
}

std::expected<void, RtcError> Engine::close_channel(std::uint16_t id) {
  auto& s = *impl_;
  auto it = s.channels.find(id);
  if (it == s.channels.end() || !s.sctp) return std::unexpected(invalid(fmt::format("no data channel {}", id)));
  if (it->second.reset_sent) return {};
  auto r = s.sctp->reset_stream(id);
  if (!r) return r;
  it->second.reset_sent = true;
  s.flush_sctp_packets();
  return {};
}

void Engine::disconnect(Instant now) {
  auto& s = *impl_;
  if (s.closed || s.closing_until) return;
  if (s.sctp && s.dtls && s.dtls->state() == DtlsState::Connected && s.sctp->state() == SctpState::Connected) {
    // SCTP SHUTDOWN first (it waits for our data to be acknowledged); DTLS
    // closes once the association is down, or after a bounded wait.
    s.sctp->shutdown(now);
    s.closing_until = now + kSctpShutdownWait;
    s.flush_sctp_packets();
    return;
  }
  s.finish_close(now);
}

}  // namespace kz::rtc

namespace kz::rtc {

// ---- media writer

std::optional<MediaWriter> Engine::media_writer(const std::string& mid) {
  const auto& v = impl_->media.video();
  if (!v || v->mid != mid) return std::nullopt;
  return MediaWriter(*this);
}

std::vector<PayloadParams> MediaWriter::payload_params() const {
  const auto& v = engine_->impl_->media.video();
  if (!v) return {};
  return {PayloadParams{v->payload_type, "H264", 90000}};
}

std::vector<std::uint8_t> MediaWriter::payload_types() const {
  const auto& v = engine_->impl_->media.video();
  if (!v) return {};
  return {v->payload_type};
}

std::expected<void, RtcError> MediaWriter::write(std::uint8_t pt, Instant now, std::uint64_t media_time_90k,
                                                 std::span<const std::uint8_t> access_unit) {
  auto& s = *engine_->impl_;
  if (s.closed) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
  return s.media.write(now, pt, media_time_90k, access_unit, s.media_send());
}

std::expected<void, RtcError> MediaWriter::request_key_frame(EngineEvent::KeyFrameKind kind) {
  auto& s = *engine_->impl_;
  if (s.closed) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
  return s.media.request_key_frame(kind);
}

}  // namespace kz::rtc
