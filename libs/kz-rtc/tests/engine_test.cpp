// Two engines in one process on a virtual clock: offer, answer, ICE, DTLS in
// either role, SRTP with either profile; loss, role conflict, a vanished
// peer, refused datagrams, disconnect, a peer with the wrong certificate.
#include <gtest/gtest.h>

#include "engine_pair.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using test::EnginePeer;
using test::negotiate;
using test::sim_addr;
using test::SimDatagram;
using test::SimNet;

const SocketAddr kA = sim_addr("127.0.0.1", 40001);
const SocketAddr kB = sim_addr("127.0.0.2", 40002);

EngineConfig with_profile(SrtpProfile p) {
  EngineConfig c;
  c.dtls.srtp_profiles = {p};
  return c;
}

std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
  std::vector<std::uint8_t> p{0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1,
                              static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                              static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
  return p;
}

std::vector<std::uint8_t> rtcp_receiver_report(std::uint32_t ssrc) {
  return {0x80, 201, 0, 1, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
}

bool connected(const EnginePeer& p) {
  return p.dtls_connected() && p.engine.ice_state() == IceConnectionState::Completed;
}

// The media both ways arrives as sent: the keys agree.
void expect_media_flows(SimNet& net, EnginePeer& from, EnginePeer& to, std::uint32_t ssrc) {
  const auto before = to.events_of<EngineEvent::RtpReceived>().size();
  const auto packet = rtp_packet(1, ssrc, 1200 - 12 - 16);
  ASSERT_TRUE(from.engine.write_rtp(packet));
  ASSERT_TRUE(from.engine.write_rtcp(rtcp_receiver_report(ssrc)));
  net.run_for(50ms);
  auto rtp = to.events_of<EngineEvent::RtpReceived>();
  ASSERT_EQ(rtp.size(), before + 1);
  EXPECT_EQ(rtp.back().packet, packet);
  auto rtcp = to.events_of<EngineEvent::RtcpReceived>();
  ASSERT_FALSE(rtcp.empty());
  EXPECT_EQ(rtcp.back().packet, rtcp_receiver_report(ssrc));
}

TEST(EnginePair, OfferAnswerConnectsInBothDtlsRolesAndProfiles) {
  // The offer may fix its DTLS side (setup:active) or leave it to the answerer.
  struct Row {
    bool offer_says_active;
    std::optional<DtlsRole> answerer_asks;
    DtlsRole answerer_role;
    SrtpProfile profile;
  };
  const Row rows[] = {
      {false, std::nullopt, DtlsRole::Client, SrtpProfile::AeadAes128Gcm},
      {false, std::nullopt, DtlsRole::Client, SrtpProfile::Aes128CmSha1_80},
      {false, DtlsRole::Server, DtlsRole::Server, SrtpProfile::AeadAes128Gcm},
      {false, DtlsRole::Server, DtlsRole::Server, SrtpProfile::Aes128CmSha1_80},
      {true, std::nullopt, DtlsRole::Server, SrtpProfile::AeadAes128Gcm},
      {true, DtlsRole::Client, DtlsRole::Server, SrtpProfile::Aes128CmSha1_80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "answerer DTLS " << (row.answerer_role == DtlsRole::Client ? "client " : "server ")
                                      << (row.offer_says_active ? "(offer active) " : "")
                                      << srtp_profile_name(row.profile));
    SimNet net;
    EnginePeer a({kA}, with_profile(row.profile)), b({kB}, with_profile(row.profile));
    net.add(a), net.add(b);
    negotiate(a, b, row.offer_says_active, AnswerOptions{true, row.answerer_asks});
    EXPECT_EQ(b.engine.negotiated()->dtls_role, row.answerer_role);
    EXPECT_EQ(a.engine.negotiated()->dtls_role,
              row.answerer_role == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client);
    ASSERT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 10s));
    EXPECT_EQ(a.engine.ice_role(), IceRole::Controlling);
    EXPECT_EQ(b.engine.ice_role(), IceRole::Controlled);
    for (auto* p : {&a, &b}) {
      EXPECT_TRUE(p->failures.empty()) << p->failures.front();
      EXPECT_TRUE(p->refused.empty()) << p->refused.front();
      EXPECT_EQ(p->events_of<EngineEvent::DtlsConnected>().front().profile, row.profile);
    }
    EXPECT_EQ(a.engine.peer_fingerprint(), b.engine.local_fingerprint());
    EXPECT_EQ(b.engine.peer_fingerprint(), a.engine.local_fingerprint());
    auto ka = a.engine.srtp_keys(), kb = b.engine.srtp_keys();
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->profile, row.profile);
    EXPECT_TRUE(std::ranges::equal(ka->local.bytes(), kb->remote.bytes()));
    EXPECT_TRUE(std::ranges::equal(ka->remote.bytes(), kb->local.bytes()));
    EXPECT_FALSE(std::ranges::equal(ka->local.bytes(), ka->remote.bytes()));
    expect_media_flows(net, a, b, 0x1111);
    expect_media_flows(net, b, a, 0x2222);
    // DTLS records carry SCTP: a data-channel message both ways in this role.
    ASSERT_TRUE(net.run_until([&] { return a.events_of<EngineEvent::ChannelOpen>().size() == 2 &&
                                           b.events_of<EngineEvent::ChannelOpen>().size() == 2; }, 10s));
    const std::vector<std::uint8_t> message{1, 2, 3, 4, 5};
    const auto ctl = a.events_of<EngineEvent::ChannelOpen>()[0].id;
    ASSERT_TRUE(a.engine.write_channel(ctl, true, message).value());
    ASSERT_TRUE(b.engine.write_channel(ctl, false, message).value());
    net.run_for(50ms);
    for (auto* p : {&a, &b}) {
      auto got = p->events_of<EngineEvent::ChannelData>();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].id, ctl);
      EXPECT_EQ(got[0].data, message);
      EXPECT_EQ(got[0].binary, p == &b);
      // RFC 8832: the DTLS client's streams are even, the server's odd.
      EXPECT_EQ(ctl % 2, (row.answerer_role == DtlsRole::Client ? 1 : 0));
    }
  }
}

TEST(EnginePair, ConnectsThroughTwentyPercentLoss) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    SimNet net(seed);
    net.loss = 0.2;
    EnginePeer a({kA}), b({kB});
    net.add(a), net.add(b);
    negotiate(a, b);
    EXPECT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 60s));
    EXPECT_GT(net.dropped, 0u);
  }
}

TEST(EnginePair, RoleConflictResolves) {
  // Both believe they offered: both start controlling.
  SimNet net;
  EnginePeer a({kA}), b({kB});
  net.add(a), net.add(b);
  auto params = [](const EnginePeer& p) {
    RemoteParameters r{p.engine.local_ice(), p.engine.local_fingerprint(), {}};
    for (const auto& c : p.engine.local_candidates()) r.candidates.push_back(c);
    return r;
  };
  ASSERT_TRUE(a.engine.start(IceRole::Controlling, DtlsRole::Client, params(b)));
  ASSERT_TRUE(b.engine.start(IceRole::Controlling, DtlsRole::Server, params(a)));
  ASSERT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 10s));
  EXPECT_NE(a.engine.ice_role(), b.engine.ice_role());
}

TEST(EnginePair, VanishedPeerGoesDisconnectedAndSendingStops) {
  SimNet net;
  EnginePeer a({kA}), b({kB});
  net.add(a), net.add(b);
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 10s));
  net.filter = [](const SimDatagram& d) { return d.source != kB; };
  const Instant gone = net.now;
  ASSERT_TRUE(net.run_until([&] { return a.ice_in(IceConnectionState::Disconnected); }, 60s));
  // The last answer may still have been on its way when B vanished.
  EXPECT_LE(net.now - gone, IceConfig{}.consent_timeout + net.latency);
  EXPECT_EQ(a.engine.ice_state(), IceConnectionState::Disconnected);
  auto w = a.engine.write_rtp(rtp_packet(9, 1, 100));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, RtcErrorKind::InvalidState);
}

TEST(EnginePair, RefusesGarbageTruncatedAndReplayedDatagrams) {
  SimNet net;
  EnginePeer a({kA}), b({kB});
  net.add(a), net.add(b);
  std::vector<SimDatagram> to_b;
  net.tap = [&](Instant, const SimDatagram& d) {
    if (d.destination == kB) to_b.push_back(d);
  };
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 10s));
  ASSERT_TRUE(a.engine.write_rtp(rtp_packet(5, 0x3333, 200)));
  net.run_for(20ms);
  net.tap = nullptr;
  ASSERT_EQ(b.events_of<EngineEvent::RtpReceived>().size(), 1u);
  auto of_kind = [&](DatagramKind k) {
    auto it = std::find_if(to_b.begin(), to_b.end(), [&](const SimDatagram& d) { return classify_datagram(d.bytes) == k; });
    EXPECT_NE(it, to_b.end());
    return it->bytes;
  };
  const auto srtp = of_kind(DatagramKind::Rtp);
  const auto dtls = of_kind(DatagramKind::Dtls);
  const auto stun = of_kind(DatagramKind::Stun);

  std::vector<std::uint8_t> garbage(100);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(0x40 + i);
  std::vector<std::uint8_t> bad_tag = srtp;
  bad_tag.back() ^= 1;
  bad_tag[3] += 1;  // another sequence number, so it is not a replay
  struct Row {
    const char* name;
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Row> rows = {
      {"empty", kA, {}},
      {"garbage", kA, garbage},
      {"replayed SRTP", kA, srtp},
      {"SRTP with a bad tag", kA, bad_tag},
      {"truncated SRTP", kA, std::vector<std::uint8_t>(srtp.begin(), srtp.begin() + 11)},
      {"SRTP from elsewhere", sim_addr("127.0.0.9", 40001), srtp},
      {"DTLS from elsewhere", sim_addr("127.0.0.9", 40001), dtls},
      {"truncated STUN", kA, std::vector<std::uint8_t>(stun.begin(), stun.end() - 4)},
  };
  // Records the peer did not send, with bad tags; the record layer drops them.
  std::vector<std::vector<std::uint8_t>> forged_records;
  for (std::size_t body : {25, 64, 300}) {
    std::vector<std::uint8_t> r{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 0x50, static_cast<std::uint8_t>(body >> 8),
                                static_cast<std::uint8_t>(body)};
    r.resize(13 + body, 0x5a);
    forged_records.push_back(r);
  }
  std::vector<std::uint8_t> flipped = dtls;
  flipped.back() ^= 0x80;
  forged_records.push_back(flipped);
  const auto events = b.events.size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = b.engine.handle_input(net.now, Receive{row.from, kB, row.bytes});
    EXPECT_FALSE(r);
    auto o = b.engine.poll_output();
    ASSERT_TRUE(o);
    EXPECT_TRUE(std::holds_alternative<Timeout>(*o)) << "something was sent or reported";
    EXPECT_EQ(b.engine.ice_state(), IceConnectionState::Completed);
    EXPECT_EQ(b.engine.dtls_state(), DtlsState::Connected);
  }
  // Replayed and forged DTLS records are dropped by the record layer: nothing happens.
  forged_records.push_back(dtls);
  for (const auto& record : forged_records) {
    SCOPED_TRACE(::testing::Message() << "DTLS record of " << record.size() << " bytes");
    (void)b.engine.handle_input(net.now, Receive{kA, kB, record});
    auto o = b.engine.poll_output();
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_TRUE(std::holds_alternative<Timeout>(*o));
    EXPECT_EQ(b.engine.dtls_state(), DtlsState::Connected);
  }
  EXPECT_EQ(b.events.size(), events);
  // And the connection still carries media.
  expect_media_flows(net, a, b, 0x4444);
}

TEST(EnginePair, DisconnectTellsThePeer) {
  SimNet net;
  EnginePeer a({kA}), b({kB});
  net.add(a), net.add(b);
  negotiate(a, b);
  ASSERT_TRUE(net.run_until([&] { return connected(a) && connected(b); }, 10s));
  a.engine.disconnect(net.now);
  // The SCTP shutdown goes first and waits for the peer's acknowledgements.
  net.run_for(1s);
  auto closed_a = a.events_of<EngineEvent::Closed>();
  auto closed_b = b.events_of<EngineEvent::Closed>();
  ASSERT_EQ(closed_a.size(), 1u);
  EXPECT_FALSE(closed_a[0].by_peer);
  ASSERT_EQ(closed_b.size(), 1u);
  EXPECT_TRUE(closed_b[0].by_peer);
  EXPECT_EQ(a.engine.dtls_state(), DtlsState::Closed);
  auto r = a.engine.handle_input(net.now, Receive{kB, kA, rtp_packet(1, 1, 10)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RtcErrorKind::Closed);
  // Nothing more to wake for.
  net.run_for(2min);
  EXPECT_FALSE(a.deadline());
}

TEST(EnginePair, PeerWithAnotherCertificateFails) {
  // B answers with a fingerprint that is not its certificate's.
  SimNet net;
  EnginePeer a({kA}), b({kB}), stranger({sim_addr("127.0.0.3", 1)});
  net.add(a), net.add(b);
  ChangeSet changes;
  changes.add_channel({"kz-ctl"});
  auto pending = a.engine.create_offer(changes);
  ASSERT_TRUE(pending && *pending);
  auto answer = b.engine.accept_offer((*pending)->offer);
  ASSERT_TRUE(answer);
  for (auto& m : answer->media) {
    for (auto& at : m.attributes.list) {
      if (at.name == "fingerprint") at.value = stranger.engine.local_fingerprint().sdp_value();
    }
  }
  ASSERT_TRUE(a.engine.accept_answer(std::move(**pending), *answer));
  net.run_until([&] { return !a.failures.empty(); }, 20s);
  ASSERT_FALSE(a.failures.empty());
  EXPECT_FALSE(a.dtls_connected());
  EXPECT_EQ(a.engine.dtls_state(), DtlsState::Failed);
  auto r = a.engine.handle_input(net.now, Receive{kB, kA, rtp_packet(1, 1, 10)});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace kz::rtc
