// ICE (RFC 8445, trickled as in RFC 8838) for one data stream with one
// component (BUNDLE and rtcp-mux): candidates and their SDP text, and a full
// agent in either role.
//
// The agent is sans-I/O like the rest of the engine: it is fed the STUN
// datagrams that reach one of its local bases and the current instant, and
// hands back datagrams to send (from a base, to a remote address), events
// and the instant it wants to be woken at.
//
//   IceAgent a(IceRole::Controlled, random_ice_credentials());
//   a.set_remote_credentials({ufrag, pwd});
//   a.add_local_candidate(*make_host_candidate(bound, "udp"));
//   a.add_remote_candidate(*parse_candidate("candidate:1 1 udp 2122 10.0.0.2 5000 typ host"));
//   a.handle_timeout(now);
//   while (auto t = a.poll_transmit()) send(*t);
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kz/rtc/error.hpp"
#include "kz/rtc/net.hpp"
#include "kz/rtc/stun.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
// "host", "srflx", "prflx", "relay".
std::string_view candidate_type_name(CandidateType type) noexcept;

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string protocol = "udp";  // lower case
  std::uint32_t priority = 0;
  SocketAddr address;
  CandidateType type = CandidateType::Host;
  std::optional<SocketAddr> related;  // raddr / rport
  // Local candidates: where their datagrams leave from (the host socket for
  // host and server-reflexive, the relayed address for relayed ones).
  SocketAddr base;
  // A remote candidate named by an mDNS host name instead of an address.
  std::string hostname;

  bool is_udp() const noexcept { return protocol == "udp"; }
};

// RFC 8445 5.1.2.1 with type preferences host 126, prflx 110, srflx 100, relay 0.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) noexcept;

// The attribute value of an SDP "a=candidate:" line, with or without the
// "candidate:" prefix. Extensions after the type (generation, ufrag,
// network-id, tcptype, ...) are read and dropped.
std::expected<Candidate, RtcError> parse_candidate(std::string_view text);
// "candidate:<foundation> 1 udp <priority> <address> <port> typ <type> [raddr <a> rport <p>]".
std::string render_candidate(const Candidate& candidate);

// Local candidates of each kind; only UDP is built.
std::expected<Candidate, RtcError> make_host_candidate(const SocketAddr& address, std::string_view protocol);
std::expected<Candidate, RtcError> make_server_reflexive_candidate(const SocketAddr& mapped, const SocketAddr& base,
                                                                   std::string_view protocol);
std::expected<Candidate, RtcError> make_relayed_candidate(const SocketAddr& relayed, const SocketAddr& local,
                                                          std::string_view protocol);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};
// 8-character ufrag and 24-character pwd of ice-chars from the system RNG.
IceCredentials random_ice_credentials();

enum class IceRole : std::uint8_t { Controlling, Controlled };
enum class IceConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };
std::string_view ice_state_name(IceConnectionState state) noexcept;

struct IceConfig {
  Duration ta = std::chrono::milliseconds(50);
  Duration rto = std::chrono::milliseconds(250);
  unsigned max_transmissions = 7;
  // The controlling side nominates its best valid pair once no better pair
  // is still being checked, or this long after the first pair succeeded.
  Duration nomination_delay = std::chrono::seconds(1);
  // RFC 7675: a check on the selected pair every interval (randomised by
  // +-20%); no answer for the timeout makes the connection Disconnected.
  Duration consent_interval = std::chrono::seconds(5);
  Duration consent_timeout = std::chrono::seconds(30);
  std::size_t max_remote_candidates = 100;  // trickled and peer-reflexive together
  std::size_t max_pairs = 256;
};

struct IceTransmit {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

struct CandidatePairInfo {
  SocketAddr local;   // the base
  SocketAddr remote;
  std::optional<Duration> rtt;
  bool nominated = false;
  friend bool operator==(const CandidatePairInfo& a, const CandidatePairInfo& b) {
    return a.local == b.local && a.remote == b.remote;
  }
};

struct IceEvent {
  struct StateChanged { IceConnectionState state; };
  struct SelectedPairChanged { CandidatePairInfo pair; };
  struct RoleChanged { IceRole role; };
  using Value = std::variant<StateChanged, SelectedPairChanged, RoleChanged>;
  Value value;
};

class IceAgent {
 public:
  IceAgent(IceRole role, IceCredentials local, IceConfig config = {});

  void set_remote_credentials(IceCredentials remote);
  const IceCredentials& local_credentials() const noexcept { return local_; }
  const std::optional<IceCredentials>& remote_credentials() const noexcept { return remote_; }
  IceRole role() const noexcept { return role_; }
  // The role an engine takes from offer/answer; before the first check.
  void set_role(IceRole role);
  std::uint64_t tie_breaker() const noexcept { return tie_breaker_; }
  void set_tie_breaker(std::uint64_t value) noexcept { tie_breaker_ = value; }

  // The candidate as added (foundation and priority filled in when empty),
  // or nothing when an equal one is already there or it is not UDP.
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  // Refuses non-UDP candidates, other components, mDNS names (which this
  // agent cannot resolve) and candidates beyond the limit.
  std::expected<void, RtcError> add_remote_candidate(const Candidate& candidate);
  std::span<const Candidate> local_candidates() const noexcept { return locals_; }

  // One STUN datagram that arrived at the local base `destination`. An error
  // means it was refused and nothing changed.
  std::expected<void, RtcError> handle_stun(Instant now, const SocketAddr& source, const SocketAddr& destination,
                                            std::span<const std::uint8_t> datagram);
  void handle_timeout(Instant now);

  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  IceConnectionState state() const noexcept { return state_; }
  std::optional<CandidatePairInfo> selected_pair() const;
  // Whether other traffic from `remote` to the base `local` belongs to a pair
  // that has been authenticated in either direction.
  bool accepts_from(const SocketAddr& local, const SocketAddr& remote) const;

 private:
  enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool valid = false;
    bool nominated = false;
    bool nominate_on_success = false;
    bool heard_from = false;  // an authenticated request arrived on it
    std::uint64_t nominated_order = 0;
    std::optional<Duration> rtt;
    Instant last_consent{};
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    bool use_candidate = false;
    bool consent = false;
    IceRole role = IceRole::Controlling;  // ours when it was sent
    unsigned sent = 0;
    Instant last_sent{};
    Instant deadline{};
    std::vector<std::uint8_t> bytes;
  };

  std::expected<void, RtcError> handle_request(Instant now, const stun::Message& m, const SocketAddr& source,
                                               const SocketAddr& destination);
  std::expected<void, RtcError> handle_response(Instant now, const stun::Message& m, const SocketAddr& source,
                                                const SocketAddr& destination);
  void add_pairs_for_remote(std::size_t remote);
  void add_pairs_for_local(std::size_t local);
  void add_pair(std::size_t local, std::size_t remote);
  std::uint64_t pair_priority(const Pair& p) const;
  void recompute_priorities();
  std::uint16_t local_preference_of(std::size_t local) const;
  void trigger(std::size_t pair);
  void start_check(Instant now, std::size_t pair, bool use_candidate, bool consent);
  std::optional<std::size_t> next_pair_to_check();
  void send_response(const stun::Message& request, const SocketAddr& source, const SocketAddr& destination);
  void send_role_conflict(const stun::Message& request, const SocketAddr& source, const SocketAddr& destination);
  void on_pair_succeeded(Instant now, std::size_t pair, bool nominated);
  void maybe_nominate(Instant now);
  void update_selection(Instant now);
  void set_state(IceConnectionState s);
  void switch_role(IceRole role);
  Duration consent_jitter();
  bool checks_pending_above(std::uint64_t priority) const;
  std::optional<std::size_t> best_valid_pair() const;

  IceRole role_;
  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  IceConfig config_;
  std::uint64_t tie_breaker_ = 0;

  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::vector<Transaction> transactions_;
  std::deque<std::size_t> triggered_;
  std::deque<IceTransmit> transmits_;
  std::deque<IceEvent> events_;

  IceConnectionState state_ = IceConnectionState::New;
  std::optional<std::size_t> selected_;
  std::optional<Instant> next_check_;  // pacing; empty means at once
  std::optional<Instant> first_valid_at_;
  bool nomination_sent_ = false;
  std::uint64_t nominations_ = 0;
  std::optional<Instant> next_consent_;
  std::size_t prflx_foundations_ = 0;
};

}  // namespace kz::rtc
