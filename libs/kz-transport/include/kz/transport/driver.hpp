// The transport driver's state and its steps, apart from the waiting: the
// loop of start_transport feeds it commands, received datagrams and timer
// expiries with the current instant, then finishes the step, which drains
// the engine and says when to wake next. Sockets are reached through
// DatagramSockets (non-blocking sends only), the session through the event
// queue (offered to without waiting) and the reply slots of the commands.
//
//   Driver d(std::move(setup));
//   d.finish_step(now);                       // the first poll of the engine
//   while (!d.engine_closed()) {
//     ... d.handle_command(c, now) / d.handle_datagram(g, now) / d.handle_timeout(now) ...
//     d.finish_step(now);
//     wait until d.wake_at() or the next input;
//   }
//   CloseReason reason = d.end(now);           // the relays' releases go out
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kz/base/channel.hpp"
#include "kz/rtc/engine.hpp"
#include "kz/transport/handle.hpp"
#include "kz/transport/stun_binding.hpp"
#include "kz/transport/turn_relay.hpp"

namespace kz::transport {

// One received UDP datagram, exactly as received.
struct InboundDatagram {
  Bytes data;
  Endpoint local;   // the socket it arrived on
  Endpoint source;  // where it came from
};

inline constexpr std::size_t kDatagramQueueCapacity = 256;
inline constexpr std::size_t kReceiveBufferSize = 2'048;

// The bound UDP sockets by local address.
class DatagramSockets {
 public:
  virtual ~DatagramSockets() = default;
  // The bound local addresses, in binding order.
  virtual std::vector<Endpoint> locals() const = 0;
  virtual bool has(const Endpoint& local) const = 0;
  // Never waits; an error when the datagram did not leave (no such socket,
  // would block, or the system refused it).
  virtual std::error_code send(const Endpoint& local, const Endpoint& destination,
                               std::span<const std::uint8_t> data) = 0;
  // Several datagrams from one socket to one destination, in order; the
  // sockets may hand them to the system in one call. Each failed datagram
  // is reported through `failed` (its index and the error).
  virtual void send_many(const Endpoint& local, const Endpoint& destination,
                         std::span<const std::span<const std::uint8_t>> datagrams,
                         const std::function<void(std::size_t, std::error_code)>& failed) {
    for (std::size_t i = 0; i < datagrams.size(); ++i)
      if (auto ec = send(local, destination, datagrams[i])) failed(i, ec);
  }
};

struct StunProbe {
  Instant next_send;
  Endpoint local;
  Endpoint server;
  StunTransactionId transaction_id{};
  std::uint32_t attempts = 0;
  bool done = false;
};

inline constexpr std::uint32_t kProbeMaxAttempts = 5;
inline constexpr std::chrono::milliseconds kProbeBaseInterval{250};

struct DriverSetup {
  TransportLimits limits;
  DtlsFingerprint local_fingerprint;
  std::chrono::nanoseconds gathering_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds disconnect_grace = std::chrono::seconds(15);
  std::optional<OfferVideoDirection> offer_video;
  rtc::Engine engine;
  std::shared_ptr<DatagramSockets> sockets;
  kz::base::Sender<TransportEvent> events;
  rtc::turn::Settings turn;  // the TURN client's settings for every relay
};

class Driver {
 public:
  explicit Driver(DriverSetup setup);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void handle_command(TransportCommand command, Instant now);
  // Every command sender is gone: the session dropped its handles.
  void handle_commands_closed(Instant now);
  void handle_datagram(InboundDatagram datagram, Instant now);
  void handle_timeout(Instant now);
  // The end of every loop step: drain the engine, then GatheringDone when
  // it is due.
  void finish_step(Instant now);

  bool engine_closed() const noexcept { return engine_closed_; }
  bool commands_closed() const noexcept { return commands_closed_; }
  // The earlier of the engine's timeout and the driver's own deadlines.
  std::optional<Instant> wake_at() const;
  // Releases every relay (their datagrams are sent) and gives the reason the
  // Closed event carries.
  CloseReason end(Instant now);

  kz::base::Sender<TransportEvent>& events() noexcept { return events_; }
  const std::optional<CloseReason>& close_reason() const noexcept { return close_reason_; }
  const std::vector<StunProbe>& probes() const noexcept { return probes_; }
  const std::vector<TurnRelay>& relays() const noexcept { return relays_; }
  TransportStats stats() const { return stats_; }

 private:
  // Commands (their replies are sent before the next input is handled).
  void on_create_offer(TransportCommand::CreateOffer& c);
  void on_accept_offer(TransportCommand::AcceptOffer& c);
  void on_accept_answer(TransportCommand::AcceptAnswer& c);
  void on_add_remote_candidate(TransportCommand::AddRemoteCandidate& c);
  void on_bind_remote_fingerprint(TransportCommand::BindRemoteFingerprint& c);
  void on_send(TransportCommand::Send& c);
  void on_write_video(TransportCommand::WriteVideo& c, Instant now);
  void on_request_key_frame(TransportCommand::RequestKeyFrame& c);
  void on_add_ice_servers(TransportCommand::AddIceServers& c, Instant now);

  // Peer authentication and event delivery.
  std::expected<Fingerprint32, TransportError> verify_remote_fingerprint(std::string_view sdp);
  void check_peer_fingerprint();
  void deliver_event(TransportEvent event);
  void queue_event(TransportEvent event);
  void close_transport(CloseReason reason);
  void fail_transport(const TransportError& error);
  void on_engine_event(rtc::EngineEvent event, Instant now);
  void admit_channel(std::uint16_t id, const std::string& label);
  void on_peer_stats(const rtc::EngineEvent::PeerStats& sample);
  void request_key_frame_quietly();

  // Datagrams, timers and gathering.
  void transport_poll(Instant now);
  void feed_engine(Instant now, const Endpoint& source, const Endpoint& destination,
                   std::span<const std::uint8_t> data);
  void add_local_candidate(std::expected<rtc::Candidate, rtc::RtcError> candidate);
  void run_gathering_timers(Instant now);
  void signal_gathering_done();
  std::optional<Instant> next_driver_deadline() const;
  void send_transmit(const OutgoingDatagram& datagram);
  void send_all(const std::vector<OutgoingDatagram>& datagrams);
  bool fingerprint_mismatch_recorded() const;
  void flush_engine_datagrams();

  TransportLimits limits_;
  DtlsFingerprint local_fingerprint_;
  std::optional<std::pair<Instant, std::pair<std::uint64_t, std::uint64_t>>> last_stats_;
  std::deque<TransportEvent> backlog_;
  std::optional<CloseReason> close_reason_;
  std::shared_ptr<DatagramSockets> sockets_;
  std::map<std::uint16_t, ChannelKind> channels_;
  rtc::Engine engine_;
  std::optional<Instant> gathering_deadline_;
  std::chrono::nanoseconds gathering_timeout_;
  std::optional<Instant> disconnected_since_;
  std::chrono::nanoseconds disconnect_grace_;
  std::uint64_t remote_candidates_ = 0;
  std::vector<StunProbe> probes_;
  std::vector<TurnRelay> relays_;
  rtc::turn::Settings turn_settings_;
  TransportStats stats_;
  std::uint8_t offer_state_ = 0;
  std::optional<rtc::PendingOffer> pending_offer_;
  std::optional<OfferVideoDirection> offer_video_;
  struct Video {
    std::string mid;
    rtc::MediaDirection direction;
  };
  std::optional<Video> video_;
  std::optional<Fingerprint32> bound_fingerprint_;
  std::optional<Fingerprint32> sdp_fingerprint_;
  bool commands_closed_ = false;
  bool connected_ = false;
  bool verified_ = false;
  bool server_list_received_ = false;
  bool gathering_done_ = false;
  bool engine_closed_ = false;
  std::optional<Instant> engine_timeout_;
  Instant now_{};  // the instant of the input being handled
  // The engine's datagrams of one poll for bound sockets, sent together at
  // its end so that runs to one destination leave in one system call.
  std::vector<rtc::Transmit> outgoing_;
  kz::base::Sender<TransportEvent> events_;
};

// True exactly for the engine error that means the peer shut the
// data-channel association down.
bool is_peer_shutdown_error(const rtc::RtcError& error);

}  // namespace kz::transport
