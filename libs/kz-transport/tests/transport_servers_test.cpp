// Gathering against real servers on 127.0.0.1: a STUN responder of the test
// and a coturn started and stopped by the test.
#include "transport_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "kz/transport/stun_binding.hpp"

extern char** environ;

namespace kz::transport::test {
namespace {

using E = TransportEvent;
using udp = boost::asio::ip::udp;

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(loopback(), 0));
  return s.local_endpoint().port();
}

// Answers every Binding request with a success naming `mapped`.
asio::awaitable<void> stun_responder(udp::socket& socket, udp::endpoint mapped, int& answered) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto id = parse_binding_request(std::span(buffer.data(), n));
    if (!id) continue;
    const auto reply = build_binding_success(*id, mapped);
    (void)socket.send_to(asio::buffer(reply), from, 0, ec);
    ++answered;
  }
}

TEST(Gathering, ServerReflexiveCandidateFromAStunServer) {
  // By address, and by a name the resolver finds in the hosts file.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Loop loop;
    udp::socket responder(loop.io, udp::endpoint(loopback(), 0));
    const udp::endpoint mapped(boost::asio::ip::make_address("198.51.100.5"), 6000);
    int answered = 0;
    asio::co_spawn(loop.io, stun_responder(responder, mapped, answered), asio::detached);

    TransportConfig config = loopback_config();
    config.ice_servers = {IceServer({fmt::format("stun:{}:{}", host, responder.local_endpoint().port())}, {}, {})};
    auto h = start_transport(loop.io.get_executor(), std::move(config));
    ASSERT_TRUE(h);
    std::vector<TransportEvent> seen;
    ASSERT_TRUE(*loop.run(collect(*h, seen, is<E::GatheringDone>())));
    ASSERT_EQ(seen.size(), 2u);
    const auto* c = seen[0].get<E::LocalCandidate>();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->candidate.find("198.51.100.5 6000 typ srflx raddr 127.0.0.1"), std::string::npos) << c->candidate;
    EXPECT_EQ(answered, 1);
    responder.close();
    EXPECT_TRUE(*loop.run(h->close()));
  }
}

class Coturn {
 public:
  Coturn() {
    port_ = free_udp_port();
    const int base = 42000 + (::getpid() % 1500) * 10;
    std::vector<std::string> args{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port_), "--lt-cred-mech", "--user=U:P",
                                  "--realm=R", "--no-tls", "--no-dtls", "--no-tcp-relay", "--allow-loopback-peers",
                                  "--no-cli", "--min-port=" + std::to_string(base),
                                  "--max-port=" + std::to_string(base + 9), "--log-file=stdout", "--no-stdout-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  IceServer server(const char* password = "P") const {
    return IceServer({fmt::format("turn:127.0.0.1:{}", port_)}, "U", kz::base::SecretString(password));
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Gathering, RelayedCandidateFromCoturn) {
  Coturn coturn;
  ASSERT_TRUE(coturn.started()) << "turnserver could not be started";
  // coturn may still be starting: the allocation's retransmissions reach
  // it within the window.
  for (const char* password : {"P", "wrong"}) {
    SCOPED_TRACE(password);
    Loop loop;
    TransportConfig config = loopback_config();
    config.ice_servers = {coturn.server(password)};
    auto h = start_transport(loop.io.get_executor(), std::move(config));
    ASSERT_TRUE(h);
    std::vector<TransportEvent> seen;
    ASSERT_TRUE(*loop.run(collect(*h, seen, is<E::GatheringDone>())));
    if (std::string_view(password) == "P") {
      ASSERT_EQ(seen.size(), 2u);
      const auto* c = seen[0].get<E::LocalCandidate>();
      ASSERT_NE(c, nullptr);
      EXPECT_NE(c->candidate.find("typ relay raddr 127.0.0.1"), std::string::npos) << c->candidate;
    } else {
      // A refused allocation ends gathering without a candidate.
      ASSERT_EQ(seen.size(), 1u);
    }
    EXPECT_TRUE(*loop.run(h->close()));
    loop.settle();
  }
}

TEST(Gathering, RelayOnlySideConnectsThroughCoturn) {
  Coturn coturn;
  ASSERT_TRUE(coturn.started()) << "turnserver could not be started";
  Loop loop;
  TransportConfig relayed = loopback_config();
  relayed.relay_only = true;
  relayed.ice_servers = {coturn.server()};
  relayed.offer_video = OfferVideoDirection::RecvOnly;
  auto offerer = start_transport(loop.io.get_executor(), std::move(relayed));
  auto answerer = start_transport(loop.io.get_executor(), loopback_config());
  ASSERT_TRUE(offerer && answerer);
  ASSERT_TRUE(*loop.run(negotiate(*offerer, *answerer)));
  std::vector<TransportEvent> eo, ea;
  auto r = loop.run(both(*offerer, eo, *answerer, ea, is<E::Connected>()), 20s);
  ASSERT_TRUE(r && r->first && r->second);
  // The relay-only side offered no host candidate: its only way is the relay.
  const auto relay = std::find_if(eo.begin(), eo.end(), [](const TransportEvent& e) {
    const auto* c = e.get<E::LocalCandidate>();
    return c && c->candidate.find("typ relay") != std::string::npos;
  });
  EXPECT_NE(relay, eo.end());
  for (const auto& e : eo) {
    if (const auto* c = e.get<E::LocalCandidate>()) {
      EXPECT_EQ(c->candidate.find("typ host"), std::string::npos);
    }
  }
  // Video from the other side arrives, and the pair the relay-only side
  // reports has the relayed address as its local end.
  const auto* relay_candidate = relay->get<E::LocalCandidate>();
  std::string text = relay_candidate->candidate;
  // "candidate:<f> 1 udp <prio> <ip> <port> typ relay ..."
  std::vector<std::string> fields;
  for (std::size_t at = 0; at != std::string::npos;) {
    const auto next = text.find(' ', at);
    fields.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 1;
  }
  ASSERT_GE(fields.size(), 6u);
  const udp::endpoint relayed_at(boost::asio::ip::make_address(fields[4]), static_cast<std::uint16_t>(std::stoi(fields[5])));
  const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65, 1, 2, 3, 4};
  ASSERT_TRUE(*loop.run(answerer->write_video(3'000, unit)));
  std::vector<TransportEvent> later;
  ASSERT_TRUE(*loop.run(collect(*offerer, later, is<E::MediaReceived>()), 10s));
  EXPECT_EQ(later.back().get<E::MediaReceived>()->data, unit);
  later.clear();
  ASSERT_TRUE(*loop.run(collect(*offerer, later, [](const TransportEvent& e) {
                          const auto* s = e.get<E::Stats>();
                          return s && s->stats.selected_pair.has_value();
                        }),
                        10s));
  EXPECT_EQ(later.back().get<E::Stats>()->stats.selected_pair->first, relayed_at);

  auto closed = loop.run(offerer->close());
  if (!*closed) {
    std::vector<TransportEvent> rest;
    (void)loop.run(collect(*offerer, rest, is<E::Closed>()), 3s);
    for (auto& e : rest) if (auto* c = e.get<E::Closed>()) std::cerr << "offerer " << c->reason.debug_string() << "\n";
  }
  EXPECT_TRUE(*closed);
  // The peer's close reaches the other side through the relay.
  std::vector<TransportEvent> rest;
  ASSERT_TRUE(*loop.run(collect(*answerer, rest, is<E::Closed>()), 5s));
  EXPECT_EQ(rest.back().get<E::Closed>()->reason.debug_string(), "Remote");
  loop.settle();
}

}  // namespace
}  // namespace kz::transport::test
