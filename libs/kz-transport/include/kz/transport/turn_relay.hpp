// One TURN allocation per (server address, local socket): the driver feeds
// it the server's datagrams, the engine's datagrams for peers and timer
// passes; it hands back what to send from which socket, what peers sent
// through the relay, and the relayed address once. It owns no socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kz/rtc/turn.hpp"

namespace kz::transport {

using Endpoint = boost::asio::ip::udp::endpoint;
using Instant = std::chrono::steady_clock::time_point;

enum class RelayState : std::uint8_t { Pending = 0, Allocated = 1, Failed = 2 };

struct OutgoingDatagram {
  std::vector<std::uint8_t> data;
  Endpoint source;
  Endpoint destination;
};

struct RelayedDatagram {
  Endpoint peer;
  std::vector<std::uint8_t> data;
};

struct RelayOutput {
  std::vector<OutgoingDatagram> datagrams;
  std::vector<RelayedDatagram> received;
  std::optional<Endpoint> relayed_address;
};

inline constexpr std::size_t kRelayPendingLimit = 64;

struct TurnRelay {
  rtc::turn::Client client;
  std::deque<RelayedDatagram> pending;
  Instant epoch;
  std::optional<Instant> deadline;
  Endpoint local;
  Endpoint server;
  std::optional<Endpoint> relayed;
  RelayState state = RelayState::Pending;
  // Peer IPs whose permission request the library has taken and not yet
  // answered; any other IP with queued datagrams is asked for again.
  std::set<rtc::IpAddr> permission_requests;
};

struct OpenedRelay {
  TurnRelay relay;
  std::vector<OutgoingDatagram> datagrams;
};

[[nodiscard]] OpenedRelay turn_relay_open(const Endpoint& local, const Endpoint& server, std::string_view username,
                                          std::string_view password, Instant now,
                                          rtc::turn::Settings settings = {});
[[nodiscard]] RelayOutput turn_relay_receive(TurnRelay& relay, std::span<const std::uint8_t> datagram, Instant now);
[[nodiscard]] std::vector<OutgoingDatagram> turn_relay_send(TurnRelay& relay, const Endpoint& peer,
                                                            std::span<const std::uint8_t> data, Instant now);
[[nodiscard]] std::vector<OutgoingDatagram> turn_relay_on_timer(TurnRelay& relay, Instant now,
                                                                bool gathering_deadline_passed);
[[nodiscard]] std::vector<OutgoingDatagram> turn_relay_close(TurnRelay& relay, Instant now);
void turn_relay_poll(TurnRelay& relay, Instant now, RelayOutput& output);
void turn_relay_forward(TurnRelay& relay, const Endpoint& peer, std::span<const std::uint8_t> data, Instant now,
                        RelayOutput& output);

rtc::SocketAddr to_rtc(const Endpoint& e);
Endpoint to_endpoint(const rtc::SocketAddr& a);

}  // namespace kz::transport
