#include "kz/rtc/engine.hpp"

#include <fmt/format.h>

namespace kz::rtc {
namespace {

RtcError invalid(std::string text) { return RtcError(RtcErrorKind::InvalidState, std::move(text)); }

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

  Impl(EngineConfig c, DtlsCertificate cert)
      : config(std::move(c)),
        certificate(std::move(cert)),
        ice(IceRole::Controlled, random_ice_credentials(), config.ice) {}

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
    while (auto a = dtls->poll_application_data()) events.push_back({EngineEvent::ApplicationData{std::move(*a)}});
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
    if (dtls->closed_by_peer()) {
      closed = true;
      events.push_back({EngineEvent::Closed{true}});
    }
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
  if (options.dtls_role) params.setup = *options.dtls_role == DtlsRole::Server ? SdpSetup::Passive : SdpSetup::Active;
  auto answer = build_answer(offer, params);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto started = s.start_negotiated(IceRole::Controlled, answer->negotiated);
  if (!started) return std::unexpected(std::move(started.error()));
  s.negotiated = std::move(answer->negotiated);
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
  return {};
}

const std::optional<Negotiated>& Engine::negotiated() const noexcept { return impl_->negotiated; }

std::expected<void, RtcError> Engine::handle_input(Instant now, const Receive& in) {
  auto& s = *impl_;
  if (s.closed) return std::unexpected(RtcError(RtcErrorKind::Closed, "engine closed"));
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
    s.events.push_back({EngineEvent::RtpReceived{std::move(packet)}});
  } else {
    auto r = s.srtp_in->unprotect_rtcp(packet);
    if (!r) return r;
    s.events.push_back({EngineEvent::RtcpReceived{std::move(packet)}});
  }
  return {};
}

std::expected<void, RtcError> Engine::handle_timeout(Instant now) {
  auto& s = *impl_;
  if (s.closed) return {};
  s.ice.handle_timeout(now);
  if (s.dtls) s.dtls->handle_timeout(now);
  s.pump(now);
  return {};
}

std::expected<Output, RtcError> Engine::poll_output() {
  auto& s = *impl_;
  if (!s.transmits.empty()) {
    auto t = std::move(s.transmits.front());
    s.transmits.pop_front();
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
  Instant at = Instant::max();
  if (!s.closed) {
    if (auto t = s.ice.poll_timeout()) at = std::min(at, *t);
    if (s.dtls) {
      if (auto t = s.dtls->timeout()) at = std::min(at, *t);
    }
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

void Engine::disconnect(Instant now) {
  auto& s = *impl_;
  if (s.closed) return;
  if (s.dtls && s.dtls_started) {
    s.dtls->close(now);
    while (auto d = s.dtls->poll_datagram()) {
      if (s.may_send()) s.send_on_pair(std::move(*d));
    }
  }
  s.closed = true;
  s.events.push_back({EngineEvent::Closed{false}});
}

}  // namespace kz::rtc
