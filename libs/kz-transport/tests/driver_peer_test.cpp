// The driver against a raw engine of the test on a simulated network and a
// made-up clock: what a peer may open and send, the backlog before the
// fingerprint is bound, video both ways, back-pressure, statistics, the
// peer's close and a network that goes away.
#include "driver_harness.hpp"

#include <functional>

namespace kz::transport::test {
namespace {

using E = TransportEvent;
using rtc::EngineEvent;

struct PeerSim {
  Harness agent;
  rtc::Engine peer;
  rtc::SocketAddr peer_addr = to_rtc(ep("127.0.0.2", 6000));
  std::vector<EngineEvent> peer_events;
  std::optional<Instant> peer_wake;
  std::size_t shuttled = 0;
  bool network_up = true;
  bool hold_events = false;  // leave the agent's events in its queue
  std::vector<TransportEvent> events;
  std::map<std::string, std::uint16_t> peer_channels;  // label -> the peer's stream id
  std::optional<rtc::PendingOffer> peer_pending;

  explicit PeerSim(TransportLimits limits = {}, std::optional<OfferVideoDirection> agent_video = std::nullopt)
      : agent(limits, 3s, {ep("127.0.0.1", 5000)}, agent_video), peer(rtc::Engine::create().value()) {
    EXPECT_TRUE(peer.add_local_candidate(*rtc::make_host_candidate(peer_addr, "udp")));
  }

  Instant& now() { return agent.now; }
  Fingerprint32 peer_fingerprint() const {
    Fingerprint32 f{};
    const auto& d = peer.local_fingerprint().digest;
    std::copy(d.begin(), d.end(), f.begin());
    return f;
  }

  void drain_peer() {
    for (;;) {
      auto o = peer.poll_output();
      if (!o) continue;
      if (auto* t = std::get_if<rtc::Timeout>(&*o)) {
        peer_wake = t->at == Instant::max() ? std::nullopt : std::optional(t->at);
        return;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*o)) {
        if (!network_up) continue;
        agent.driver->handle_datagram({std::move(t->bytes), to_endpoint(t->destination), to_endpoint(t->source)}, now());
        agent.driver->finish_step(now());
        continue;
      }
      auto e = std::get<EngineEvent>(std::move(*o));
      if (auto* open = std::get_if<EngineEvent::ChannelOpen>(&e.value)) peer_channels[open->label] = open->id;
      peer_events.push_back(std::move(e));
    }
  }
  void pump() {
    drain_peer();
    while (shuttled < agent.sockets->sent.size()) {
      auto s = agent.sockets->sent[shuttled++];
      if (network_up && to_rtc(s.destination) == peer_addr)
        (void)peer.handle_input(now(), rtc::Receive{to_rtc(s.local), peer_addr, s.data});
      drain_peer();
    }
    if (!hold_events) {
      auto more = agent.drain();
      for (auto& e : more) events.push_back(std::move(e));
    }
  }
  bool step() {
    auto a = agent.driver->wake_at();
    std::optional<Instant> next = a;
    if (peer_wake && (!next || *peer_wake < *next)) next = peer_wake;
    if (!next) return false;
    now() = std::max(now(), *next);
    if (a && *a <= now() && !agent.driver->engine_closed()) {
      agent.driver->handle_timeout(now());
      agent.driver->finish_step(now());
    }
    if (peer_wake && *peer_wake <= now()) (void)peer.handle_timeout(now());
    pump();
    return true;
  }
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit = 20s) {
    const Instant until = now() + limit;
    pump();
    while (!done()) {
      if (now() >= until || agent.driver->engine_closed() || !step()) return done();
    }
    return true;
  }
  void run_for(std::chrono::nanoseconds d) {
    const Instant until = now() + d;
    run_until([&] { return now() >= until; }, d + 1s);
  }

  // The peer offers (as a browser does); the agent answers.
  void peer_offers(const std::vector<rtc::DataChannelConfig>& channels,
                   std::optional<rtc::MediaDirection> video = rtc::MediaDirection::RecvOnly) {
    rtc::ChangeSet changes;
    if (video) (void)changes.add_video(*video);
    for (const auto& c : channels) changes.add_channel(c);
    auto pending = peer.create_offer(changes);
    ASSERT_TRUE(pending && *pending);
    auto answer = agent.accept_offer(rtc::write_sdp((*pending)->offer));
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().display() : "dropped");
    auto parsed = rtc::parse_sdp(**answer);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(peer.accept_answer(std::move(**pending), *parsed));
    pump();
  }
  // The agent offers (receive-only video and both channels); the peer answers sending video.
  void agent_offers() {
    auto offer = agent.ask<std::string>([](ReplySender<std::string> r) { return TransportCommand::CreateOffer{std::move(r)}; });
    ASSERT_TRUE(offer && *offer);
    auto parsed = rtc::parse_sdp(**offer);
    ASSERT_TRUE(parsed);
    auto answer = peer.accept_offer(*parsed);
    ASSERT_TRUE(answer) << answer.error().display();
    auto accepted = agent.ask<void>(
        [&](ReplySender<void> r) { return TransportCommand::AcceptAnswer{rtc::write_sdp(*answer), std::move(r)}; });
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().display() : "dropped");
    pump();
  }
  std::optional<TransportResult<void>> bind() {
    const auto fp = peer_fingerprint();
    return agent.ask<void>([&](ReplySender<void> r) { return TransportCommand::BindRemoteFingerprint{fp, std::move(r)}; });
  }
  std::optional<TransportResult<void>> send(ChannelKind kind, Bytes data) {
    return agent.ask<void>([&](ReplySender<void> r) { return TransportCommand::Send{kind, std::move(data), std::move(r)}; });
  }
  std::optional<TransportResult<void>> write_video(std::uint64_t time, Bytes unit) {
    return agent.ask<void>(
        [&](ReplySender<void> r) { return TransportCommand::WriteVideo{time, std::move(unit), std::move(r)}; });
  }
  bool agent_has(const std::function<bool(const TransportEvent&)>& p) const {
    return std::any_of(events.begin(), events.end(), p);
  }
  template <typename T>
  std::size_t agent_count() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.template is<T>(); }));
  }
  template <typename T>
  std::vector<T> peer_events_of() const {
    std::vector<T> out;
    for (const auto& e : peer_events)
      if (auto* x = std::get_if<T>(&e.value)) out.push_back(*x);
    return out;
  }
  std::string close_text() const {
    return agent.driver->close_reason() ? agent.driver->close_reason()->debug_string() : "";
  }
};

rtc::DataChannelConfig channel(const char* label, bool ordered = true) { return {label, ordered, ""}; }

Bytes unit_of(std::size_t size, std::uint8_t nal = 0x65) {
  Bytes u(size, 0x5A);
  u[0] = 0, u[1] = 0, u[2] = 0, u[3] = 1, u[4] = nal;
  return u;
}

TEST(PeerChannels, Admission) {
  struct Case {
    const char* name;
    std::vector<rtc::DataChannelConfig> channels;
    std::string close;  // "" when none
    std::vector<ChannelKind> opened;
  };
  const std::vector<Case> cases = {
      {"both", {channel("kz-ctl"), channel("kz-bulk")}, "", {ChannelKind::Ctl, ChannelKind::Bulk}},
      {"foreign label", {channel("kz-ctl"), channel("chat")}, "ProtocolViolation(\"DataChannel não permitido: chat\")", {}},
      {"second kz-ctl", {channel("kz-ctl"), channel("kz-ctl")}, "ProtocolViolation(\"DataChannel não permitido: kz-ctl\")", {}},
      {"unordered", {channel("kz-ctl", false)}, "ProtocolViolation(\"DataChannel não permitido: kz-ctl\")", {}},
      {"kz-ctl only", {channel("kz-ctl")}, "", {ChannelKind::Ctl}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSim sim;
    // Bound before any SDP: accepted, nothing delivered.
    ASSERT_TRUE(sim.bind().value());
    EXPECT_TRUE(sim.agent.drain().empty());
    sim.peer_offers(c.channels);
    const std::size_t wanted = c.opened.size();
    sim.run_until([&] { return !sim.close_text().empty() || (sim.agent_count<E::ChannelOpen>() == wanted && wanted > 0); });
    EXPECT_EQ(sim.close_text(), c.close);
    if (!c.close.empty()) continue;
    std::vector<ChannelKind> opened;
    for (const auto& e : sim.events)
      if (auto* o = e.get<E::ChannelOpen>()) opened.push_back(o->channel);
    EXPECT_EQ(opened, c.opened);
    // Connected comes before any channel event.
    auto connected = std::find_if(sim.events.begin(), sim.events.end(), [](const auto& e) { return e.template is<E::Connected>(); });
    auto first_open = std::find_if(sim.events.begin(), sim.events.end(), [](const auto& e) { return e.template is<E::ChannelOpen>(); });
    EXPECT_LT(connected, first_open);
    if (wanted == 1) {
      EXPECT_EQ(sim.send(ChannelKind::Bulk, {1})->error().display(), "estado inválido: canal ainda não aberto");
      ASSERT_TRUE(sim.send(ChannelKind::Ctl, {'h', 'i'}).value());
      sim.run_until([&] { return !sim.peer_events_of<EngineEvent::ChannelData>().empty(); });
      ASSERT_EQ(sim.peer_events_of<EngineEvent::ChannelData>().size(), 1u);
      EXPECT_EQ(sim.peer_events_of<EngineEvent::ChannelData>()[0].data, (Bytes{'h', 'i'}));
      EXPECT_EQ(sim.agent.driver->stats().messages_sent, 1u);
    }
  }
}

TEST(PeerChannels, MessageSizeLimits) {
  struct Case {
    const char* label;
    std::size_t size;
    std::string close;
  };
  const std::vector<Case> cases = {
      {"kz-ctl", 65'536, ""},
      {"kz-ctl", 65'537, "ProtocolViolation(\"mensagem de 65537 bytes acima do limite de 65536 em kz-ctl\")"},
      {"kz-bulk", 262'144, ""},
      {"kz-bulk", 262'145, "ProtocolViolation(\"mensagem de 262145 bytes acima do limite de 262144 em kz-bulk\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.label, c.size));
    PeerSim sim;
    ASSERT_TRUE(sim.bind().value());
    sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
    ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::ChannelOpen>() == 2; }));
    Bytes message(c.size, 0x33);
    ASSERT_TRUE(sim.peer.write_channel(sim.peer_channels.at(c.label), true, message).value());
    sim.run_until([&] { return !sim.close_text().empty() || sim.agent_count<E::ChannelData>() == 1; });
    EXPECT_EQ(sim.close_text(), c.close);
    if (c.close.empty()) {
      const auto* d = std::find_if(sim.events.begin(), sim.events.end(), [](const auto& e) {
                        return e.template is<E::ChannelData>();
                      })->template get<E::ChannelData>();
      EXPECT_EQ(d->data.size(), c.size);
      EXPECT_EQ(d->channel, std::string_view(c.label) == "kz-ctl" ? ChannelKind::Ctl : ChannelKind::Bulk);
    }
  }
}

TEST(PeerBacklog, HeldUntilBoundThenInOrder) {
  for (const std::size_t total : {std::size_t{1'024}, std::size_t{1'025}}) {
    SCOPED_TRACE(total);
    PeerSim sim;
    sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
    // DTLS connects and the peer's channels open while nothing is bound.
    ASSERT_TRUE(sim.run_until([&] { return sim.peer_channels.size() == 2; }));
    const auto ctl = sim.peer_channels.at("kz-ctl");
    // Two ChannelOpen events are held already; the messages make up the rest.
    for (std::size_t i = 0; i + 2 < total; ++i) {
      const Bytes m{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(sim.peer.write_channel(ctl, true, m).value());
      if (i % 64 == 0) sim.pump();
    }
    sim.run_for(2s);
    EXPECT_GT(sim.agent_count<E::IceState>(), 0u);  // ICE reports are not held
    EXPECT_EQ(sim.agent_count<E::ChannelOpen>() + sim.agent_count<E::ChannelData>(), 0u);
    if (total == 1'025) {
      EXPECT_EQ(sim.close_text(), "ProtocolViolation(\"eventos demais antes da vinculação do fingerprint\")");
      continue;
    }
    ASSERT_EQ(sim.close_text(), "");
    ASSERT_TRUE(sim.bind().value());
    sim.pump();
    auto connected = std::find_if(sim.events.begin(), sim.events.end(), [](const auto& e) { return e.template is<E::Connected>(); });
    ASSERT_NE(connected, sim.events.end());
    std::vector<TransportEvent> after(connected + 1, sim.events.end());
    ASSERT_GE(after.size(), total);
    EXPECT_TRUE(after[0].is<E::ChannelOpen>());
    EXPECT_TRUE(after[1].is<E::ChannelOpen>());
    for (std::size_t i = 0; i + 2 < total; ++i) {
      const auto* d = after[i + 2].get<E::ChannelData>();
      ASSERT_NE(d, nullptr) << i;
      ASSERT_EQ(d->data, (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
  }
}

TEST(PeerVideo, ReceivedUnitsAndTheirLimit) {
  TransportLimits limits;
  limits.max_access_unit = 5'000;
  for (const std::size_t size : {std::size_t{5'000}, std::size_t{5'001}}) {
    SCOPED_TRACE(size);
    PeerSim sim(limits, OfferVideoDirection::RecvOnly);
    sim.agent_offers();
    ASSERT_TRUE(sim.bind().value());
    ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::Connected>() == 1; }));
    auto writer = sim.peer.media_writer(sim.peer.negotiated()->video->mid);
    ASSERT_TRUE(writer);
    const auto pt = writer->payload_params().at(0).payload_type;
    ASSERT_TRUE(writer->write(pt, sim.now(), 180'000, unit_of(size)));
    sim.run_until([&] { return !sim.close_text().empty() || sim.agent_count<E::MediaReceived>() == 1; });
    if (size == 5'001) {
      EXPECT_EQ(sim.close_text(), "ProtocolViolation(\"unidade de acesso de 5001 bytes acima do limite\")");
      continue;
    }
    ASSERT_EQ(sim.close_text(), "");
    const auto* m = std::find_if(sim.events.begin(), sim.events.end(), [](const auto& e) {
                      return e.template is<E::MediaReceived>();
                    })->template get<E::MediaReceived>();
    EXPECT_EQ(m->length, size);
    EXPECT_EQ(m->data, unit_of(size));
    EXPECT_TRUE(m->key_frame);
    EXPECT_EQ(sim.agent.driver->stats().frames_received, 1u);
    // Asking the remote sender for a key frame reaches it.
    auto asked = sim.agent.ask<void>([](ReplySender<void> r) { return TransportCommand::RequestKeyFrame{std::move(r)}; });
    ASSERT_TRUE(asked && *asked) << (asked ? asked->error().display() : "dropped");
    EXPECT_TRUE(sim.run_until([&] { return !sim.peer_events_of<EngineEvent::KeyFrameRequested>().empty(); }));
  }
}

TEST(PeerVideo, FullQueueDropsUnitsAndAsksForAKeyFrame) {
  TransportLimits limits;
  limits.event_queue = 8;
  PeerSim sim(limits, OfferVideoDirection::RecvOnly);
  sim.agent_offers();
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::ChannelOpen>() == 2; }));
  sim.hold_events = true;
  auto writer = sim.peer.media_writer(sim.peer.negotiated()->video->mid);
  const auto pt = writer->payload_params().at(0).payload_type;
  for (std::uint64_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(writer->write(pt, sim.now(), 3'000 * (i + 1), unit_of(200, i == 0 ? 0x65 : 0x41)));
    sim.pump();
  }
  // The engine paces its key-frame requests; give it a while.
  sim.run_for(3s);
  EXPECT_EQ(sim.close_text(), "");  // video never ends the transport for a full queue
  const auto stats = sim.agent.driver->stats();
  EXPECT_EQ(stats.frames_received, 12u);
  std::size_t queued = 0;
  for (const auto& e : sim.agent.drain()) queued += e.is<E::MediaReceived>() ? 1 : 0;
  EXPECT_GT(stats.frames_dropped, 0u);
  EXPECT_EQ(stats.frames_dropped + queued, 12u);
  EXPECT_FALSE(sim.peer_events_of<EngineEvent::KeyFrameRequested>().empty());
}

TEST(PeerVideo, SentUnitsAndTheirKeyFrameRequests) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
  const Bytes unit = unit_of(3'000);
  // Negotiated, not verified: nothing may be written yet.
  EXPECT_EQ(sim.write_video(0, unit)->error().display(),
            "fingerprint DTLS remoto ainda não vinculado ao contexto assinado");
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::Connected>() == 1; }));
  ASSERT_TRUE(sim.write_video(90'000, unit).value());
  ASSERT_TRUE(sim.run_until([&] { return !sim.peer_events_of<EngineEvent::MediaData>().empty(); }));
  EXPECT_EQ(sim.peer_events_of<EngineEvent::MediaData>()[0].data, unit);
  EXPECT_EQ(sim.agent.driver->stats().frames_sent, 1u);
  auto writer = sim.peer.media_writer(sim.peer.negotiated()->video->mid);
  ASSERT_TRUE(writer->request_key_frame(EngineEvent::KeyFrameKind::PictureLoss));
  EXPECT_TRUE(sim.run_until([&] { return sim.agent_count<E::KeyFrameRequested>() == 1; }));
}

TEST(PeerVideo, OfferThatOnlySendsVideoToTheAgent) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")}, rtc::MediaDirection::SendOnly);
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::Connected>() == 1; }));
  EXPECT_EQ(sim.write_video(0, unit_of(100))->error().display(), "estado inválido: vídeo negociado só para recebimento");
  EXPECT_EQ(sim.write_video(3'000, unit_of(100))->error().display(),
            "estado inválido: vídeo negociado só para recebimento");
}

TEST(PeerChannels, SendBufferFullIsBackpressure) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::ChannelOpen>() == 2; }));
  // Without giving the association time to drain, the 1 MiB send buffer fills.
  std::size_t accepted = 0;
  std::optional<TransportError> refused;
  for (int i = 0; i < 16 && !refused; ++i) {
    auto [tx, rx] = kz::base::make_queue<TransportResult<void>>(1);
    sim.agent.driver->handle_command(TransportCommand::Send{ChannelKind::Bulk, Bytes(262'144, 2), std::move(tx)}, sim.now());
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, kz::base::RecvStatus::Item);
    if (*r.item) ++accepted;
    else refused = r.item->error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display(), "buffer de envio cheio; tente de novo");
  EXPECT_EQ(sim.close_text(), "");
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(sim.agent.driver->stats().messages_sent, accepted);
}

TEST(PeerStatistics, RatesPairAndEvents) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::Connected>() == 1; }));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(sim.write_video(3'000u * static_cast<unsigned>(i), unit_of(1'000)).value());
    sim.run_for(100ms);
  }
  ASSERT_GE(sim.agent_count<E::Stats>(), 2u);
  const auto& last = std::find_if(sim.events.rbegin(), sim.events.rend(), [](const auto& e) {
                       return e.template is<E::Stats>();
                     })->template get<E::Stats>()->stats;
  EXPECT_GT(last.bytes_sent, 30'000u);
  EXPECT_GT(last.bitrate_sent, 0u);
  ASSERT_TRUE(last.selected_pair);
  EXPECT_EQ(last.selected_pair->first, ep("127.0.0.1", 5000));
  EXPECT_EQ(last.selected_pair->second, to_endpoint(sim.peer_addr));
  auto reply = sim.agent.ask<TransportStats>([](ReplySender<TransportStats> r) { return TransportCommand::Stats{std::move(r)}; });
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->frames_sent, 30u);
}

TEST(PeerEnd, PeerCloses) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::ChannelOpen>() == 2; }));
  sim.peer.disconnect(sim.now());
  sim.pump();
  EXPECT_TRUE(sim.run_until([&] { return sim.agent.driver->engine_closed(); }));
  EXPECT_EQ(sim.close_text(), "Remote");
}

TEST(PeerEnd, NetworkGoneForTheGracePeriod) {
  PeerSim sim;
  sim.peer_offers({channel("kz-ctl"), channel("kz-bulk")});
  ASSERT_TRUE(sim.bind().value());
  ASSERT_TRUE(sim.run_until([&] { return sim.agent_count<E::ChannelOpen>() == 2; }));
  sim.network_up = false;
  std::optional<Instant> disconnected;
  ASSERT_TRUE(sim.run_until(
      [&] {
        if (!disconnected && sim.agent_has([](const auto& e) {
              const auto* s = e.template get<E::IceState>();
              return s && s->state == IceConnectionState::Disconnected;
            }))
          disconnected = sim.now();
        return !sim.close_text().empty();
      },
      120s));
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(sim.close_text(), "Failed(\"ICE desconectado por mais de 15s\")");
  EXPECT_GE(sim.now() - *disconnected, 15s);
  EXPECT_LT(sim.now() - *disconnected, 16s);
}

}  // namespace
}  // namespace kz::transport::test
