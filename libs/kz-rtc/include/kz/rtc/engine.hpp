// One peer connection: ICE, then DTLS over the selected pair, then SRTP keyed
// from the DTLS export. Single-threaded and sans-I/O: it is fed received
// datagrams and timeouts and drained with poll_output() after every input,
// until it returns a Timeout.
//
//   auto engine = Engine::create().value();
//   engine.add_local_candidate(*make_host_candidate(bound, "udp"));
//   engine.start(IceRole::Controlled, DtlsRole::Client, remote);   // from the offer
//   engine.handle_input(now, Receive{source, destination, bytes});
//   for (;;) {
//     auto out = engine.poll_output();            // Transmit | EngineEvent | Timeout
//     if (!out) { /* the connection failed */ break; }
//     if (auto* t = std::get_if<Timeout>(&*out)) { arm(t->at); break; }
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kz/rtc/certificate.hpp"
#include "kz/rtc/dcep.hpp"
#include "kz/rtc/demux.hpp"
#include "kz/rtc/dtls.hpp"
#include "kz/rtc/error.hpp"
#include "kz/rtc/ice.hpp"
#include "kz/rtc/net.hpp"
#include "kz/rtc/sdp.hpp"
#include "kz/rtc/srtp.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc {

struct Receive {
  SocketAddr source;
  SocketAddr destination;  // the local address it arrived at
  std::span<const std::uint8_t> bytes;
};

struct Transmit {
  SocketAddr source;  // the local base to send from
  SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

// When to call handle_timeout next; Instant::max() when nothing is pending.
struct Timeout {
  Instant at;
};

struct EngineEvent {
  struct IceStateChanged { IceConnectionState state; };
  struct SelectedPairChanged { CandidatePairInfo pair; };
  struct DtlsConnected { SrtpProfile profile; };
  struct RtpReceived { std::vector<std::uint8_t> packet; };   // unprotected
  struct RtcpReceived { std::vector<std::uint8_t> packet; };  // unprotected
  // One DTLS record; only without a data section, which gives records to SCTP.
  struct ApplicationData { std::vector<std::uint8_t> bytes; };
  // The last event: our disconnect finished, or the peer sent close_notify.
  struct Closed { bool by_peer = false; };

  // Data channels, by SCTP stream id; the configuration is channel(id).
  struct ChannelOpen { std::uint16_t id; std::string label; };
  struct ChannelData { std::uint16_t id; bool binary; std::vector<std::uint8_t> data; };
  struct ChannelClosed { std::uint16_t id; };
  struct ChannelBufferedAmountLow { std::uint16_t id; };

  // Media, by section id.
  struct MediaAdded { std::string mid; MediaDirection direction; };  // video only
  struct MediaData {
    std::string mid;
    std::uint8_t payload_type = 0;
    std::uint32_t clock_rate = 90000;
    std::uint64_t time = 0;  // media time in clock_rate ticks, unwrapped
    std::vector<std::uint8_t> data;  // one access unit, Annex-B
    bool key_frame = false;
    bool contiguous = true;  // no unit was lost since the previous one
  };
  enum class KeyFrameKind : std::uint8_t { PictureLoss, FullIntra };
  struct KeyFrameRequested { std::string mid; KeyFrameKind kind; };

  struct PeerStats {
    Instant at;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::optional<float> egress_loss;   // fraction 0..1, from the peer's receiver reports
    std::optional<float> ingress_loss;  // fraction 0..1, what we saw
    std::optional<Duration> rtt;        // from RTCP LSR/DLSR
    std::optional<CandidatePairInfo> selected_pair;  // with the ICE round-trip time
  };
  enum class EstimateKind : std::uint8_t { TransportWide, Remb, LossBased };
  struct EgressBitrateEstimate { EstimateKind kind; double bps; };

  using Value = std::variant<IceStateChanged, SelectedPairChanged, DtlsConnected, RtpReceived, RtcpReceived,
                             ApplicationData, Closed, ChannelOpen, ChannelData, ChannelClosed,
                             ChannelBufferedAmountLow, MediaAdded, MediaData, KeyFrameRequested, PeerStats,
                             EgressBitrateEstimate>;
  Value value;
};

using Output = std::variant<Transmit, EngineEvent, Timeout>;

// Data channels: the SCTP association under them.
struct DataChannelSettings {
  // A channel that wrote past this many queued bytes reports
  // ChannelBufferedAmountLow once the queue is back down to it.
  std::size_t buffered_amount_low = 4096;
  // SCTP send and receive buffers; a write must fit the send buffer whole.
  std::size_t buffer_bytes = 1 << 20;
  // Received messages are cut at max_message + 1 bytes, so the reader's
  // "larger than my limit" check still sees an oversized one.
  std::size_t max_message = 1 << 20;
};

struct EngineConfig {
  IceConfig ice;
  DtlsOptions dtls;
  // DTLS datagrams held while no candidate pair is selected yet.
  std::size_t max_held_datagrams = 32;
  DataChannelSettings data_channels;

  // Media: PeerStats on this period once DTLS is connected; bandwidth
  // estimation (EgressBitrateEstimate) only when a starting rate is given;
  // received access units above the limit are dropped.
  Duration stats_interval = std::chrono::seconds(1);
  std::optional<std::uint64_t> initial_bitrate_bps;
  std::size_t max_access_unit = 4 * 1024 * 1024;
};

// What a remote description contributes to connecting.
struct RemoteParameters {
  IceCredentials ice;
  Fingerprint fingerprint;        // the DTLS peer must present this certificate
  std::vector<Candidate> candidates;  // those inline in the description
};

// A data channel our offer announces (opened in band once SCTP is up).
struct DataChannelConfig {
  std::string label;
  bool ordered = true;
  std::string protocol;
  // Partial reliability: at most one of the two (none = fully reliable).
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_lifetime_ms;
};

// An open data channel as the opener described it.
struct DataChannelInfo {
  std::string label;
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_lifetime_ms;
  std::string protocol;
  bool negotiated = false;  // pre-agreed stream id rather than DCEP; we always use DCEP
};

// What our next offer adds: start one, add to it, apply it.
class ChangeSet {
 public:
  // The media id of the new section.
  std::string add_video(MediaDirection direction);
  void add_channel(DataChannelConfig channel);
  bool empty() const noexcept { return !video_ && channels_.empty(); }

 private:
  friend class Engine;
  std::optional<MediaDirection> video_;
  std::vector<DataChannelConfig> channels_;
};

struct AnswerOptions {
  // Whether we have video to send; without it the video section goes inactive.
  bool send_video = true;
  // Our DTLS side when the offer leaves it open (actpass); the client when unset.
  std::optional<DtlsRole> dtls_role;
  // Whether we take the peer's video when its offer sends some.
  bool receive_video = false;
};

// An offer of ours waiting for its answer.
struct PendingOffer {
  SessionDescription offer;
  std::vector<DataChannelConfig> channels;
};

// What a media section sends with.
struct PayloadParams {
  std::uint8_t payload_type = 0;
  std::string codec;  // "H264"
  std::uint32_t clock_rate = 90000;
};

class Engine;

// The negotiated video section, by its media id; valid while its engine lives.
class MediaWriter {
 public:
  std::vector<PayloadParams> payload_params() const;
  std::vector<std::uint8_t> payload_types() const;
  // One Annex-B access unit at `media_time_90k` (the caller's 90 kHz clock).
  std::expected<void, RtcError> write(std::uint8_t pt, Instant now, std::uint64_t media_time_90k,
                                      std::span<const std::uint8_t> access_unit);
  // Asks the peer's sender for a key frame: PLI for PictureLoss, FIR for FullIntra.
  std::expected<void, RtcError> request_key_frame(EngineEvent::KeyFrameKind kind);

 private:
  friend class Engine;
  explicit MediaWriter(Engine& engine) : engine_(&engine) {}
  Engine* engine_;
};

class Engine {
 public:
  static std::expected<Engine, RtcError> create(EngineConfig config = {});

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  const IceCredentials& local_ice() const noexcept;
  const Fingerprint& local_fingerprint() const noexcept;
  std::span<const Candidate> local_candidates() const noexcept;

  // The candidate as added, or nothing when it was not (a duplicate, not UDP).
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  std::expected<void, RtcError> add_remote_candidate(const Candidate& candidate);

  // Begins connecting once both descriptions are known: the ICE role (the
  // offerer controls), our DTLS role (from a=setup) and the peer's
  // parameters. Only once per engine.
  std::expected<void, RtcError> start(IceRole ice_role, DtlsRole dtls_role, RemoteParameters remote);

  // Offer/answer over SDP; each starts the connection like start().
  // The answer to a peer's offer (we are ICE-controlled).
  std::expected<SessionDescription, RtcError> accept_offer(const SessionDescription& offer,
                                                          const AnswerOptions& options = {});
  // Our offer (we will be ICE-controlling); nothing when there is nothing to offer.
  std::expected<std::optional<PendingOffer>, RtcError> create_offer(const ChangeSet& changes);
  std::expected<void, RtcError> accept_answer(PendingOffer pending, const SessionDescription& answer);
  // What the exchange settled (video and data sections, mids, DTLS role).
  const std::optional<Negotiated>& negotiated() const noexcept;

  // A datagram the classifier refuses, one that does not belong to an
  // authenticated candidate pair, or one that fails its checks is refused
  // with an error and changes nothing.
  std::expected<void, RtcError> handle_input(Instant now, const Receive& input);
  std::expected<void, RtcError> handle_timeout(Instant now);
  // Transmit and events first, then the Timeout; an error once when the
  // connection has failed (DTLS handshake or peer certificate).
  std::expected<Output, RtcError> poll_output();

  // Protect and send over the selected pair (after DtlsConnected, while ICE
  // still has the peer's consent).
  std::expected<void, RtcError> write_rtp(std::vector<std::uint8_t> packet);
  std::expected<void, RtcError> write_rtcp(std::vector<std::uint8_t> packet);
  std::expected<void, RtcError> write_application_data(std::span<const std::uint8_t> bytes);

  // The DTLS peer certificate's fingerprint, once received.
  std::optional<Fingerprint> peer_fingerprint() const;
  IceConnectionState ice_state() const noexcept;
  DtlsState dtls_state() const noexcept;
  std::optional<CandidatePairInfo> selected_pair() const;
  std::optional<SrtpKeys> srtp_keys() const;
  IceRole ice_role() const noexcept;

  // Data channels, by SCTP stream id, once ChannelOpen reported them.
  std::optional<DataChannelInfo> channel(std::uint16_t id) const;
  // False when not accepted: the send buffer cannot take the message now
  // (ChannelBufferedAmountLow follows). Empty messages travel as the empty PPIDs.
  std::expected<bool, RtcError> write_channel(std::uint16_t id, bool binary, std::span<const std::uint8_t> data);
  // Resets our outgoing stream; ChannelClosed follows when the peer resets its own.
  std::expected<void, RtcError> close_channel(std::uint16_t id);

  // SCTP SHUTDOWN and close_notify to the peer, then EngineEvent::Closed;
  // input is refused after. A peer that shuts the association down is
  // reported by poll_output() as an Sctp error.
  void disconnect(Instant now);

  // The writer of the negotiated video section `mid`; nothing for any other mid.
  std::optional<MediaWriter> media_writer(const std::string& mid);

  struct Impl;

 private:
  friend class MediaWriter;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::rtc
