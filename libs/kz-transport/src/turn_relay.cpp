#include "kz/transport/turn_relay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kz/base/log.hpp"

namespace kz::transport {
namespace {

namespace turn = rtc::turn;
namespace ip = boost::asio::ip;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("kz_transport::turn");
  return logger;
}

turn::Nanos since_epoch(const TurnRelay& relay, Instant now) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - relay.epoch).count();
  return d > 0 ? static_cast<turn::Nanos>(d) : 0;
}

std::string printed(const Endpoint& e) { return to_rtc(e).to_string(); }

}  // namespace

rtc::SocketAddr to_rtc(const Endpoint& e) {
  rtc::SocketAddr a;
  a.port = e.port();
  const auto address = e.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    a.ip = rtc::IpAddr::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto b = address.to_v6().to_bytes();
    std::array<std::uint8_t, 16> bytes{};
    std::copy(b.begin(), b.end(), bytes.begin());
    a.ip = rtc::IpAddr::v6(bytes);
  }
  return a;
}

Endpoint to_endpoint(const rtc::SocketAddr& a) {
  if (a.ip.is_v4()) {
    ip::address_v4::bytes_type b{};
    std::copy_n(a.ip.bytes.begin(), 4, b.begin());
    return Endpoint(ip::address_v4(b), a.port);
  }
  ip::address_v6::bytes_type b{};
  std::copy_n(a.ip.bytes.begin(), 16, b.begin());
  return Endpoint(ip::address_v6(b), a.port);
}

OpenedRelay turn_relay_open(const Endpoint& local, const Endpoint& server, std::string_view username,
                            std::string_view password, Instant now, turn::Settings settings) {
  OpenedRelay opened{TurnRelay{turn::Client(to_rtc(local), to_rtc(server), turn::Credentials(username, password),
                                            std::move(settings)),
                               {}, now, std::nullopt, local, server, std::nullopt, RelayState::Pending, {}},
                     {}};
  RelayOutput out;
  turn_relay_poll(opened.relay, now, out);
  opened.datagrams = std::move(out.datagrams);
  return opened;
}

namespace {
bool poll_once(TurnRelay& relay, Instant now, RelayOutput& output);
}

void turn_relay_poll(TurnRelay& relay, Instant now, RelayOutput& output) {
  // Forwarding can start library requests (a channel binding); one more
  // round sends them now and folds their retransmissions into the deadline.
  for (int round = 0; round < 2; ++round) {
    if (!poll_once(relay, now, output)) return;
  }
}

namespace {
bool poll_once(TurnRelay& relay, Instant now, RelayOutput& output) {
  bool forwarded = false;
  const auto result = relay.client.poll(since_epoch(relay, now));
  if (const auto* wait = std::get_if<turn::WaitUntil>(&result)) {
    const Instant at = relay.epoch + std::chrono::nanoseconds(wait->at);
    relay.deadline = std::max(at, now + std::chrono::milliseconds(1));
  } else if (std::holds_alternative<turn::Closed>(result)) {
    if (relay.state == RelayState::Pending)
      log()->warn("TURN {}: alocação recusada", printed(relay.server));
    relay.state = RelayState::Failed;
    relay.deadline.reset();
  }

  while (auto d = relay.client.next_transmit())
    output.datagrams.push_back(OutgoingDatagram{std::move(d->data), to_endpoint(d->source), to_endpoint(d->destination)});

  while (auto event = relay.client.next_event()) {
    if (const auto* created = std::get_if<turn::AllocationCreated>(&*event)) {
      if (created->transport != turn::Transport::Udp || relay.relayed) continue;
      relay.relayed = to_endpoint(created->relayed);
      relay.state = RelayState::Allocated;
      output.relayed_address = relay.relayed;
    } else if (std::holds_alternative<turn::AllocationFailed>(*event)) {
      if (relay.state == RelayState::Pending && !relay.relayed) {
        log()->warn("TURN {}: falha na alocação", printed(relay.server));
        relay.state = RelayState::Failed;
      }
    } else if (const auto* permitted = std::get_if<turn::PermissionCreated>(&*event)) {
      relay.permission_requests.erase(permitted->peer);
      std::deque<RelayedDatagram> keep, ready;
      for (auto& entry : relay.pending)
        (to_rtc(entry.peer).ip == permitted->peer ? ready : keep).push_back(std::move(entry));
      relay.pending = std::move(keep);
      for (const auto& entry : ready) turn_relay_forward(relay, entry.peer, entry.data, now, output);
      forwarded = forwarded || !ready.empty();
    } else if (const auto* refused = std::get_if<turn::PermissionFailed>(&*event)) {
      relay.permission_requests.erase(refused->peer);
      std::erase_if(relay.pending, [&](const RelayedDatagram& e) { return to_rtc(e.peer).ip == refused->peer; });
    }
  }
  return forwarded;
}
}  // namespace

RelayOutput turn_relay_receive(TurnRelay& relay, std::span<const std::uint8_t> datagram, Instant now) {
  RelayOutput out;
  if (relay.state == RelayState::Failed) return out;
  const auto r = relay.client.receive(datagram, since_epoch(relay, now));
  if (std::holds_alternative<turn::Ignored>(r)) {
    log()->debug("TURN {}: datagrama ignorado", printed(relay.server));
  } else if (const auto* data = std::get_if<turn::PeerData>(&r)) {
    const auto payload = datagram.subspan(data->offset, data->length);
    out.received.push_back(RelayedDatagram{to_endpoint(data->peer), {payload.begin(), payload.end()}});
  } else if (const auto* icmp = std::get_if<turn::Icmp>(&r)) {
    log()->debug("TURN: ICMP de {}", icmp->peer.to_string());
  }
  turn_relay_poll(relay, now, out);
  return out;
}

std::vector<OutgoingDatagram> turn_relay_send(TurnRelay& relay, const Endpoint& peer,
                                              std::span<const std::uint8_t> data, Instant now) {
  if (relay.state != RelayState::Allocated) return {};
  RelayOutput out;
  const auto peer_ip = to_rtc(peer).ip;
  if (relay.client.has_permission(turn::Transport::Udp, peer_ip)) {
    turn_relay_forward(relay, peer, data, now, out);
    turn_relay_poll(relay, now, out);
    return std::move(out.datagrams);
  }
  // Ask whenever no request for this IP is in flight, not only when nothing
  // for it is queued: a request refused at once must not leave the queue
  // waiting for an answer that never comes.
  if (!relay.permission_requests.contains(peer_ip)) {
    if (auto made = relay.client.create_permission(turn::Transport::Udp, peer_ip, since_epoch(relay, now)); made)
      relay.permission_requests.insert(peer_ip);
    else
      log()->debug("TURN permissão para {}: {}", peer_ip.to_string(), made.error().display());
  }
  while (relay.pending.size() >= kRelayPendingLimit) relay.pending.pop_front();
  relay.pending.push_back(RelayedDatagram{peer, {data.begin(), data.end()}});
  turn_relay_poll(relay, now, out);
  return std::move(out.datagrams);
}

void turn_relay_forward(TurnRelay& relay, const Endpoint& peer, std::span<const std::uint8_t> data, Instant now,
                        RelayOutput& output) {
  auto sent = relay.client.send_to(turn::Transport::Udp, to_rtc(peer), data, since_epoch(relay, now));
  if (!sent) {
    log()->debug("TURN send_to {}: {}", printed(peer), sent.error().display());
    return;
  }
  if (*sent)
    output.datagrams.push_back(
        OutgoingDatagram{std::move((*sent)->data), to_endpoint((*sent)->source), to_endpoint((*sent)->destination)});
}

std::vector<OutgoingDatagram> turn_relay_on_timer(TurnRelay& relay, Instant now, bool gathering_deadline_passed) {
  if (gathering_deadline_passed && relay.state == RelayState::Pending) {
    log()->warn("TURN {}: alocação não concluída no prazo", printed(relay.server));
    relay.state = RelayState::Failed;
    return {};
  }
  if (relay.deadline && now >= *relay.deadline) {
    RelayOutput out;
    turn_relay_poll(relay, now, out);
    return std::move(out.datagrams);
  }
  return {};
}

std::vector<OutgoingDatagram> turn_relay_close(TurnRelay& relay, Instant now) {
  if (relay.state != RelayState::Allocated) {
    relay.state = RelayState::Failed;
    return {};
  }
  relay.client.remove(since_epoch(relay, now));
  RelayOutput out;
  turn_relay_poll(relay, now, out);
  relay.state = RelayState::Failed;
  return std::move(out.datagrams);
}

}  // namespace kz::transport
