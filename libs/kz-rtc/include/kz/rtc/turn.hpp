// A sans-I/O TURN client over UDP (RFC 8656, RFC 5766) with long-term
// credentials (RFC 8489 9.2), built on the STUN codec. It is fed datagrams
// from the server and the time, and hands back datagrams, events and the
// time it wants to be polled again. Time is nanoseconds from an epoch the
// caller picks; the client never reads a clock nor touches a socket.
//
//   turn::Client c(local, server, turn::Credentials("user", "pass"));
//   c.poll(now);                        // first Allocate is ready
//   while (auto d = c.next_transmit()) send(*d);
//   c.receive(reply, now);              // 401 -> authenticated Allocate ...
//   while (auto e = c.next_event()) ...  // AllocationCreated{relayed}
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/rtc/error.hpp"
#include "kz/rtc/net.hpp"
#include "kz/rtc/stun.hpp"

namespace kz::rtc::turn {

using Nanos = std::uint64_t;

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

namespace method {
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kIcmp = 0x8004;
}  // namespace attr

inline constexpr std::uint16_t kStaleNonce = 438;
inline constexpr std::uint16_t kAllocationMismatch = 437;

enum class Transport : std::uint8_t { Udp = 17 };

// User name and password, kept in wiping memory; the key needs the realm,
// which only the server's first answer tells.
class Credentials {
 public:
  Credentials(std::string_view username, std::string_view password)
      : username_(username), password_(password) {}
  const std::string& username() const noexcept { return username_; }
  // MD5(username ":" realm ":" password), RFC 8489 9.2.2.
  base::Secret key(std::string_view realm) const;

 private:
  std::string username_;
  base::SecretString password_;
};

struct Settings {
  std::uint32_t lifetime_s = 600;      // asked for in every Allocate and Refresh
  Nanos rto = 500 * kMillisecond;      // RFC 8489 6.2.1
  unsigned max_transmits = 7;          // Rc
  unsigned last_wait_factor = 16;      // Rm
  bool channels = true;                // bind a channel to each peer that is sent to
  std::size_t max_transactions = 16;   // requests in flight at once
  std::string software;                // SOFTWARE attribute when not empty
};

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> data;
};

struct AllocationCreated {
  Transport transport = Transport::Udp;
  SocketAddr relayed;
};
struct AllocationFailed {
  std::string reason;
};
struct PermissionCreated {
  Transport transport = Transport::Udp;
  IpAddr peer;
};
struct PermissionFailed {
  Transport transport = Transport::Udp;
  IpAddr peer;
};
using Event = std::variant<AllocationCreated, AllocationFailed, PermissionCreated, PermissionFailed>;

struct WaitUntil {
  Nanos at = 0;
};
struct Closed {};
struct Idle {};
using PollResult = std::variant<WaitUntil, Closed, Idle>;

struct Handled {};
struct Ignored {};
struct PeerData {
  SocketAddr peer;
  std::size_t offset = 0;  // of the payload in the datagram given to receive
  std::size_t length = 0;
};
struct Icmp {
  SocketAddr peer;
};
using Received = std::variant<Handled, Ignored, PeerData, Icmp>;

// A ChannelData message (RFC 8656 12.4): channel, then the payload's length.
std::vector<std::uint8_t> wrap_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data);
struct ChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> data;
};
std::optional<ChannelData> parse_channel_data(std::span<const std::uint8_t> datagram);
// A Send indication (RFC 8656 11) with XOR-PEER-ADDRESS and DATA.
std::vector<std::uint8_t> wrap_send_indication(const SocketAddr& peer, std::span<const std::uint8_t> data);

// A server's answer to one of our requests, read strictly: a TURN attribute
// of the wrong size refuses the whole message. Used by the client and the fuzzer.
struct Response {
  stun::Message message;
  std::vector<SocketAddr> relayed;  // every XOR-RELAYED-ADDRESS, in order
  std::optional<SocketAddr> mapped;
  std::optional<std::uint32_t> lifetime_s;
  std::optional<stun::ErrorCode> error;
  std::optional<std::string_view> realm;  // view into message
  std::optional<std::string_view> nonce;
};
std::expected<Response, RtcError> parse_response(std::span<const std::uint8_t> datagram);

class Client {
 public:
  Client(SocketAddr local, SocketAddr server, Credentials credentials, Settings settings = {});

  // Runs what is due at `now` (retransmissions, refreshes, the first
  // Allocate) and tells when to be polled next.
  PollResult poll(Nanos now);
  std::optional<Datagram> next_transmit();
  std::optional<Event> next_event();

  // A datagram that came from the server to our local address.
  Received receive(std::span<const std::uint8_t> datagram, Nanos now);

  bool has_permission(Transport transport, const IpAddr& peer) const;
  // Starts (or, when one is already in flight, joins) a CreatePermission.
  std::expected<void, RtcError> create_permission(Transport transport, const IpAddr& peer, Nanos now);
  // Wraps data for a peer that has a permission: ChannelData once a
  // channel is bound, a Send indication before.
  std::expected<std::optional<Datagram>, RtcError> send_to(Transport transport, const SocketAddr& peer,
                                                           std::span<const std::uint8_t> data, Nanos now);
  // Releases the allocation: a Refresh with lifetime 0 at the next poll.
  void remove(Nanos now);

  const std::optional<SocketAddr>& relayed() const noexcept { return relayed_; }
  const std::optional<SocketAddr>& mapped() const noexcept { return mapped_; }

 private:
  enum class Kind : std::uint8_t { Allocate, Refresh, Permission, ChannelBind };
  struct Transaction {
    Kind kind = Kind::Allocate;
    stun::TransactionId tid{};
    std::vector<std::uint8_t> bytes;
    Nanos next_send = 0;
    Nanos interval = 0;
    unsigned sent = 0;
    IpAddr peer_ip;      // Permission
    SocketAddr peer;     // ChannelBind
    std::uint16_t channel = 0;
    std::uint32_t lifetime_s = 0;  // Refresh
    bool authenticated = false;
  };
  struct Permission {
    bool installed = false;
    bool requesting = false;
    Nanos refresh_at = 0;
    Nanos expires_at = 0;
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    bool requesting = false;
    Nanos refresh_at = 0;
  };
  enum class Phase : std::uint8_t { Start, Allocating, Allocated, Releasing, Closed };

  void start(Kind kind, Nanos now, const IpAddr* ip = nullptr, const SocketAddr* peer = nullptr,
             std::uint16_t channel = 0, std::uint32_t lifetime_s = 0);
  std::vector<std::uint8_t> encode(Transaction& t);
  void transmit(Transaction& t, Nanos now);
  void on_response(std::size_t index, const Response& r, Nanos now);
  void fail_transaction(const Transaction& t);
  void close(std::string reason);
  bool in_flight(Kind kind) const;

  SocketAddr local_;
  SocketAddr server_;
  Credentials credentials_;
  Settings settings_;
  Phase phase_ = Phase::Start;
  std::string realm_;
  std::string nonce_;
  base::Secret key_;
  unsigned stale_retries_ = 0;
  std::optional<SocketAddr> relayed_;
  std::optional<SocketAddr> mapped_;
  Nanos refresh_at_ = 0;
  std::vector<Transaction> transactions_;
  std::map<IpAddr, Permission> permissions_;
  std::map<SocketAddr, Channel> channels_;
  std::map<std::uint16_t, SocketAddr> channel_peers_;
  std::uint16_t next_channel_ = 0x4000;
  std::deque<Datagram> out_;
  std::deque<Event> events_;
};

}  // namespace kz::rtc::turn
