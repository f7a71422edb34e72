// The session's side of the real-time transport: the settings record, the
// start operation, and the handle through which every request goes to the
// transport driver (a command with a one-shot reply slot) and every report of
// the driver comes back (one event queue). The driver owns every socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kz/base/channel.hpp"
#include "kz/base/secret.hpp"
#include "kz/proto/types.hpp"
#include "kz/transport/ice_server.hpp"
#include "kz/transport/transport_error.hpp"

namespace kz::transport {

using Bytes = std::vector<std::uint8_t>;
using Fingerprint32 = std::array<std::uint8_t, 32>;

struct TransportLimits {
  std::uint64_t max_ctl_message = 65'536;
  std::uint64_t max_bulk_message = 262'144;
  std::uint64_t max_access_unit = 4'194'304;
  std::uint64_t max_sdp = kz::proto::kSdpMaxChars;
  std::uint64_t max_candidate = kz::proto::kCandidateMaxChars;
  std::uint64_t max_remote_candidates = 64;
  std::uint64_t event_queue = 4'096;
  std::uint64_t max_events_before_binding = 1'024;
  friend bool operator==(const TransportLimits&, const TransportLimits&) = default;
};

enum class OfferVideoDirection : std::uint8_t { SendOnly = 0, RecvOnly = 1 };

struct TransportConfig {
  std::optional<std::uint64_t> initial_bitrate_bps;
  std::vector<boost::asio::ip::address> local_ips;
  std::vector<IceServer> ice_servers;
  std::chrono::nanoseconds gathering_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds disconnect_grace = std::chrono::seconds(15);
  std::chrono::nanoseconds stats_interval = std::chrono::seconds(1);
  TransportLimits limits;
  bool relay_only = false;
  std::optional<OfferVideoDirection> offer_video;
};

inline constexpr std::size_t kCommandQueueCapacity = 4'096;

enum class ChannelKind : std::uint8_t { Ctl = 0, Bulk = 1 };
inline constexpr std::string_view kCtlLabel = "kz-ctl";
inline constexpr std::string_view kBulkLabel = "kz-bulk";

struct CloseReason {
  struct Local {};
  struct Remote {};
  struct FingerprintMismatch {};
  struct ProtocolViolation { std::string text; };
  struct EventBacklog {};
  struct Failed { std::string text; };
  using Value = std::variant<Local, Remote, FingerprintMismatch, ProtocolViolation, EventBacklog, Failed>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  CloseReason(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant
  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  // "Local", "ProtocolViolation(\"…\")", …
  std::string debug_string() const;
};

enum class IceConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };

struct TransportStats {
  std::optional<std::uint64_t> egress_estimate_bps;
  std::optional<float> egress_loss;
  std::optional<float> ingress_loss;
  std::optional<std::chrono::nanoseconds> rtt;
  std::optional<std::pair<boost::asio::ip::udp::endpoint, boost::asio::ip::udp::endpoint>> selected_pair;
  std::uint64_t bitrate_received = 0;
  std::uint64_t bitrate_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
};

// One server address found by the driver's name resolution; credentials
// exactly for TURN servers.
struct ResolvedIceServer {
  struct Credentials {
    std::string username;
    kz::base::SecretString password;
  };
  boost::asio::ip::udp::endpoint address;
  std::optional<Credentials> credentials;
};

// The one-shot reply slot of a command: dropping it unanswered reads as Closed.
template <typename T>
using ReplySender = kz::base::Sender<std::expected<T, TransportError>>;
template <typename T>
using ReplyReceiver = kz::base::Receiver<std::expected<T, TransportError>>;

struct TransportCommand {
  struct CreateOffer { ReplySender<std::string> reply; };
  struct AcceptOffer { std::string sdp; ReplySender<std::string> reply; };
  struct AcceptAnswer { std::string sdp; ReplySender<void> reply; };
  struct AddRemoteCandidate { std::string candidate; ReplySender<void> reply; };
  struct BindRemoteFingerprint { Fingerprint32 fingerprint{}; ReplySender<void> reply; };
  struct SdpFingerprint { ReplySender<std::optional<Fingerprint32>> reply; };
  struct Send { ChannelKind channel = ChannelKind::Ctl; Bytes data; ReplySender<void> reply; };
  struct WriteVideo { std::uint64_t rtp_time = 0; Bytes data; ReplySender<void> reply; };
  struct RequestKeyFrame { ReplySender<void> reply; };
  struct Stats { ReplySender<TransportStats> reply; };
  struct Close { ReplySender<void> reply; };
  struct AddIceServers { std::vector<ResolvedIceServer> servers; };

  using Value = std::variant<CreateOffer, AcceptOffer, AcceptAnswer, AddRemoteCandidate, BindRemoteFingerprint,
                             SdpFingerprint, Send, WriteVideo, RequestKeyFrame, Stats, Close, AddIceServers>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  TransportCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant
};

struct TransportEvent {
  struct LocalCandidate { std::string candidate; };
  struct GatheringDone {};
  struct IceState { IceConnectionState state = IceConnectionState::New; };
  struct Connected { DtlsFingerprint local; };
  struct ChannelOpen { ChannelKind channel = ChannelKind::Ctl; };
  struct ChannelClosed { ChannelKind channel = ChannelKind::Ctl; };
  struct ChannelData { ChannelKind channel = ChannelKind::Ctl; Bytes data; };
  struct MediaReceived {
    Bytes data;
    std::size_t length = 0;
    std::uint64_t rtp_time = 0;
    bool key_frame = false;
    bool contiguous = false;
  };
  struct KeyFrameRequested {};
  struct Stats { TransportStats stats; };
  struct Closed { CloseReason reason; };

  using Value = std::variant<LocalCandidate, GatheringDone, IceState, Connected, ChannelOpen, ChannelClosed,
                             ChannelData, MediaReceived, KeyFrameRequested, Stats, Closed>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  TransportEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant
  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const noexcept { return std::get_if<T>(&value); }
};

template <typename T>
using TransportResult = std::expected<T, TransportError>;

// What the session holds. Every operation follows one pattern: the
// handle-side size check, a command with a copy of the argument and a reply
// slot, a wait for room in the command queue, a wait for the reply. A closed
// queue or a dropped reply slot gives Closed.
class TransportHandle {
 public:
  TransportHandle(kz::base::Sender<TransportCommand> commands, kz::base::Receiver<TransportEvent> events,
                  TransportLimits limits, DtlsFingerprint local_fingerprint);
  TransportHandle(TransportHandle&&) noexcept = default;
  TransportHandle& operator=(TransportHandle&&) noexcept = default;

  boost::asio::awaitable<TransportResult<std::string>> create_offer();
  // TooLarge {"sdp"} above max_sdp bytes.
  boost::asio::awaitable<TransportResult<std::string>> accept_offer(std::string_view sdp);
  boost::asio::awaitable<TransportResult<void>> accept_answer(std::string_view sdp);
  // TooLarge {"candidate"} above max_candidate bytes.
  boost::asio::awaitable<TransportResult<void>> add_remote_candidate(std::string_view candidate);
  boost::asio::awaitable<TransportResult<void>> bind_remote_fingerprint(const Fingerprint32& fingerprint);
  // The fingerprint the remote SDP announced, if any.
  boost::asio::awaitable<TransportResult<std::optional<Fingerprint32>>> sdp_fingerprint();
  boost::asio::awaitable<TransportResult<void>> send(ChannelKind channel, std::span<const std::uint8_t> data);
  // TooLarge {"access unit"} above max_access_unit, InvalidState
  // {"unidade de acesso vazia"} when empty; neither is sent.
  boost::asio::awaitable<TransportResult<void>> write_video(std::uint64_t rtp_time,
                                                            std::span<const std::uint8_t> data);
  boost::asio::awaitable<TransportResult<void>> request_remote_key_frame();
  boost::asio::awaitable<TransportResult<TransportStats>> stats();
  boost::asio::awaitable<TransportResult<void>> close();

  // The next event, or none once the driver has ended and the queue is drained.
  boost::asio::awaitable<std::optional<TransportEvent>> next_event() { return events_.recv(); }
  // The event queue itself, for callers that wait on several sources.
  kz::base::Receiver<TransportEvent>& events() noexcept { return events_; }

  const TransportLimits& limits() const noexcept { return limits_; }
  const DtlsFingerprint& local_fingerprint() const noexcept { return local_fingerprint_; }

 private:
  template <typename T, typename Make>
  boost::asio::awaitable<TransportResult<T>> request(Make make);

  kz::base::Sender<TransportCommand> commands_;
  kz::base::Receiver<TransportEvent> events_;
  TransportLimits limits_;
  DtlsFingerprint local_fingerprint_;
};

// Starts a transport: sockets, engine, driver and I/O tasks on `executor`.
// Behind an interface so that the session can run against a double.
class TransportStarter {
 public:
  virtual ~TransportStarter() = default;
  virtual TransportResult<TransportHandle> start_transport(boost::asio::any_io_executor executor,
                                                           TransportConfig config) = 0;
};

}  // namespace kz::transport
