// Candidates and their SDP text, and two ICE agents talking over the network
// in memory: both roles, loss, role conflicts, peer-reflexive learning,
// consent freshness, pacing and retransmission, refused input.
#include <gtest/gtest.h>

#include <algorithm>

#include "kz/rtc/ice.hpp"
#include "sim_net.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;
using test::SimDatagram;
using test::SimNet;

SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr{*IpAddr::parse(ip), port}; }

TEST(Candidate, ParseTable) {
  struct Row {
    const char* text;
    bool ok;
    CandidateType type = CandidateType::Host;
    const char* address = nullptr;
    std::uint16_t port = 0;
    std::uint32_t priority = 0;
    const char* protocol = "udp";
  };
  const Row rows[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 48000 typ srflx raddr 10.0.0.2 rport 48000 generation 0 "
       "ufrag Ab12 network-cost 999",
       true, CandidateType::ServerReflexive, "203.0.113.7", 48000, 1677729535},
      {"candidate:1 1 UDP 2122260223 10.0.0.2 5000 typ host", true, CandidateType::Host, "10.0.0.2", 5000,
       2122260223},
      {"1 1 udp 2122260223 ::1 5000 typ host", true, CandidateType::Host, "::1", 5000, 2122260223},
      {"candidate:3 1 udp 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0", true, CandidateType::Relayed,
       "198.51.100.1", 3478, 41885439},
      {"candidate:4 1 udp 1845501695 10.0.0.9 5001 typ prflx", true, CandidateType::PeerReflexive, "10.0.0.9", 5001,
       1845501695},
      {"candidate:5 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active", true, CandidateType::Host, "10.0.0.2", 9,
       1518280447, "tcp"},
      {"candidate:6 1 udp 2122260223 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54321 typ host", true,
       CandidateType::Host, nullptr, 54321, 2122260223},
      {"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ bogus", false},
      {"candidate:1 1 udp 2122260223 10.0.0.2 5000 host", false},
      {"candidate:1 1 udp 2122260223 10.0.0.2 70000 typ host", false},
      {"candidate:1 1 udp 0 10.0.0.2 5000 typ host", false},
      {"candidate:1 1 udp 4294967296 10.0.0.2 5000 typ host", false},
      {"candidate:1 0 udp 1 10.0.0.2 5000 typ host", false},
      {"candidate:1 257 udp 1 10.0.0.2 5000 typ host", false},
      {"candidate:1 1 udp -5 10.0.0.2 5000 typ host", false},
      {"candidate:a_b 1 udp 1 10.0.0.2 5000 typ host", false},
      {"candidate:1 1 udp 1 10.0.0.2 5000 typ host generation", false},
      {"candidate:1 1 udp 1 10.0.0.2 5000 typ srflx raddr nope rport 1", false},
      {"candidate:1 1 udp 1 10.0.0.2", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto c = parse_candidate(row.text);
    ASSERT_EQ(c.has_value(), row.ok) << (c ? "" : c.error().display());
    if (!c) {
      EXPECT_EQ(c.error().kind, RtcErrorKind::Parse);
      continue;
    }
    EXPECT_EQ(c->type, row.type);
    EXPECT_EQ(c->address.port, row.port);
    EXPECT_EQ(c->priority, row.priority);
    EXPECT_EQ(c->protocol, row.protocol);
    if (row.address) {
      EXPECT_EQ(c->address.ip, *IpAddr::parse(row.address));
      EXPECT_TRUE(c->hostname.empty());
    } else {
      EXPECT_TRUE(c->hostname.ends_with(".local"));
    }
  }
}

TEST(Candidate, BuiltAndRendered) {
  auto host = make_host_candidate(addr("127.0.0.1", 40000), "udp");
  ASSERT_TRUE(host);
  EXPECT_FALSE(make_host_candidate(addr("127.0.0.1", 40000), "tcp"));
  EXPECT_FALSE(make_host_candidate(addr("127.0.0.1", 0), "udp"));
  auto srflx = make_server_reflexive_candidate(addr("203.0.113.7", 1234), addr("10.0.0.2", 40000), "udp");
  auto relay = make_relayed_candidate(addr("198.51.100.1", 50000), addr("10.0.0.2", 40000), "udp");
  ASSERT_TRUE(srflx && relay);
  EXPECT_EQ(srflx->base, addr("10.0.0.2", 40000));
  EXPECT_EQ(relay->base, addr("198.51.100.1", 50000));

  IceAgent agent(IceRole::Controlled, random_ice_credentials());
  auto h = agent.add_local_candidate(*host);
  auto s = agent.add_local_candidate(*srflx);
  auto r = agent.add_local_candidate(*relay);
  ASSERT_TRUE(h && s && r);
  EXPECT_FALSE(agent.add_local_candidate(*host)) << "the same candidate twice";
  EXPECT_EQ(h->priority, candidate_priority(CandidateType::Host, 65535, 1));
  EXPECT_GT(h->priority, s->priority);
  EXPECT_GT(s->priority, r->priority);
  EXPECT_EQ(render_candidate(*h), fmt::format("candidate:{} 1 udp {} 127.0.0.1 40000 typ host", h->foundation,
                                              h->priority));
  EXPECT_EQ(render_candidate(*s), fmt::format("candidate:{} 1 udp {} 203.0.113.7 1234 typ srflx raddr 10.0.0.2 rport "
                                              "40000",
                                              s->foundation, s->priority));
  // What is rendered parses back to the same candidate.
  for (const auto& c : {*h, *s, *r}) {
    auto back = parse_candidate(render_candidate(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address, c.address);
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(back->priority, c.priority);
    EXPECT_EQ(back->foundation, c.foundation);
    EXPECT_EQ(back->related, c.related);
  }
  auto v6 = make_host_candidate(addr("::1", 9), "udp");
  EXPECT_EQ(render_candidate(*v6).find("::1 9 typ host") != std::string::npos, true);
}

// One agent on the simulated network, keeping what it said and refused.
class IcePeer : public test::SimPeer {
 public:
  IcePeer(IceRole role, std::vector<SocketAddr> addresses, IceConfig config = {})
      : agent(role, random_ice_credentials(), config), addresses_(std::move(addresses)) {
    for (const auto& a : addresses_) EXPECT_TRUE(agent.add_local_candidate(*make_host_candidate(a, "udp")));
  }
  bool owns(const SocketAddr& a) const override {
    return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
  }
  void receive(Instant now, const SimDatagram& d) override {
    auto r = agent.handle_stun(now, d.source, d.destination, d.bytes);
    if (!r) refused.push_back(r.error().display());
    collect(now);
  }
  void timeout(Instant now) override {
    agent.handle_timeout(now);
    collect(now);
  }
  std::optional<Instant> deadline() const override { return agent.poll_timeout(); }
  std::vector<SimDatagram> drain() override {
    std::vector<SimDatagram> out;
    while (auto t = agent.poll_transmit()) {
      EXPECT_TRUE(owns(t->source)) << t->source.to_string();
      out.push_back({t->source, t->destination, std::move(t->bytes)});
    }
    return out;
  }
  void collect(Instant now) {
    while (auto e = agent.poll_event()) {
      if (auto* s = std::get_if<IceEvent::StateChanged>(&e->value)) states.emplace_back(now, s->state);
      if (std::holds_alternative<IceEvent::SelectedPairChanged>(e->value)) ++selections;
    }
  }
  bool done() const { return agent.state() == IceConnectionState::Completed; }
  std::optional<Instant> first(IceConnectionState s) const {
    for (const auto& [t, st] : states) {
      if (st == s) return t;
    }
    return std::nullopt;
  }

  IceAgent agent;
  std::vector<std::pair<Instant, IceConnectionState>> states;
  std::vector<std::string> refused;
  int selections = 0;

 private:
  std::vector<SocketAddr> addresses_;
};

// Credentials both ways; candidates only towards the peers that should learn them.
void introduce(IcePeer& a, IcePeer& b, bool a_learns_b = true, bool b_learns_a = true) {
  a.agent.set_remote_credentials(b.agent.local_credentials());
  b.agent.set_remote_credentials(a.agent.local_credentials());
  if (a_learns_b) {
    for (const auto& c : b.agent.local_candidates()) ASSERT_TRUE(a.agent.add_remote_candidate(c));
  }
  if (b_learns_a) {
    for (const auto& c : a.agent.local_candidates()) ASSERT_TRUE(b.agent.add_remote_candidate(c));
  }
}

const SocketAddr kA = addr("10.0.0.1", 1000);
const SocketAddr kA2 = addr("10.0.1.1", 1001);
const SocketAddr kB = addr("10.0.0.2", 2000);

TEST(IceAgentPair, ConnectsAndAgreesOnThePair) {
  SimNet net;
  IcePeer a(IceRole::Controlling, {kA}), b(IceRole::Controlled, {kB});
  net.add(a), net.add(b);
  introduce(a, b);
  ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 5s));
  for (auto* p : {&a, &b}) {
    ASSERT_TRUE(p->agent.selected_pair());
    EXPECT_TRUE(p->agent.selected_pair()->nominated);
    EXPECT_TRUE(p->agent.selected_pair()->rtt);
    EXPECT_TRUE(p->refused.empty()) << p->refused.front();
    ASSERT_FALSE(p->states.empty());
    EXPECT_EQ(p->states.front().second, IceConnectionState::Checking);
  }
  EXPECT_EQ(a.agent.selected_pair()->local, kA);
  EXPECT_EQ(a.agent.selected_pair()->remote, kB);
  EXPECT_EQ(b.agent.selected_pair()->local, kB);
  EXPECT_EQ(b.agent.selected_pair()->remote, kA);
  EXPECT_EQ(*a.agent.selected_pair()->rtt, 2 * net.latency);
  EXPECT_TRUE(a.agent.accepts_from(kA, kB));
  EXPECT_FALSE(a.agent.accepts_from(kA, addr("10.0.0.3", 2000)));
  // Stays up: consent checks keep both fresh well past the consent timeout.
  net.run_for(2min);
  EXPECT_EQ(a.agent.state(), IceConnectionState::Completed);
  EXPECT_EQ(b.agent.state(), IceConnectionState::Completed);
  EXPECT_EQ(a.selections, 1);
}

TEST(IceAgentPair, PrefersTheBetterWorkingPair) {
  // A has two addresses; the path from the first is blocked.
  for (bool block_first : {false, true}) {
    SCOPED_TRACE(block_first);
    SimNet net;
    IcePeer a(IceRole::Controlling, {kA, kA2}), b(IceRole::Controlled, {kB});
    net.add(a), net.add(b);
    const SocketAddr blocked = kA;
    net.filter = [&](const SimDatagram& d) { return !block_first || (d.source != blocked && d.destination != blocked); };
    introduce(a, b);
    ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 30s));
    EXPECT_EQ(a.agent.selected_pair()->local, block_first ? kA2 : kA);
    EXPECT_EQ(b.agent.selected_pair()->remote, block_first ? kA2 : kA);
  }
}

TEST(IceAgentPair, ConnectsThroughTwentyPercentLoss) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SimNet net(seed);
    net.loss = 0.2;
    IcePeer a(IceRole::Controlling, {kA}), b(IceRole::Controlled, {kB});
    net.add(a), net.add(b);
    introduce(a, b);
    EXPECT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 20s));
    EXPECT_EQ(b.agent.selected_pair(), a.agent.selected_pair() ? std::optional(CandidatePairInfo{kB, kA}) : std::nullopt);
  }
}

TEST(IceAgentPair, RoleConflictResolvesByTieBreaker) {
  // One way: B knows no candidate of A, so only A's checks travel at first
  // and the conflict can only be settled by A reading B's 487.
  struct Row {
    IceRole both;
    std::uint64_t a_tie, b_tie;
    bool one_way = false;
  };
  const Row rows[] = {
      {IceRole::Controlling, 10, 20},       {IceRole::Controlling, 20, 10},
      {IceRole::Controlled, 10, 20},        {IceRole::Controlled, 20, 10},
      {IceRole::Controlling, 10, 20, true}, {IceRole::Controlled, 20, 10, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.both == IceRole::Controlling ? "both controlling " : "both controlled ")
                                      << row.a_tie << " vs " << row.b_tie << (row.one_way ? " one way" : ""));
    SimNet net;
    IcePeer a(row.both, {kA}), b(row.both, {kB});
    a.agent.set_tie_breaker(row.a_tie);
    b.agent.set_tie_breaker(row.b_tie);
    net.add(a), net.add(b);
    introduce(a, b, true, !row.one_way);
    ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 10s));
    const bool a_wins = row.a_tie > row.b_tie;
    EXPECT_EQ(a.agent.role(), a_wins ? IceRole::Controlling : IceRole::Controlled);
    EXPECT_EQ(b.agent.role(), a_wins ? IceRole::Controlled : IceRole::Controlling);
  }
}

TEST(IceAgentPair, LearnsPeerReflexiveCandidates) {
  // Only A learns B's candidate (as if A's never reached B's signalling);
  // B learns A's address from A's checks. Then the other way round.
  for (bool controlled_learns : {false, true}) {
    SCOPED_TRACE(controlled_learns);
    SimNet net;
    IcePeer a(IceRole::Controlling, {kA}), b(IceRole::Controlled, {kB});
    net.add(a), net.add(b);
    introduce(a, b, !controlled_learns, controlled_learns);
    ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 10s));
    EXPECT_EQ(a.agent.selected_pair()->remote, kB);
    EXPECT_EQ(b.agent.selected_pair()->remote, kA);
  }
}

TEST(IceAgentPair, ConsentFreshnessNoticesAVanishedPeer) {
  SimNet net;
  IcePeer a(IceRole::Controlling, {kA}), b(IceRole::Controlled, {kB});
  net.add(a), net.add(b);
  introduce(a, b);
  ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 5s));
  net.run_for(20s);
  bool vanished = true;
  net.filter = [&](const SimDatagram& d) { return !vanished || d.source != kB; };
  const Instant gone = net.now;
  ASSERT_TRUE(net.run_until([&] { return a.agent.state() == IceConnectionState::Disconnected; }, 60s));
  const auto after = *a.first(IceConnectionState::Disconnected) - gone;
  // The last answer came at most one consent interval (+20%) before B
  // vanished, or was still on its way then (sent before, arriving after).
  EXPECT_GE(after, IceConfig{}.consent_timeout - IceConfig{}.consent_interval * 6 / 5);
  EXPECT_LE(after, IceConfig{}.consent_timeout + net.latency);
  // B still hears A's checks, but consent is about answers to one's own:
  // B's are lost too, so it follows within the same window.
  ASSERT_TRUE(net.run_until([&] { return b.agent.state() == IceConnectionState::Disconnected; }, 10s));
  EXPECT_LE(*b.first(IceConnectionState::Disconnected) - gone, IceConfig{}.consent_timeout + net.latency);
  // B comes back: the next consent answers restore both.
  vanished = false;
  ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 10s));
}

TEST(IceAgentPair, PacedChecksAndRetransmissions) {
  // Three remote addresses that never answer: one new check per Ta, each
  // retransmitted after 250, 500, 1000 ... ms, then given up.
  SimNet net;
  IcePeer a(IceRole::Controlling, {kA});
  net.add(a);
  std::map<std::pair<SocketAddr, SocketAddr>, std::vector<Instant>> sends;
  net.tap = [&](Instant t, const SimDatagram& d) { sends[{d.source, d.destination}].push_back(t); };
  a.agent.set_remote_credentials(random_ice_credentials());
  std::vector<SocketAddr> remotes = {addr("10.0.0.5", 1), addr("10.0.0.6", 1), addr("10.0.0.7", 1)};
  for (const auto& r : remotes) ASSERT_TRUE(a.agent.add_remote_candidate(*make_host_candidate(r, "udp")));
  const Instant start = net.now;
  net.run_for(60s);
  std::vector<Instant> firsts;
  for (const auto& r : remotes) {
    const auto& times = sends[{kA, r}];
    ASSERT_EQ(times.size(), IceConfig{}.max_transmissions) << r.to_string();
    firsts.push_back(times[0]);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 250ms * (1 << (i - 1)));
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts[0], start);
  EXPECT_EQ(firsts[1] - firsts[0], 50ms);
  EXPECT_EQ(firsts[2] - firsts[1], 50ms);
  // Given up: nothing more to send, and the agent does not claim a connection.
  EXPECT_FALSE(a.agent.poll_timeout());
  EXPECT_EQ(a.agent.state(), IceConnectionState::Checking);
  EXPECT_FALSE(a.agent.selected_pair());
}

TEST(IceAgentPair, RefusesUnusableRemoteCandidates) {
  IceAgent agent(IceRole::Controlled, random_ice_credentials());
  ASSERT_TRUE(agent.add_local_candidate(*make_host_candidate(kA, "udp")));
  agent.set_remote_credentials(random_ice_credentials());
  const char* refused[] = {
      "candidate:1 1 udp 2122260223 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54321 typ host",
      "candidate:2 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active",
      "candidate:3 2 udp 2122260222 10.0.0.2 5001 typ host",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto c = parse_candidate(text);
    ASSERT_TRUE(c);
    auto r = agent.add_remote_candidate(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RtcErrorKind::Unsupported);
  }
  // Nothing was paired: nothing to check.
  EXPECT_FALSE(agent.poll_timeout());
  agent.handle_timeout(Instant{} + 1s);
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_EQ(agent.state(), IceConnectionState::New);
}

TEST(IceAgentPair, RefusesGarbageTruncatedForgedAndReplayedStun) {
  SimNet net;
  IcePeer a(IceRole::Controlling, {kA}), b(IceRole::Controlled, {kB});
  net.add(a), net.add(b);
  std::vector<SimDatagram> to_a;
  net.tap = [&](Instant, const SimDatagram& d) {
    if (d.destination == kA) to_a.push_back(d);
  };
  introduce(a, b);
  ASSERT_TRUE(net.run_until([&] { return a.done() && b.done(); }, 5s));
  ASSERT_TRUE(a.refused.empty());
  net.tap = nullptr;

  // A response that A already took, and a request from B with its real credentials.
  const auto response = std::find_if(to_a.begin(), to_a.end(), [](const SimDatagram& d) { return d.bytes[0] == 0x01; });
  const auto request = std::find_if(to_a.begin(), to_a.end(), [](const SimDatagram& d) { return d.bytes[0] == 0x00; });
  ASSERT_NE(response, to_a.end());
  ASSERT_NE(request, to_a.end());

  auto forged = [&](std::string username, std::string pwd) {
    return stun::MessageBuilder(stun::kBinding, stun::Class::Request, stun::random_transaction_id())
        .add_text(stun::attr::kUsername, username)
        .add_u32(stun::attr::kPriority, 1)
        .add_u64(stun::attr::kIceControlled, 1)
        .finish(stun::key_bytes(pwd), true);
  };
  const auto& la = a.agent.local_credentials();
  const auto& lb = b.agent.local_credentials();
  std::vector<std::uint8_t> garbage(64);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 1);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Row> rows = {
      {"garbage", garbage},
      {"empty", {}},
      {"truncated request", std::vector<std::uint8_t>(request->bytes.begin(), request->bytes.end() - 3)},
      {"replayed response", response->bytes},
      {"wrong password", forged(la.ufrag + ":" + lb.ufrag, lb.pwd)},
      {"another ufrag", forged("zzzz:" + lb.ufrag, la.pwd)},
      {"from another remote ufrag", forged(la.ufrag + ":zzzz", la.pwd)},
      {"no fingerprint",
       stun::MessageBuilder(stun::kBinding, stun::Class::Request, stun::random_transaction_id())
           .add_text(stun::attr::kUsername, la.ufrag + ":" + lb.ufrag)
           .add_u32(stun::attr::kPriority, 1)
           .finish(stun::key_bytes(la.pwd), false)},
  };
  const auto deadline = a.agent.poll_timeout();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = a.agent.handle_stun(net.now, kB, kA, row.bytes);
    EXPECT_FALSE(r);
    EXPECT_FALSE(a.agent.poll_transmit());
    EXPECT_FALSE(a.agent.poll_event());
    EXPECT_EQ(a.agent.poll_timeout(), deadline);
    EXPECT_EQ(a.agent.state(), IceConnectionState::Completed);
    EXPECT_EQ(a.agent.selected_pair(), (CandidatePairInfo{kA, kB}));
  }
  // A replayed request is answered again (STUN requests are idempotent) and changes nothing else.
  ASSERT_TRUE(a.agent.handle_stun(net.now, request->source, request->destination, request->bytes));
  auto answer = a.agent.poll_transmit();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->destination, kB);
  EXPECT_FALSE(a.agent.poll_event());
  EXPECT_EQ(a.agent.state(), IceConnectionState::Completed);
}

}  // namespace
}  // namespace kz::rtc
