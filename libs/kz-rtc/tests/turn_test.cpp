// TURN client on a virtual clock against a scripted server: the long-term
// credential round, stale nonces, refreshes before expiry, permissions,
// Send/Data indications and channels, and every reply it must not believe.
#include <gtest/gtest.h>

#include "kz/rtc/turn.hpp"
#include "test_bytes.hpp"

namespace kz::rtc::turn {
namespace {

using test::Bytes;
using test::fixture_hex;

const SocketAddr kLocal{IpAddr::v4(10, 0, 0, 2), 5000};
const SocketAddr kServer{IpAddr::v4(10, 0, 0, 1), 3478};
const SocketAddr kRelayed{IpAddr::v4(10, 0, 0, 1), 49152};
const SocketAddr kMapped{IpAddr::v4(10, 0, 0, 2), 5000};
const SocketAddr kPeer{IpAddr::v4(192, 0, 2, 7), 4000};
constexpr std::string_view kRealm = "R";
constexpr std::string_view kUser = "U";
constexpr std::string_view kPass = "P";

// Answers the client's requests the way coturn does, with a key that the
// test may get wrong on purpose.
struct Server {
  std::string nonce = "n1";
  std::string password = std::string(kPass);
  std::uint32_t lifetime = 600;

  base::Secret key() const { return Credentials(kUser, password).key(kRealm); }

  static stun::Message decode(const Datagram& d) {
    auto m = stun::Message::decode(d.data);
    EXPECT_TRUE(m) << (m ? "" : m.error().display());
    return std::move(*m);
  }
  Bytes unauthorized(const stun::Message& req, std::uint16_t code = stun::kUnauthorized) const {
    return stun::MessageBuilder(req.method(), stun::Class::Error, req.transaction_id())
        .add_error_code(code, code == stun::kUnauthorized ? "Unauthorized" : "Stale Nonce")
        .add_text(stun::attr::kRealm, kRealm)
        .add_text(stun::attr::kNonce, nonce)
        .finish(std::nullopt, false);
  }
  // Checks the request the way a server does: signed with our key and nonce.
  bool authentic(const stun::Message& req) const {
    return req.username() == kUser && req.text(stun::attr::kRealm) == kRealm &&
           req.text(stun::attr::kNonce) == nonce && req.verify_integrity(key().bytes());
  }
  Bytes allocate_ok(const stun::Message& req, std::vector<SocketAddr> relayed = {kRelayed}) const {
    stun::MessageBuilder b(req.method(), stun::Class::Success, req.transaction_id());
    for (const auto& r : relayed) b.add_xor_address(attr::kXorRelayedAddress, r);
    return b.add_u32(attr::kLifetime, lifetime).add_xor_address(stun::attr::kXorMappedAddress, kMapped)
        .finish(key().bytes(), true);
  }
  Bytes ok(const stun::Message& req, std::optional<std::uint32_t> life = std::nullopt) const {
    stun::MessageBuilder b(req.method(), stun::Class::Success, req.transaction_id());
    if (life) b.add_u32(attr::kLifetime, *life);
    return b.finish(key().bytes(), false);
  }
  Bytes error(const stun::Message& req, std::uint16_t code) const {
    return stun::MessageBuilder(req.method(), stun::Class::Error, req.transaction_id())
        .add_error_code(code, "No")
        .finish(key().bytes(), false);
  }
};

std::vector<Datagram> drain(Client& c) {
  std::vector<Datagram> out;
  while (auto d = c.next_transmit()) out.push_back(std::move(*d));
  return out;
}
std::vector<Event> events(Client& c) {
  std::vector<Event> out;
  while (auto e = c.next_event()) out.push_back(std::move(*e));
  return out;
}
Nanos wait_of(const PollResult& p) {
  EXPECT_TRUE(std::holds_alternative<WaitUntil>(p));
  return std::holds_alternative<WaitUntil>(p) ? std::get<WaitUntil>(p).at : 0;
}

// Drives a client through 401 and the authenticated Allocate.
struct Allocated {
  Server server;
  Client client{kLocal, kServer, Credentials(kUser, kPass)};
  Nanos now = 0;

  explicit Allocated(Settings s = {}) : client(kLocal, kServer, Credentials(kUser, kPass), std::move(s)) {
    (void)client.poll(now);
    auto first = drain(client);
    EXPECT_EQ(first.size(), 1u);
    auto req = Server::decode(first.at(0));
    (void)client.receive(server.unauthorized(req), now);
    (void)client.poll(now);
    auto second = drain(client);
    EXPECT_EQ(second.size(), 1u);
    auto auth = Server::decode(second.at(0));
    EXPECT_TRUE(server.authentic(auth));
    EXPECT_TRUE(std::holds_alternative<Handled>(client.receive(server.allocate_ok(auth), now)));
    (void)client.poll(now);
    EXPECT_EQ(client.relayed(), kRelayed);
    (void)events(client);
  }
  stun::Message one_request() {
    auto out = drain(client);
    EXPECT_EQ(out.size(), 1u);
    return Server::decode(out.at(0));
  }
  void permit(const IpAddr& ip) {
    ASSERT_TRUE(client.create_permission(Transport::Udp, ip, now));
    (void)client.poll(now);
    auto req = one_request();
    ASSERT_EQ(req.method(), method::kCreatePermission);
    ASSERT_TRUE(std::holds_alternative<Handled>(client.receive(server.ok(req), now)));
    (void)client.poll(now);
    (void)events(client);
  }
};

TEST(TurnCredentials, LongTermVectorOfRfc5769) {
  const Bytes wire = fixture_hex("rfc5769-long-term-request.hex");
  auto r = parse_response(wire);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->realm, "example.org");
  EXPECT_EQ(r->nonce, "f//499k954d6OL34oL9FSTvy64sA");
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(r->message.username(), user);
  EXPECT_TRUE(r->message.verify_integrity(Credentials(user, "TheMatrIX").key("example.org").bytes()));
  EXPECT_FALSE(r->message.verify_integrity(Credentials(user, "TheMatrix").key("example.org").bytes()));
  EXPECT_FALSE(r->message.verify_integrity(Credentials(user, "TheMatrIX").key("example.com").bytes()));
}

TEST(TurnAllocate, UnauthorizedThenAuthenticatedAllocate) {
  Server server;
  Client c(kLocal, kServer, Credentials(kUser, kPass));
  (void)c.poll(0);
  auto first = drain(c);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].source, kLocal);
  EXPECT_EQ(first[0].destination, kServer);
  auto req = Server::decode(first[0]);
  EXPECT_EQ(req.method(), method::kAllocate);
  EXPECT_FALSE(req.has_integrity());
  ASSERT_TRUE(req.find(attr::kRequestedTransport));
  EXPECT_EQ((*req.find(attr::kRequestedTransport))[0], 17);

  EXPECT_TRUE(std::holds_alternative<Handled>(c.receive(server.unauthorized(req), 1000)));
  (void)c.poll(1000);
  auto second = drain(c);
  ASSERT_EQ(second.size(), 1u);
  auto auth = Server::decode(second[0]);
  EXPECT_NE(auth.transaction_id(), req.transaction_id());
  EXPECT_TRUE(server.authentic(auth));

  EXPECT_TRUE(std::holds_alternative<Handled>(c.receive(server.allocate_ok(auth), 2000)));
  (void)c.poll(2000);
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AllocationCreated>(ev[0]));
  EXPECT_EQ(std::get<AllocationCreated>(ev[0]).relayed, kRelayed);
  EXPECT_EQ(c.mapped(), kMapped);
}

TEST(TurnAllocate, StaleNonceRetriesWithTheNewNonce) {
  Allocated a;
  // The refresh meets a stale nonce; the retry carries the new one.
  a.now = wait_of(a.client.poll(a.now));
  (void)a.client.poll(a.now);
  auto refresh = a.one_request();
  ASSERT_EQ(refresh.method(), method::kRefresh);
  a.server.nonce = "n2";
  EXPECT_TRUE(std::holds_alternative<Handled>(a.client.receive(a.server.unauthorized(refresh, kStaleNonce), a.now)));
  (void)a.client.poll(a.now);
  auto retry = a.one_request();
  EXPECT_EQ(retry.method(), method::kRefresh);
  EXPECT_EQ(retry.text(stun::attr::kNonce), "n2");
  EXPECT_TRUE(a.server.authentic(retry));
  EXPECT_TRUE(std::holds_alternative<Handled>(a.client.receive(a.server.ok(retry, 600), a.now)));
  EXPECT_TRUE(std::holds_alternative<WaitUntil>(a.client.poll(a.now)));
}

TEST(TurnAllocate, EndlessStaleNoncesGiveUp) {
  Allocated a;
  a.now = wait_of(a.client.poll(a.now));
  (void)a.client.poll(a.now);
  PollResult last = Idle{};
  for (int i = 0; i < 10 && !std::holds_alternative<Closed>(last); ++i) {
    auto req = a.one_request();
    a.server.nonce = fmt::format("n{}", i + 10);
    (void)a.client.receive(a.server.unauthorized(req, kStaleNonce), a.now);
    last = a.client.poll(a.now);
  }
  EXPECT_TRUE(std::holds_alternative<Closed>(last));
}

TEST(TurnAllocate, WrongPasswordFailsTheAllocation) {
  Server server;
  Client c(kLocal, kServer, Credentials(kUser, "wrong"));
  (void)c.poll(0);
  auto req = Server::decode(drain(c).at(0));
  (void)c.receive(server.unauthorized(req), 0);
  (void)c.poll(0);
  auto auth = Server::decode(drain(c).at(0));
  EXPECT_FALSE(server.authentic(auth));
  // The server answers 401 again (RFC 8489 9.2.4); the client gives up.
  (void)c.receive(server.unauthorized(auth), 0);
  EXPECT_TRUE(std::holds_alternative<Closed>(c.poll(0)));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AllocationFailed>(ev[0]));
  EXPECT_TRUE(drain(c).empty());
}

TEST(TurnAllocate, RetransmitsThenFails) {
  Client c(kLocal, kServer, Credentials(kUser, kPass));
  Nanos now = 0;
  std::vector<Nanos> sends;
  PollResult p = c.poll(now);
  while (std::holds_alternative<WaitUntil>(p)) {
    for (auto& d : drain(c)) {
      (void)d;
      sends.push_back(now);
    }
    now = std::get<WaitUntil>(p).at;
    p = c.poll(now);
  }
  // RFC 8489 6.2.1 with RTO 500 ms: 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5, then 8 s of silence.
  const std::vector<Nanos> expected{0, 500, 1500, 3500, 7500, 15500, 31500};
  ASSERT_EQ(sends.size(), expected.size());
  for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i], expected[i] * kMillisecond) << i;
  EXPECT_EQ(now, 39500 * kMillisecond);
  EXPECT_TRUE(std::holds_alternative<Closed>(p));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AllocationFailed>(ev[0]));
}

TEST(TurnAllocate, RepliesItMustNotBelieve) {
  Server server;
  Client c(kLocal, kServer, Credentials(kUser, kPass));
  (void)c.poll(0);
  auto req = Server::decode(drain(c).at(0));
  (void)c.receive(server.unauthorized(req), 0);
  (void)c.poll(0);
  auto auth = Server::decode(drain(c).at(0));
  const Bytes good = server.allocate_ok(auth);

  Server forger = server;
  forger.password = "other";
  Bytes foreign_tid = good;
  foreign_tid[8] ^= 0x01;
  // Without FINGERPRINT, so that only MESSAGE-INTEGRITY can catch the flipped bit.
  Bytes bad_mac = stun::MessageBuilder(method::kAllocate, stun::Class::Success, auth.transaction_id())
                      .add_xor_address(attr::kXorRelayedAddress, kRelayed)
                      .finish(server.key().bytes(), false);
  bad_mac.back() ^= 0x01;
  Bytes truncated = good;
  truncated.resize(good.size() - 3);
  // A LIFETIME of 8 bytes: well-formed STUN, wrong TURN.
  const Bytes oversized = stun::MessageBuilder(method::kAllocate, stun::Class::Success, auth.transaction_id())
                              .add_xor_address(attr::kXorRelayedAddress, kRelayed)
                              .add_u64(attr::kLifetime, 600)
                              .finish(server.key().bytes(), false);
  const Bytes bad_relayed = stun::MessageBuilder(method::kAllocate, stun::Class::Success, auth.transaction_id())
                                .add(attr::kXorRelayedAddress, Bytes{0, 1, 0, 1, 2})
                                .finish(server.key().bytes(), false);
  const Bytes unsigned_ok = stun::MessageBuilder(method::kAllocate, stun::Class::Success, auth.transaction_id())
                                .add_xor_address(attr::kXorRelayedAddress, kRelayed)
                                .finish(std::nullopt, false);
  const Bytes wrong_method = stun::MessageBuilder(method::kRefresh, stun::Class::Success, auth.transaction_id())
                                 .finish(server.key().bytes(), false);
  const struct {
    const char* name;
    Bytes reply;
  } rows[] = {
      {"foreign transaction id", foreign_tid},
      {"bad MESSAGE-INTEGRITY", bad_mac},
      {"signed with another password", forger.allocate_ok(auth)},
      {"unsigned success", unsigned_ok},
      {"truncated", truncated},
      {"oversized LIFETIME", oversized},
      {"short XOR-RELAYED-ADDRESS", bad_relayed},
      {"another method", wrong_method},
      {"forged error", forger.error(auth, 403)},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(std::holds_alternative<Ignored>(c.receive(row.reply, 0))) << row.name;
    EXPECT_FALSE(c.relayed()) << row.name;
    EXPECT_FALSE(c.next_event()) << row.name;
  }
  // The real answer still works after all of that.
  EXPECT_TRUE(std::holds_alternative<Handled>(c.receive(good, 0)));
  EXPECT_EQ(c.relayed(), kRelayed);
}

TEST(TurnRefresh, AllocationAndPermissionRefreshBeforeExpiry) {
  Allocated a;
  const IpAddr peer = kPeer.ip;
  a.permit(peer);
  // Walk the virtual clock for twenty minutes, answering every request,
  // and record when each kind was sent.
  std::vector<Nanos> refreshes, permissions;
  Nanos alloc_expires = 600 * kSecond, perm_expires = 300 * kSecond;
  while (a.now < 1200 * kSecond) {
    a.now = wait_of(a.client.poll(a.now));
    (void)a.client.poll(a.now);
    for (auto& d : drain(a.client)) {
      auto req = Server::decode(d);
      ASSERT_TRUE(a.server.authentic(req));
      if (req.method() == method::kRefresh) {
        EXPECT_LT(a.now, alloc_expires);
        refreshes.push_back(a.now);
        alloc_expires = a.now + 600 * kSecond;
        (void)a.client.receive(a.server.ok(req, 600), a.now);
      } else if (req.method() == method::kCreatePermission) {
        EXPECT_LT(a.now, perm_expires);
        permissions.push_back(a.now);
        perm_expires = a.now + 300 * kSecond;
        (void)a.client.receive(a.server.ok(req), a.now);
      } else {
        ADD_FAILURE() << "unexpected method " << req.method();
      }
    }
  }
  EXPECT_GE(refreshes.size(), 2u);
  EXPECT_GE(permissions.size(), 4u);
  EXPECT_TRUE(a.client.has_permission(Transport::Udp, peer));
  EXPECT_TRUE(events(a.client).empty());  // a refreshed permission is not announced again
}

TEST(TurnRefresh, ShortLifetimeIsRefreshedHalfWay) {
  Allocated a;
  a.server.lifetime = 30;
  a.now = wait_of(a.client.poll(a.now));
  (void)a.client.poll(a.now);
  auto req = a.one_request();
  (void)a.client.receive(a.server.ok(req, 30), a.now);
  const Nanos granted_at = a.now;
  EXPECT_EQ(wait_of(a.client.poll(a.now)), granted_at + 15 * kSecond);
}

TEST(TurnRefresh, RefreshRefusedClosesTheClient) {
  Allocated a;
  a.now = wait_of(a.client.poll(a.now));
  (void)a.client.poll(a.now);
  auto req = a.one_request();
  (void)a.client.receive(a.server.error(req, kAllocationMismatch), a.now);
  EXPECT_TRUE(std::holds_alternative<Closed>(a.client.poll(a.now)));
}

TEST(TurnPermission, CreatedFailedAndJoined) {
  Allocated a;
  const IpAddr ok_ip = IpAddr::v4(192, 0, 2, 7), bad_ip = IpAddr::v4(192, 0, 2, 8);
  ASSERT_TRUE(a.client.create_permission(Transport::Udp, ok_ip, a.now));
  ASSERT_TRUE(a.client.create_permission(Transport::Udp, ok_ip, a.now));  // joins the one in flight
  ASSERT_TRUE(a.client.create_permission(Transport::Udp, bad_ip, a.now));
  (void)a.client.poll(a.now);
  auto out = drain(a.client);
  ASSERT_EQ(out.size(), 2u);
  auto first = Server::decode(out[0]), second = Server::decode(out[1]);
  EXPECT_FALSE(a.client.has_permission(Transport::Udp, ok_ip));
  (void)a.client.receive(a.server.ok(first), a.now);
  (void)a.client.receive(a.server.error(second, 403), a.now);
  auto ev = events(a.client);
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<PermissionCreated>(ev[0]));
  EXPECT_EQ(std::get<PermissionCreated>(ev[0]).peer, ok_ip);
  ASSERT_TRUE(std::holds_alternative<PermissionFailed>(ev[1]));
  EXPECT_EQ(std::get<PermissionFailed>(ev[1]).peer, bad_ip);
  EXPECT_TRUE(a.client.has_permission(Transport::Udp, ok_ip));
  EXPECT_FALSE(a.client.has_permission(Transport::Udp, bad_ip));

  EXPECT_FALSE(a.client.create_permission(Transport::Udp, *IpAddr::parse("2001:db8::1"), a.now));
  EXPECT_FALSE(a.client.send_to(Transport::Udp, SocketAddr{bad_ip, 1}, Bytes{1}, a.now));
}

TEST(TurnPermission, UnansweredPermissionFails) {
  Allocated a;
  ASSERT_TRUE(a.client.create_permission(Transport::Udp, kPeer.ip, a.now));
  // Answer only refreshes; the permission runs out its retransmissions.
  std::optional<Event> failed;
  while (!failed && a.now < 60 * kSecond) {
    a.now = wait_of(a.client.poll(a.now));
    (void)a.client.poll(a.now);
    (void)drain(a.client);
    failed = a.client.next_event();
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::holds_alternative<PermissionFailed>(*failed));
}

TEST(TurnData, SendIndicationThenChannelDataBothWays) {
  Allocated a;
  a.permit(kPeer.ip);
  const Bytes payload{1, 2, 3, 4, 5};

  auto first = a.client.send_to(Transport::Udp, kPeer, payload, a.now);
  ASSERT_TRUE(first && *first);
  auto ind = Server::decode(**first);
  EXPECT_EQ(ind.method(), method::kSend);
  EXPECT_EQ(ind.cls(), stun::Class::Indication);
  auto data = ind.find(attr::kData);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->begin(), data->end()), payload);

  // The first send also asked for a channel.
  (void)a.client.poll(a.now);
  auto bind = a.one_request();
  ASSERT_EQ(bind.method(), method::kChannelBind);
  ASSERT_TRUE(bind.find(attr::kChannelNumber));
  const std::uint16_t channel = static_cast<std::uint16_t>((*bind.find(attr::kChannelNumber))[0] << 8 |
                                                           (*bind.find(attr::kChannelNumber))[1]);
  EXPECT_GE(channel, 0x4000);
  EXPECT_LE(channel, 0x4FFF);
  (void)a.client.receive(a.server.ok(bind), a.now);

  auto framed = a.client.send_to(Transport::Udp, kPeer, payload, a.now);
  ASSERT_TRUE(framed && *framed);
  EXPECT_EQ((*framed)->data, wrap_channel_data(channel, payload));

  // From the peer: a Data indication and ChannelData both reach us.
  const Bytes indication = stun::MessageBuilder(method::kData, stun::Class::Indication, stun::random_transaction_id())
                               .add_xor_address(attr::kXorPeerAddress, kPeer)
                               .add(attr::kData, payload)
                               .finish(std::nullopt, false);
  for (const Bytes& in : {indication, wrap_channel_data(channel, payload)}) {
    auto r = a.client.receive(in, a.now);
    ASSERT_TRUE(std::holds_alternative<PeerData>(r));
    const auto& pd = std::get<PeerData>(r);
    EXPECT_EQ(pd.peer, kPeer);
    EXPECT_EQ(Bytes(in.begin() + static_cast<std::ptrdiff_t>(pd.offset),
                    in.begin() + static_cast<std::ptrdiff_t>(pd.offset + pd.length)),
              payload);
  }
  // ChannelData on a channel never bound, or shorter than it claims.
  EXPECT_TRUE(std::holds_alternative<Ignored>(a.client.receive(wrap_channel_data(0x4ABC, payload), a.now)));
  Bytes short_frame = wrap_channel_data(channel, payload);
  short_frame.pop_back();
  EXPECT_TRUE(std::holds_alternative<Ignored>(a.client.receive(short_frame, a.now)));

  const Bytes icmp = stun::MessageBuilder(method::kData, stun::Class::Indication, stun::random_transaction_id())
                         .add_xor_address(attr::kXorPeerAddress, kPeer)
                         .add_u32(attr::kIcmp, 0x00000301)
                         .finish(std::nullopt, false);
  auto r = a.client.receive(icmp, a.now);
  ASSERT_TRUE(std::holds_alternative<Icmp>(r));
  EXPECT_EQ(std::get<Icmp>(r).peer, kPeer);
}

TEST(TurnRelease, RefreshWithZeroLifetimeThenClosed) {
  Allocated a;
  a.client.remove(a.now);
  (void)a.client.poll(a.now);
  auto req = a.one_request();
  EXPECT_EQ(req.method(), method::kRefresh);
  ASSERT_TRUE(req.find(attr::kLifetime));
  EXPECT_EQ(Bytes(req.find(attr::kLifetime)->begin(), req.find(attr::kLifetime)->end()), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(a.server.authentic(req));
  (void)a.client.receive(a.server.ok(req, 0), a.now);
  EXPECT_TRUE(std::holds_alternative<Closed>(a.client.poll(a.now)));

  // Before any allocation there is nothing to release.
  Client fresh(kLocal, kServer, Credentials(kUser, kPass));
  (void)fresh.poll(0);
  (void)drain(fresh);
  fresh.remove(0);
  EXPECT_TRUE(std::holds_alternative<Closed>(fresh.poll(0)));
  EXPECT_TRUE(drain(fresh).empty());
}

TEST(TurnAllocate, DualAllocationAnnouncesEachAddress) {
  Server server;
  Client c(kLocal, kServer, Credentials(kUser, kPass));
  (void)c.poll(0);
  auto req = Server::decode(drain(c).at(0));
  (void)c.receive(server.unauthorized(req), 0);
  (void)c.poll(0);
  auto auth = Server::decode(drain(c).at(0));
  const SocketAddr v6{*IpAddr::parse("2001:db8::1"), 49153};
  (void)c.receive(server.allocate_ok(auth, {kRelayed, v6}), 0);
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<AllocationCreated>(ev[0]).relayed, kRelayed);
  EXPECT_EQ(std::get<AllocationCreated>(ev[1]).relayed, v6);
  EXPECT_EQ(c.relayed(), kRelayed);
}

}  // namespace
}  // namespace kz::rtc::turn
