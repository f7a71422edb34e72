// The driver's steps on a made-up clock, with sockets that only record:
// STUN probes and their schedule, the gathering rules, remote candidates,
// the SDP fingerprint lines, replies after a close reason, the event queue.
#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/ip/address.hpp>

#include "kz/rtc/engine.hpp"
#include "kz/transport/driver.hpp"
#include "kz/transport/stun_binding.hpp"
#include "driver_harness.hpp"
#include "transport_fixture.hpp"

namespace kz::transport {
namespace {

using namespace std::chrono_literals;
using E = TransportEvent;
using test::ep;
using test::Harness;
using test::t0;

ResolvedIceServer stun_server(Endpoint e) { return ResolvedIceServer{e, std::nullopt}; }

// Servers are move-only (credentials wipe themselves).
template <typename... S>
std::vector<ResolvedIceServer> list_of(S... servers) {
  std::vector<ResolvedIceServer> out;
  (out.push_back(std::move(servers)), ...);
  return out;
}

TEST(DriverProbes, RetransmissionSchedule) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    std::vector<std::chrono::milliseconds> requests;
    std::chrono::milliseconds gathering_done;
  };
  const std::vector<Case> cases = {
      {"three-second window", 3s, {0ms, 500ms, 1500ms}, 3000ms},
      // Five requests, then 8 s without an answer end the probe.
      {"long window", 60s, {0ms, 500ms, 1500ms, 3500ms, 7500ms}, 15500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({}, c.window);
    const Endpoint server = ep("127.0.0.1", 3478);
    h.servers(list_of(stun_server(server), stun_server(ep("::1", 3478))));  // no IPv6 socket: no probe
    ASSERT_EQ(h.driver->probes().size(), 1u);
    std::optional<Instant> done_at;
    while (h.now < t0 + 70s && !done_at) {
      h.run_until(h.driver->wake_at().value_or(t0 + 70s));
      for (const auto& e : h.drain())
        if (e.is<E::GatheringDone>()) done_at = h.now;
    }
    std::vector<std::chrono::milliseconds> seen;
    for (auto at : h.binding_requests_to(server)) seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0));
    EXPECT_EQ(seen, c.requests);
    ASSERT_TRUE(done_at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*done_at - t0), c.gathering_done);
    // Every request of one probe carries the same transaction id.
    std::set<StunTransactionId> ids;
    for (const auto& s : h.sockets->sent)
      if (auto id = parse_binding_request(s.data)) ids.insert(*id);
    EXPECT_EQ(ids.size(), 1u);
  }
}

TEST(DriverProbes, Responses) {
  const Endpoint local = ep("127.0.0.1", 5000);
  const Endpoint server = ep("127.0.0.1", 3478);
  struct Case {
    const char* name;
    Endpoint source;
    bool own_id;
    Endpoint mapped;
    bool candidate;   // a server-reflexive candidate is reported
    bool probe_done;
  };
  const std::vector<Case> cases = {
      {"answer", server, true, ep("203.0.113.7", 40000), true, true},
      {"mapped address is the local one", server, true, local, false, true},
      {"another transaction", server, false, ep("203.0.113.7", 40000), false, false},
      {"another source", ep("127.0.0.1", 3479), true, ep("203.0.113.7", 40000), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    Harness h;
    h.servers(list_of(stun_server(server)));
    StunTransactionId id = h.driver->probes()[0].transaction_id;
    if (!c.own_id) id[0] ^= 0xFF;
    h.datagram(build_binding_success(id, c.mapped), local, c.source);
    const auto events = h.drain();
    EXPECT_EQ(h.driver->probes()[0].done, c.probe_done);
    const auto* first = events.empty() ? nullptr : events.front().get<E::LocalCandidate>();
    if (c.candidate) {
      ASSERT_NE(first, nullptr);
      EXPECT_NE(first->candidate.find("203.0.113.7 40000 typ srflx raddr 127.0.0.1 rport 5000"), std::string::npos)
          << first->candidate;
      // The only probe is answered: gathering is over in the same step.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(events[1].is<E::GatheringDone>());
    } else {
      EXPECT_EQ(first, nullptr);
    }
    if (!c.probe_done) {
      // Not ours: it went on to the engine, which refused it.
      EXPECT_TRUE(logs.has("entrada recusada de " + to_rtc(c.source).to_string()));
    } else if (!c.candidate) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].is<E::GatheringDone>());
    }
  }
}

TEST(DriverGathering, DoneOnlyAfterAServerList) {
  Harness none;
  none.run_until(t0 + 60s);
  EXPECT_TRUE(none.drain().empty());  // no list, no GatheringDone

  Harness empty;
  empty.servers(list_of());
  auto events = empty.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<E::GatheringDone>());
  empty.run_until(t0 + 60s);
  empty.servers(list_of());
  EXPECT_TRUE(empty.drain().empty());  // once
}

TEST(DriverEvents, FullQueueForAnEventEndsTheTransport) {
  TransportLimits limits;
  limits.event_queue = 1;
  Harness h(limits);
  const Endpoint local = ep("127.0.0.1", 5000);
  const Endpoint a = ep("127.0.0.1", 3478), b = ep("127.0.0.2", 3478);
  h.servers(list_of(stun_server(a), stun_server(b)));
  h.datagram(build_binding_success(h.driver->probes()[0].transaction_id, ep("203.0.113.7", 1)), local, a);
  EXPECT_FALSE(h.driver->close_reason());
  h.datagram(build_binding_success(h.driver->probes()[1].transaction_id, ep("203.0.113.8", 1)), local, b);
  ASSERT_TRUE(h.driver->close_reason());
  EXPECT_EQ(h.driver->close_reason()->debug_string(), "EventBacklog");
}

TEST(DriverCandidates, Rules) {
  const std::string valid = "candidate:1 1 udp 2122260223 10.0.0.9 50000 typ host";
  struct Case {
    std::string text;
    std::string reply;  // "" for success
  };
  const std::vector<Case> cases = {
      {"a=", ""},
      {"   \t ", ""},
      {"  a=" + valid + " ", ""},
      {valid, ""},
      {"candidate:2 1 tcp 1518280447 10.0.0.9 9 typ host tcptype active", "candidato ICE: só candidatos UDP são aceitos"},
      {"candidate:3 1 udp", "candidato ICE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    auto r = h.candidate(c.text);
    ASSERT_TRUE(r);
    if (c.reply.empty()) {
      EXPECT_TRUE(*r) << r->error().display();
    } else {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().display().starts_with(c.reply)) << r->error().display();
    }
  }
}

TEST(DriverCandidates, OnlyAcceptedOnesCountTowardsTheLimit) {
  Harness h;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(*h.candidate(fmt::format("candidate:{} 1 udp 2122260223 10.0.{}.{} 5000 typ host", i, i / 200, i % 200)));
    ASSERT_FALSE(*h.candidate("candidate:x 1 tcp 1 10.0.0.1 9 typ host"));  // refused, not counted
    ASSERT_TRUE(*h.candidate("a="));                                          // ignored, not counted
  }
  auto over = h.candidate("candidate:99 1 udp 2122260223 10.1.0.1 5000 typ host");
  ASSERT_TRUE(over && !*over);
  EXPECT_EQ(over->error().display(), "candidato ICE: candidatos remotos demais");

  TransportLimits none;
  none.max_remote_candidates = 0;
  Harness zero(none);
  auto refused = zero.candidate("candidate:1 1 udp 2122260223 10.1.0.1 5000 typ host");
  EXPECT_EQ(refused->error().display(), "candidato ICE: candidatos remotos demais");
}

// A real offer of our own engine, to be altered.
std::string engine_offer() {
  auto engine = rtc::Engine::create().value();
  rtc::ChangeSet changes;
  (void)changes.add_video(rtc::MediaDirection::SendOnly);
  changes.add_channel({"kz-ctl"});
  auto pending = engine.create_offer(changes).value();
  return rtc::write_sdp(pending->offer);
}

TEST(DriverFingerprintLines, Table) {
  const std::string offer = engine_offer();
  const auto at = offer.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  const auto end = offer.find("\r\n", at);
  const std::string line = offer.substr(at, end - at);
  const std::string value = line.substr(22);
  auto with = [&](std::string replacement) {
    std::string s = offer;
    boost::algorithm::replace_all(s, line, replacement);
    return s;
  };
  std::string other_value = value;
  other_value[0] = other_value[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string sdp;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"as sent", offer, ""},
      {"the same line twice", with(line + "\r\n" + line), ""},
      {"upper-case algorithm", with("a=fingerprint:SHA-256 " + value), ""},
      {"two different lines", with(line + "\r\na=fingerprint:sha-256 " + other_value),
       "SDP com fingerprints DTLS divergentes"},
      {"no space", with("a=fingerprint:sha-256"), "a=fingerprint malformado"},
      {"sha-1", with("a=fingerprint:sha-1 " + value), "fingerprint DTLS com algoritmo não aceito: sha-1"},
      {"bad hex", with("a=fingerprint:sha-256 " + value.substr(0, value.size() - 1) + "G"), "a=fingerprint com hex inválido"},
      {"31 bytes", with("a=fingerprint:sha-256 " + value.substr(3)), "fingerprint sha-256 com tamanho inválido"},
      {"none", with("a=x-none"), "SDP remoto sem fingerprint DTLS (DTLS-SRTP obrigatório)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto r = h.accept_offer(c.sdp);
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(*r) << r->error().display();
      EXPECT_FALSE(h.driver->close_reason());
      continue;
    }
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), "SDP: " + c.error);
    ASSERT_TRUE(h.driver->close_reason());
    EXPECT_EQ(h.driver->close_reason()->debug_string(), "ProtocolViolation(\"SDP: " + c.error + "\")");
  }
}

TEST(DriverClose, RepliesAfterACloseReason) {
  const std::string offer = engine_offer();
  Harness h;
  DtlsFingerprint bound{{0x42}};
  auto b = h.ask<void>([&](ReplySender<void> r) { return TransportCommand::BindRemoteFingerprint{bound.bytes, std::move(r)}; });
  ASSERT_TRUE(b && *b);
  // The offer announces another certificate than the bound one; the later
  // commands come in before the loop finishes the step.
  auto [atx, arx] = kz::base::make_queue<TransportResult<std::string>>(1);
  h.driver->handle_command(TransportCommand::AcceptOffer{offer, std::move(atx)}, h.now);
  auto r = arx.try_recv();
  ASSERT_EQ(r.status, kz::base::RecvStatus::Item);
  EXPECT_TRUE(r.item->error().is<TransportError::FingerprintMismatch>());
  auto [ctx, crx] = kz::base::make_queue<TransportResult<void>>(1);
  auto [otx, orx] = kz::base::make_queue<TransportResult<std::string>>(1);
  auto [stx, srx] = kz::base::make_queue<TransportResult<TransportStats>>(1);
  h.driver->handle_command(TransportCommand::Close{std::move(ctx)}, h.now);
  h.driver->handle_command(TransportCommand::AcceptOffer{offer, std::move(otx)}, h.now);
  h.driver->handle_command(TransportCommand::Stats{std::move(stx)}, h.now);
  auto closed = crx.try_recv();
  ASSERT_EQ(closed.status, kz::base::RecvStatus::Item);
  EXPECT_TRUE(*closed.item);
  EXPECT_EQ(orx.try_recv().status, kz::base::RecvStatus::Closed);  // dropped: the handle reads Closed
  EXPECT_EQ(srx.try_recv().status, kz::base::RecvStatus::Item);
  h.driver->finish_step(h.now);
  EXPECT_TRUE(h.driver->engine_closed());
  EXPECT_EQ(h.driver->end(h.now).debug_string(), "FingerprintMismatch");
}

TEST(DriverClose, EngineClosedWithoutAReason) {
  Harness h;
  EXPECT_EQ(h.driver->end(h.now).debug_string(), "Failed(\"motor WebRTC encerrado\")");
}

TEST(DriverOffer, StatesAndDirections) {
  Harness offering({}, 3s, {ep("127.0.0.1", 5000)}, OfferVideoDirection::SendOnly);
  auto offer = offering.ask<std::string>([](ReplySender<std::string> r) { return TransportCommand::CreateOffer{std::move(r)}; });
  ASSERT_TRUE(offer && *offer);
  EXPECT_NE((*offer)->find("a=sendonly"), std::string::npos);
  EXPECT_NE((*offer)->find("m=application"), std::string::npos);
  auto bad = offering.ask<void>([](ReplySender<void> r) { return TransportCommand::AcceptAnswer{"v=0\r\nbroken", std::move(r)}; });
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().is<TransportError::Sdp>());
  // The failed attempt consumed the pending offer.
  auto again = offering.ask<void>([](ReplySender<void> r) { return TransportCommand::AcceptAnswer{"v=0\r\n", std::move(r)}; });
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(again->error().display(), "estado inválido: não há oferta pendente");
  auto second = offering.ask<std::string>([](ReplySender<std::string> r) { return TransportCommand::CreateOffer{std::move(r)}; });
  EXPECT_EQ(second->error().display(), "estado inválido: oferta já criada ou aceita");

  Harness bare;
  auto no_video = bare.ask<std::string>([](ReplySender<std::string> r) { return TransportCommand::CreateOffer{std::move(r)}; });
  ASSERT_TRUE(no_video && *no_video);
  EXPECT_EQ((*no_video)->find("m=video"), std::string::npos);
  auto key = bare.ask<void>([](ReplySender<void> r) { return TransportCommand::RequestKeyFrame{std::move(r)}; });
  EXPECT_EQ(key->error().display(), "estado inválido: sem vídeo de entrada");
}

}  // namespace
}  // namespace kz::transport
