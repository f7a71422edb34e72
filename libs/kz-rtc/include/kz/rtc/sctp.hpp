// One SCTP association over DTLS (RFC 8261) on usrsctp's thread-less stack.
// Sans-I/O like the rest of the engine: fed the packets DTLS decrypted and
// the caller's instants, drained for packets to encrypt and for events.
//
// usrsctp is one stack per process with process-wide timers, so every
// association shares it: the first one initialises it, the last one finishes
// it, one mutex serialises every call into it, and packets or events it
// produces for an association (also from another association's timer tick)
// wait in that association's own queues.
//
//   auto a = SctpAssociation::create({}).value();
//   a.connect(now);                       // both ends connect (RFC 8841)
//   a.handle_packet(now, bytes);          // from DTLS
//   while (auto p = a.poll_packet()) dtls.write(*p);
//   while (auto e = a.poll_event()) ...
//   a.handle_timeout(now) at a.timeout()
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kz/rtc/dcep.hpp"
#include "kz/rtc/error.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc {

struct SctpConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // Socket send and receive buffers; a message must fit the send buffer whole.
  std::size_t buffer_bytes = 1 << 20;
  // Received messages are cut at max_message + 1 bytes, so a reader that
  // checks for "more than its limit" still sees the excess.
  std::size_t max_message = 1 << 20;
  // BufferedAmountLow fires when the queued bytes fall to this or below.
  std::size_t buffered_amount_low = 4096;
  // Whole SCTP packets, so each fits one DTLS record in a 1200-byte datagram.
  std::size_t mtu = 1120;
  std::uint16_t streams = 1024;
};

enum class SctpState : std::uint8_t { New, Connecting, Connected, ShuttingDown, Closed };

struct SctpEvent {
  struct Connected {};
  struct Message {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> data;  // at most max_message + 1 bytes
  };
  // The peer reset its outgoing stream: the channel on it is closed.
  struct StreamReset { std::uint16_t stream; };
  // Queued bytes fell to buffered_amount_low after having been above it.
  struct BufferedAmountLow {};
  // The association ended; by_peer when the peer shut it down or aborted it.
  struct Closed {
    bool by_peer = false;
    std::string reason;
  };
  using Value = std::variant<Connected, Message, StreamReset, BufferedAmountLow, Closed>;
  Value value;
};

class SctpAssociation {
 public:
  static std::expected<SctpAssociation, RtcError> create(const SctpConfig& config = {});

  SctpAssociation(SctpAssociation&&) noexcept;
  SctpAssociation& operator=(SctpAssociation&&) noexcept;
  // Aborts a live association, closes and deregisters; the last one finishes the stack.
  ~SctpAssociation();

  std::expected<void, RtcError> connect(Instant now);
  // One SCTP packet as DTLS delivered it.
  void handle_packet(Instant now, std::span<const std::uint8_t> packet);
  // Advances usrsctp's timers by the time since the stack's last tick.
  void handle_timeout(Instant now);
  // A 10 ms tick while the association lives (usrsctp has no next-timer query).
  std::optional<Instant> timeout() const;

  std::optional<std::vector<std::uint8_t>> poll_packet();
  std::optional<SctpEvent> poll_event();

  // False when the send buffer cannot take the whole message now. Empty
  // messages are not SCTP's to carry: the caller sends a placeholder byte.
  std::expected<bool, RtcError> send(std::uint16_t stream, Ppid ppid, std::span<const std::uint8_t> data,
                                     const ChannelReliability& reliability);
  // Resets our outgoing stream (closing the channel; the peer answers with its own).
  std::expected<void, RtcError> reset_stream(std::uint16_t stream);
  // Orderly SHUTDOWN; Closed{by_peer = false} follows when it completes.
  void shutdown(Instant now);

  SctpState state() const noexcept;
  // Bytes accepted but not yet acknowledged by the peer.
  std::size_t buffered_amount() const;

  struct Impl;

 private:
  explicit SctpAssociation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::rtc
