// Two real transports on 127.0.0.1 in one process: our own offering side
// (receive-only video, both channels) against the answering side the agent
// uses; the start's refusals; the end of the driver.
#include "transport_fixture.hpp"

#include <boost/algorithm/string/replace.hpp>

#include "kz/transport/driver.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kz::transport::test {
namespace {

using E = TransportEvent;

struct Pair : Loop {
  std::optional<TransportHandle> offerer;
  std::optional<TransportHandle> answerer;
  std::vector<TransportEvent> offerer_events;
  std::vector<TransportEvent> answerer_events;

  void start(TransportConfig offering = loopback_config(), TransportConfig answering = loopback_config()) {
    offering.offer_video = OfferVideoDirection::RecvOnly;
    auto a = start_transport(io.get_executor(), std::move(offering));
    auto b = start_transport(io.get_executor(), std::move(answering));
    ASSERT_TRUE(a && b);
    offerer.emplace(std::move(*a));
    answerer.emplace(std::move(*b));
  }
  bool connect() {
    auto negotiated = run(negotiate(*offerer, *answerer));
    if (!negotiated || !*negotiated) return false;
    auto r = run(both(*offerer, offerer_events, *answerer, answerer_events, is<E::Connected>()));
    return r && r->first && r->second;
  }
};

template <typename T>
std::string error_text(const TransportResult<T>& r) {
  return r ? std::string("success") : r.error().display();
}

TEST(TwoTransports, ConnectVerifyUseAndClose) {
  Pair p;
  p.start();
  ASSERT_TRUE(p.connect());

  for (auto* events : {&p.offerer_events, &p.answerer_events}) {
    // ICE reports reach the session before the peer is verified.
    const auto connected = index_of<E::Connected>(*events);
    ASSERT_TRUE(connected);
    const auto ice = index_of<E::IceState>(*events);
    ASSERT_TRUE(ice);
    EXPECT_LT(*ice, *connected);
  }
  EXPECT_EQ(p.offerer_events.back().get<E::Connected>()->local, p.offerer->local_fingerprint());
  EXPECT_EQ(p.answerer_events.back().get<E::Connected>()->local, p.answerer->local_fingerprint());

  // The SDP each side announced is what the other side's certificate is.
  auto announced = p.run(p.answerer->sdp_fingerprint());
  ASSERT_TRUE(announced && *announced && **announced);
  EXPECT_EQ(***announced, p.offerer->local_fingerprint().bytes);

  // One negotiation per transport.
  EXPECT_EQ(error_text(*p.run(p.offerer->create_offer())), "estado inválido: oferta já criada ou aceita");
  EXPECT_EQ(error_text(*p.run(p.answerer->accept_offer("v=0\r\n"))), "estado inválido: oferta já criada ou aceita");
  EXPECT_EQ(error_text(*p.run(p.offerer->accept_answer("v=0\r\n"))), "estado inválido: não há oferta pendente");

  // Both channels come up on both sides, after Connected.
  auto channels_open = [](const std::vector<TransportEvent>& v) { return count_of<E::ChannelOpen>(v) == 2; };
  for (auto [h, events] : {std::pair{&*p.offerer, &p.offerer_events}, std::pair{&*p.answerer, &p.answerer_events}}) {
    if (!channels_open(*events)) {
      ASSERT_TRUE(*p.run(collect(*h, *events, [&](const TransportEvent&) { return channels_open(*events); })));
    }
    EXPECT_LT(*index_of<E::Connected>(*events), *index_of<E::ChannelOpen>(*events));
  }

  // The offering side asked to receive video only; the answering side sends it.
  const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
  EXPECT_EQ(error_text(*p.run(p.offerer->write_video(90'000, unit))),
            "estado inválido: vídeo negociado só para recebimento");
  ASSERT_TRUE(*p.run(p.answerer->write_video(90'000, unit)));
  const std::vector<std::uint8_t> hello{'o', 'i'};
  ASSERT_TRUE(*p.run(p.offerer->send(ChannelKind::Ctl, hello)));
  std::vector<TransportEvent> got;
  ASSERT_TRUE(*p.run(collect(*p.offerer, got, is<E::MediaReceived>())));
  const auto* media = got.back().get<E::MediaReceived>();
  EXPECT_EQ(media->data, unit);
  EXPECT_EQ(media->length, unit.size());
  EXPECT_TRUE(media->key_frame);
  // A large unit leaves in runs of equal datagrams and arrives whole.
  std::vector<std::uint8_t> large(150'000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(1 + i % 251);
  large[0] = 0, large[1] = 0, large[2] = 0, large[3] = 1, large[4] = 0x65;
  ASSERT_TRUE(*p.run(p.answerer->write_video(93'000, large)));
  got.clear();
  ASSERT_TRUE(*p.run(collect(*p.offerer, got, is<E::MediaReceived>())));
  EXPECT_EQ(got.back().get<E::MediaReceived>()->data, large);
  got.clear();
  ASSERT_TRUE(*p.run(collect(*p.answerer, got, is<E::ChannelData>())));
  EXPECT_EQ(got.back().get<E::ChannelData>()->data, hello);
  EXPECT_EQ(got.back().get<E::ChannelData>()->channel, ChannelKind::Ctl);

  // A second, different binding is refused and the first one stays.
  DtlsFingerprint other{{0x01}};
  EXPECT_EQ(error_text(*p.run(p.answerer->bind_remote_fingerprint(other.bytes))),
            "estado inválido: fingerprint já vinculado");
  EXPECT_TRUE(*p.run(p.answerer->bind_remote_fingerprint(p.offerer->local_fingerprint().bytes)));

  auto stats = p.run(p.answerer->stats());
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->frames_sent, 2u);
  EXPECT_EQ((*stats)->messages_received, 1u);
  auto offerer_stats = p.run(p.offerer->stats());
  EXPECT_EQ((*offerer_stats)->messages_sent, 1u);
  EXPECT_EQ((*offerer_stats)->frames_received, 2u);

  ASSERT_TRUE(*p.run(p.answerer->close()));
  std::vector<TransportEvent> tail;
  ASSERT_TRUE(*p.run(collect(*p.answerer, tail, is<E::Closed>())));
  EXPECT_TRUE(tail.back().get<E::Closed>()->reason.is<CloseReason::Local>());
  EXPECT_FALSE(p.run(p.answerer->next_event()).value());  // the driver has ended
  EXPECT_EQ(error_text(*p.run(p.answerer->accept_offer("v=0\r\n"))), "sessão encerrada");
  EXPECT_EQ(error_text(*p.run(p.answerer->close())), "sessão encerrada");
}

TEST(TwoTransports, NothingOfThePeerBeforeTheFingerprintIsBound) {
  Pair p;
  p.start();
  auto offer = p.run(p.offerer->create_offer());
  ASSERT_TRUE(offer && *offer);
  auto answer = p.run(p.answerer->accept_offer(**offer));
  ASSERT_TRUE(answer && *answer) << error_text(*answer);
  ASSERT_TRUE(*p.run(p.offerer->accept_answer(**answer)));
  // The offering side binds, the answering side does not: ICE and DTLS go
  // through, the offering side is verified, the answering side is not.
  ASSERT_TRUE(*p.run(p.offerer->bind_remote_fingerprint(p.answerer->local_fingerprint().bytes)));
  std::vector<TransportEvent> seen;
  ASSERT_TRUE(*p.run(collect(*p.offerer, seen, is<E::Connected>())));
  EXPECT_EQ(error_text(*p.run(p.answerer->write_video(0, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}))),
            "fingerprint DTLS remoto ainda não vinculado ao contexto assinado");
  EXPECT_EQ(error_text(*p.run(p.answerer->send(ChannelKind::Ctl, std::vector<std::uint8_t>{1}))),
            "fingerprint DTLS remoto ainda não vinculado ao contexto assinado");
  for (const auto& e : p.answerer_events) EXPECT_FALSE(e.is<E::Connected>());
  // Binding now verifies at once.
  ASSERT_TRUE(*p.run(p.answerer->bind_remote_fingerprint(p.offerer->local_fingerprint().bytes)));
  ASSERT_TRUE(*p.run(collect(*p.answerer, p.answerer_events, is<E::Connected>())));
}

TEST(TwoTransports, BoundFingerprintOtherThanTheAnnouncedOne) {
  struct Case {
    const char* name;
    bool bind_first;
  };
  for (const Case c : {Case{"bound before the offer", true}, Case{"bound after the offer", false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.start();
    const DtlsFingerprint stranger{{0x5A, 0x5A}};
    auto offer = p.run(p.offerer->create_offer());
    ASSERT_TRUE(offer && *offer);
    if (c.bind_first) {
      ASSERT_TRUE(*p.run(p.answerer->bind_remote_fingerprint(stranger.bytes)));
    }
    auto answer = p.run(p.answerer->accept_offer(**offer));
    if (c.bind_first) {
      EXPECT_EQ(error_text(*answer), "fingerprint DTLS remoto diverge do esperado; sessão abortada");
    } else {
      ASSERT_TRUE(*answer);
      EXPECT_EQ(error_text(*p.run(p.answerer->bind_remote_fingerprint(stranger.bytes))),
                "fingerprint DTLS remoto diverge do esperado; sessão abortada");
    }
    // The engine's disconnect completes at once, so the driver is gone by
    // now; the last event names the mismatch.
    std::vector<TransportEvent> seen;
    ASSERT_TRUE(*p.run(collect(*p.answerer, seen, is<E::Closed>())));
    EXPECT_TRUE(seen.back().get<E::Closed>()->reason.is<CloseReason::FingerprintMismatch>());
    EXPECT_EQ(count_of<E::Connected>(seen), 0u);
  }
}

TEST(TwoTransports, PresentedCertificateOtherThanTheAnnouncedOne) {
  // The offer announces a third party's certificate, and the answering side
  // binds that same value: SDP and binding agree, the handshake does not.
  Pair p;
  p.start();
  Loop spare_loop;
  auto third = start_transport(spare_loop.io.get_executor(), loopback_config());
  ASSERT_TRUE(third);
  auto offer = p.run(p.offerer->create_offer());
  ASSERT_TRUE(offer && *offer);
  std::string forged = **offer;
  const auto real_text = p.offerer->local_fingerprint().text();
  ASSERT_NE(forged.find(real_text), std::string::npos);
  boost::algorithm::replace_all(forged, real_text, third->local_fingerprint().text());
  ASSERT_TRUE(*p.run(p.answerer->bind_remote_fingerprint(third->local_fingerprint().bytes)));
  auto answer = p.run(p.answerer->accept_offer(forged));
  ASSERT_TRUE(answer && *answer) << error_text(*answer);
  ASSERT_TRUE(*p.run(p.offerer->accept_answer(**answer)));
  ASSERT_TRUE(*p.run(p.offerer->bind_remote_fingerprint(p.answerer->local_fingerprint().bytes)));

  std::vector<TransportEvent> seen;
  ASSERT_TRUE(*p.run(collect(*p.answerer, seen, is<E::Closed>()), 20s));
  EXPECT_EQ(count_of<E::Connected>(seen), 0u);
  const auto& reason = seen.back().get<E::Closed>()->reason;
  // The engine's own check of the certificate against the SDP refuses the
  // handshake before the transport's binding is asked.
  ASSERT_TRUE(reason.is<CloseReason::Failed>()) << reason.debug_string();
  EXPECT_TRUE(std::get<CloseReason::Failed>(reason.value).text.starts_with("motor WebRTC: ")) << reason.debug_string();
}

TEST(TransportStart, Refusals) {
  struct Case {
    const char* name;
    std::function<void(TransportConfig&)> change;
    std::string error;  // empty: starts
  };
  auto turn = [](std::optional<std::string> user, std::optional<std::string> cred) {
    std::optional<kz::base::SecretString> c;
    if (cred) c = kz::base::SecretString(*cred);
    return IceServer({"turn:127.0.0.1:3478"}, std::move(user), std::move(c));
  };
  const std::vector<Case> cases = {
      {"zero event queue", [](TransportConfig& c) { c.limits.event_queue = 0; },
       "configuração: limites precisam ser maiores que zero"},
      {"zero sdp limit", [](TransportConfig& c) { c.limits.max_sdp = 0; },
       "configuração: limites precisam ser maiores que zero"},
      {"zero remote candidates is allowed", [](TransportConfig& c) { c.limits.max_remote_candidates = 0; }, ""},
      {"bad URL", [](TransportConfig& c) { c.ice_servers = {IceServer({"stun:relay1?x"}, {}, {})}; },
       "configuração: URL ICE inválida (stun não aceita parâmetros): stun:relay1?x"},
      {"TURN with an empty credential",
       [&](TransportConfig& c) { c.ice_servers = {turn("u", "")}; },
       "configuração: TURN sem credenciais: turn:127.0.0.1:3478"},
      {"TURN without a user", [&](TransportConfig& c) { c.ice_servers = {turn(std::nullopt, "p")}; },
       "configuração: TURN sem credenciais: turn:127.0.0.1:3478"},
      {"relay only with STUN only",
       [](TransportConfig& c) {
         c.relay_only = true;
         c.ice_servers = {IceServer({"stun:127.0.0.1"}, {}, {})};
       },
       "configuração: force_relay sem servidor turn: configurado"},
      {"relay only with TURN", [&](TransportConfig& c) {
         c.relay_only = true;
         c.ice_servers = {turn("u", "p")};
       }, ""},
      {"unspecified local IP", [](TransportConfig& c) { c.local_ips = {boost::asio::ip::make_address("0.0.0.0")}; },
       "configuração: IP local inválido: 0.0.0.0"},
      {"unspecified IPv6", [](TransportConfig& c) { c.local_ips = {loopback(), boost::asio::ip::make_address("::")}; },
       "configuração: IP local inválido: ::"},
      {"multicast", [](TransportConfig& c) { c.local_ips = {boost::asio::ip::make_address("239.1.2.3")}; },
       "configuração: IP local inválido: 239.1.2.3"},
      {"IPv6 multicast", [](TransportConfig& c) { c.local_ips = {boost::asio::ip::make_address("ff02::1")}; },
       "configuração: IP local inválido: ff02::1"},
      {"address not on this machine", [](TransportConfig& c) {
         c.local_ips = {boost::asio::ip::make_address("192.0.2.77")};
       }, "E/S: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    TransportConfig config = loopback_config();
    c.change(config);
    auto started = start_transport(loop.io.get_executor(), std::move(config));
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().display();
      EXPECT_TRUE(*loop.run(started->close()));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().display().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(TransportStart, RelayOnlyGathersNoHostCandidate) {
  Loop loop;
  TransportConfig config = loopback_config();
  config.relay_only = true;
  config.ice_servers = {IceServer({"turn:127.0.0.1:9"}, "u", kz::base::SecretString("p"))};
  config.offer_video = OfferVideoDirection::RecvOnly;
  auto relay_only = start_transport(loop.io.get_executor(), std::move(config));
  ASSERT_TRUE(relay_only);
  auto offer = loop.run(relay_only->create_offer());
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->find("a=candidate:"), std::string::npos) << **offer;

  auto with_host = start_transport(loop.io.get_executor(), loopback_config());
  ASSERT_TRUE(with_host);
  auto host_offer = loop.run(with_host->create_offer());
  ASSERT_TRUE(host_offer && *host_offer);
  EXPECT_NE((*host_offer)->find("typ host"), std::string::npos);
}

TEST(TransportStart, DiscoveredLocalAddress) {
  // In a network namespace of its own (only a down loopback, no route) the
  // UDP connect fails with ENETUNREACH: that is the missing default route.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string text = "unshare";
    if (::unshare(CLONE_NEWNET) == 0) {
      auto found = discover_local_ip();
      text = found ? found->to_string() : found.error().display();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text == "unshare") GTEST_SKIP() << "no network namespace for this user";
  EXPECT_EQ(text, "configuração: sem rota padrão para descobrir o IP local");

  // Here, with the machine's own routes, an address of an interface.
  auto here = discover_local_ip();
  if (here) {
    EXPECT_FALSE(here->is_unspecified());
  } else {
    EXPECT_EQ(here.error().display(), "configuração: sem rota padrão para descobrir o IP local");
  }
}

TEST(DriverEnd, DroppedHandlesStillGetTheClosedEvent) {
  Loop loop;
  auto started = start_transport(loop.io.get_executor(), loopback_config());
  ASSERT_TRUE(started);
  auto events = std::move(started->events());
  { auto dropped = std::move(*started); }  // the command queue closes: a close with reason Local
  auto closed = loop.run(events.recv());
  ASSERT_TRUE(closed && *closed);
  ASSERT_TRUE((*closed)->is<E::Closed>());
  EXPECT_TRUE((*closed)->get<E::Closed>()->reason.is<CloseReason::Local>());
  EXPECT_FALSE(*loop.run(events.recv()));
}

TEST(DriverEnd, ClosedEventGivenUpOnAFullQueue) {
  Loop loop;
  TransportConfig config = loopback_config();
  config.limits.event_queue = 1;
  config.gathering_timeout = 50ms;
  // A STUN server that never answers: GatheringDone fills the one-slot queue.
  config.ice_servers = {IceServer({"stun:127.0.0.1:9"}, {}, {})};
  StartOptions options;
  options.closed_event_wait = 300ms;
  auto started = start_transport(loop.io.get_executor(), std::move(config), options);
  ASSERT_TRUE(started);
  // Wait until the queue holds the event, without taking it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (started->events().size() == 0 && std::chrono::steady_clock::now() < until) loop.settle(10ms);
  ASSERT_EQ(started->events().size(), 1u);
  ASSERT_TRUE(*loop.run(started->close()));
  // A second close is answered only when the driver drops it: after the
  // give-up, at its end.
  EXPECT_EQ(error_text(*loop.run(started->close(), 3s)), "sessão encerrada");
  // The queue then ends after the one event it held.
  auto first = loop.run(started->next_event(), 3s);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is<E::GatheringDone>());
  auto second = loop.run(started->next_event(), 3s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace kz::transport::test

namespace kz::transport::test {
namespace {

// The bound port of the one host candidate in an SDP text.
std::uint16_t host_port(const std::string& sdp) {
  const auto typ = sdp.find(" typ host");
  const auto space = sdp.rfind(' ', typ - 1);
  return static_cast<std::uint16_t>(std::stoi(sdp.substr(space + 1, typ - space - 1)));
}

TEST(ReceiveTask, DatagramLongerThanTheBufferIsDroppedNotCut) {
  LogCapture logs;
  Loop loop;
  TransportConfig config = loopback_config();
  auto h = start_transport(loop.io.get_executor(), std::move(config));
  ASSERT_TRUE(h);
  auto offer = loop.run(h->create_offer());
  ASSERT_TRUE(offer && *offer);
  const boost::asio::ip::udp::endpoint to(loopback(), host_port(**offer));
  boost::asio::ip::udp::socket peer(loop.io, boost::asio::ip::udp::endpoint(loopback(), 0));
  const std::string from = fmt::format("127.0.0.1:{}", peer.local_endpoint().port());
  const std::string local = fmt::format("127.0.0.1:{}", to.port());

  // A DTLS-looking datagram that fills the buffer exactly reaches the engine
  // (which refuses it); one byte more never does.
  std::vector<std::uint8_t> fits(kReceiveBufferSize, 0x16);
  peer.send_to(boost::asio::buffer(fits), to);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!logs.has("entrada recusada de " + from) && std::chrono::steady_clock::now() < until) loop.settle(10ms);
  EXPECT_TRUE(logs.has("entrada recusada de " + from));
  EXPECT_FALSE(logs.has("recv_from"));

  std::vector<std::uint8_t> longer(kReceiveBufferSize + 1, 0x16);
  peer.send_to(boost::asio::buffer(longer), to);
  while (!logs.has("recv_from " + local) && std::chrono::steady_clock::now() < until) loop.settle(10ms);
  EXPECT_TRUE(logs.has("debug recv_from " + local + ": Message too long"));
  EXPECT_EQ(logs.sink->last_formatted().size(), 2u) << "the long datagram reached the engine";
  EXPECT_TRUE(*loop.run(h->close()));
}

}  // namespace
}  // namespace kz::transport::test
