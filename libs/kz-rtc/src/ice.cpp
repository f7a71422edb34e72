#include "kz/rtc/ice.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace kz::rtc {
namespace {

using stun::Class;
using stun::Message;
using stun::MessageBuilder;
namespace attr = stun::attr;

constexpr std::size_t kMaxFoundation = 32;
constexpr std::size_t kConsentTransactionsKept = 8;

RtcError candidate_error(std::string text) {
  return RtcError(RtcErrorKind::Parse, "candidate: " + std::move(text));
}

std::uint8_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relayed: return 0;
  }
  return 0;
}

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0x9E3779B97F4A7C15ull;
  return v;
}

std::string random_ice_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) {
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<unsigned char>(random_u64());
  }
  std::string out(n, 'A');
  for (std::size_t i = 0; i < n; ++i) out[i] = kChars[raw[i] & 63];
  return out;
}

std::expected<Candidate, RtcError> make_local(CandidateType type, const SocketAddr& address, const SocketAddr& base,
                                              std::optional<SocketAddr> related, std::string_view protocol) {
  if (lower(protocol) != "udp") return std::unexpected(RtcError(RtcErrorKind::Unsupported,
                                                                fmt::format("candidate: protocol {} not supported",
                                                                            protocol)));
  if (address.port == 0) return std::unexpected(RtcError(RtcErrorKind::Parse, "candidate: port 0"));
  Candidate c;
  c.type = type;
  c.address = address;
  c.base = base;
  c.related = related;
  c.protocol = "udp";
  return c;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) noexcept {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relayed: return "relay";
  }
  return "host";
}

std::string_view ice_state_name(IceConnectionState s) noexcept {
  switch (s) {
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
  }
  return "New";
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) noexcept {
  return (std::uint32_t{type_preference(type)} << 24) | (std::uint32_t{local_preference} << 8) |
         (256u - std::min<std::uint32_t>(component, 256));
}

std::expected<Candidate, RtcError> parse_candidate(std::string_view text) {
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto f = split_spaces(text);
  if (f.size() < 8) return std::unexpected(candidate_error("too few fields"));
  Candidate c;
  if (f[0].size() > kMaxFoundation || !std::all_of(f[0].begin(), f[0].end(), is_ice_char))
    return std::unexpected(candidate_error("bad foundation"));
  c.foundation = std::string(f[0]);
  auto component = parse_number<std::uint32_t>(f[1]);
  if (!component || *component < 1 || *component > 256) return std::unexpected(candidate_error("bad component"));
  c.component = static_cast<std::uint16_t>(*component);
  c.protocol = lower(f[2]);
  if (c.protocol.empty() || c.protocol.size() > 16) return std::unexpected(candidate_error("bad transport"));
  auto priority = parse_number<std::uint64_t>(f[3]);
  if (!priority || *priority == 0 || *priority > 0xFFFFFFFFull) return std::unexpected(candidate_error("bad priority"));
  c.priority = static_cast<std::uint32_t>(*priority);
  auto port = parse_number<std::uint32_t>(f[5]);
  if (!port || *port > 65535) return std::unexpected(candidate_error("bad port"));
  c.address.port = static_cast<std::uint16_t>(*port);
  if (auto ip = IpAddr::parse(f[4])) {
    c.address.ip = *ip;
  } else {
    // A host name; browsers hide host addresses behind "<uuid>.local".
    if (f[4].size() > 253) return std::unexpected(candidate_error("bad address"));
    c.hostname = lower(f[4]);
  }
  if (f[6] != "typ") return std::unexpected(candidate_error("no typ"));
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relayed;
  else return std::unexpected(candidate_error("unknown type"));
  std::optional<IpAddr> raddr;
  std::optional<std::uint16_t> rport;
  for (std::size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return std::unexpected(candidate_error("extension without value"));
    if (f[i] == "raddr") {
      raddr = IpAddr::parse(f[i + 1]);
      if (!raddr) return std::unexpected(candidate_error("bad raddr"));
    } else if (f[i] == "rport") {
      auto p = parse_number<std::uint32_t>(f[i + 1]);
      if (!p || *p > 65535) return std::unexpected(candidate_error("bad rport"));
      rport = static_cast<std::uint16_t>(*p);
    }
  }
  if (raddr && rport) c.related = SocketAddr{*raddr, *rport};
  c.base = c.address;
  return c;
}

std::string render_candidate(const Candidate& c) {
  std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.protocol,
                                c.priority, c.hostname.empty() ? c.address.ip.to_string() : c.hostname,
                                c.address.port, candidate_type_name(c.type));
  if (c.related) out += fmt::format(" raddr {} rport {}", c.related->ip.to_string(), c.related->port);
  return out;
}

std::expected<Candidate, RtcError> make_host_candidate(const SocketAddr& address, std::string_view protocol) {
  return make_local(CandidateType::Host, address, address, std::nullopt, protocol);
}

std::expected<Candidate, RtcError> make_server_reflexive_candidate(const SocketAddr& mapped, const SocketAddr& base,
                                                                   std::string_view protocol) {
  return make_local(CandidateType::ServerReflexive, mapped, base, base, protocol);
}

std::expected<Candidate, RtcError> make_relayed_candidate(const SocketAddr& relayed, const SocketAddr& local,
                                                          std::string_view protocol) {
  return make_local(CandidateType::Relayed, relayed, relayed, local, protocol);
}

IceCredentials random_ice_credentials() { return {random_ice_chars(8), random_ice_chars(24)}; }

IceAgent::IceAgent(IceRole role, IceCredentials local, IceConfig config)
    : role_(role), local_(std::move(local)), config_(config), tie_breaker_(random_u64()) {}

void IceAgent::set_role(IceRole role) {
  role_ = role;
  recompute_priorities();
}

void IceAgent::set_remote_credentials(IceCredentials remote) { remote_ = std::move(remote); }

std::uint16_t IceAgent::local_preference_of(std::size_t local) const {
  // Earlier candidates of a type are preferred; every one gets its own value.
  std::size_t same = 0;
  for (std::size_t i = 0; i < local; ++i) {
    if (locals_[i].type == locals_[local].type) ++same;
  }
  return static_cast<std::uint16_t>(65535 - std::min<std::size_t>(same, 65535));
}

std::optional<Candidate> IceAgent::add_local_candidate(Candidate c) {
  if (!c.is_udp() || c.component != 1) return std::nullopt;
  for (const auto& l : locals_) {
    if (l.type == c.type && l.address == c.address && l.base == c.base) return std::nullopt;
  }
  locals_.push_back(c);
  const std::size_t idx = locals_.size() - 1;
  auto& added = locals_[idx];
  if (added.priority == 0) added.priority = candidate_priority(added.type, local_preference_of(idx), 1);
  if (added.foundation.empty()) {
    // Same type, base address and protocol share a foundation (RFC 8445 5.1.1.3).
    for (std::size_t i = 0; i < idx; ++i) {
      if (locals_[i].type == added.type && locals_[i].base.ip == added.base.ip) added.foundation = locals_[i].foundation;
    }
    if (added.foundation.empty()) added.foundation = fmt::format("{}", idx + 1);
  }
  add_pairs_for_local(idx);
  return added;
}

std::expected<void, RtcError> IceAgent::add_remote_candidate(const Candidate& c) {
  if (!c.is_udp()) return std::unexpected(RtcError(RtcErrorKind::Unsupported, "candidate: only UDP is supported"));
  if (c.component != 1) return std::unexpected(RtcError(RtcErrorKind::Unsupported, "candidate: component other than 1"));
  if (!c.hostname.empty())
    return std::unexpected(RtcError(RtcErrorKind::Unsupported,
                                    fmt::format("candidate: host name {} cannot be resolved", c.hostname)));
  if (c.address.port == 0) return std::unexpected(RtcError(RtcErrorKind::Unsupported, "candidate: port 0"));
  for (auto& r : remotes_) {
    if (r.address == c.address) {
      // A trickled candidate for an address first seen peer-reflexive takes its place (RFC 8445 7.3.1.3).
      if (r.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
        r.type = c.type;
        r.foundation = c.foundation;
        r.priority = c.priority;
        recompute_priorities();
      }
      return {};
    }
  }
  if (remotes_.size() >= config_.max_remote_candidates)
    return std::unexpected(RtcError(RtcErrorKind::Unsupported, "candidate: too many remote candidates"));
  remotes_.push_back(c);
  add_pairs_for_remote(remotes_.size() - 1);
  return {};
}

void IceAgent::add_pairs_for_remote(std::size_t remote) {
  for (std::size_t l = 0; l < locals_.size(); ++l) add_pair(l, remote);
}

void IceAgent::add_pairs_for_local(std::size_t local) {
  for (std::size_t r = 0; r < remotes_.size(); ++r) add_pair(local, r);
}

void IceAgent::add_pair(std::size_t local, std::size_t remote) {
  const auto& l = locals_[local];
  const auto& r = remotes_[remote];
  if (l.type == CandidateType::PeerReflexive) return;  // learnt, never a base of its own
  if (l.base.ip.family != r.address.ip.family) return;
  if (pairs_.size() >= config_.max_pairs) return;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.priority = pair_priority(p);
  // A server-reflexive candidate is checked from its base: keep one pair per
  // (base, remote), the one of higher priority (RFC 8445 6.1.2.4).
  for (auto& q : pairs_) {
    if (locals_[q.local].base == l.base && q.remote == remote) {
      if (p.priority > q.priority && q.state == PairState::Frozen) {
        q.local = local;
        q.priority = p.priority;
      }
      return;
    }
  }
  // The first pair of a foundation waits, the others stay frozen until it succeeds.
  const auto foundation = l.foundation + ":" + r.foundation;
  bool seen = false;
  for (const auto& q : pairs_) {
    if (locals_[q.local].foundation + ":" + remotes_[q.remote].foundation == foundation) seen = true;
  }
  p.state = seen ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(p);
}

std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  const std::uint64_t lp = locals_[p.local].priority, rp = remotes_[p.remote].priority;
  const std::uint64_t g = role_ == IceRole::Controlling ? lp : rp;
  const std::uint64_t d = role_ == IceRole::Controlling ? rp : lp;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) p.priority = pair_priority(p);
}

void IceAgent::trigger(std::size_t pair) {
  auto& p = pairs_[pair];
  if (p.state == PairState::InProgress || p.state == PairState::Succeeded) return;
  p.state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

std::optional<std::size_t> IceAgent::next_pair_to_check() {
  while (!triggered_.empty()) {
    const auto idx = triggered_.front();
    triggered_.pop_front();
    if (pairs_[idx].state == PairState::Waiting) return idx;
  }
  std::optional<std::size_t> best;
  for (auto want : {PairState::Waiting, PairState::Frozen}) {
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].state == want && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
    }
    if (best) return best;
  }
  return std::nullopt;
}

void IceAgent::start_check(Instant now, std::size_t pair, bool use_candidate, bool consent) {
  auto& p = pairs_[pair];
  const auto& l = locals_[p.local];
  const auto& r = remotes_[p.remote];
  Transaction t;
  t.id = stun::random_transaction_id();
  t.pair = pair;
  t.use_candidate = use_candidate;
  t.consent = consent;
  t.role = role_;
  MessageBuilder b(stun::kBinding, Class::Request, t.id);
  b.add_text(attr::kUsername, remote_->ufrag + ":" + local_.ufrag);
  b.add_u32(attr::kPriority, candidate_priority(CandidateType::PeerReflexive, local_preference_of(p.local), 1));
  b.add_u64(role_ == IceRole::Controlling ? attr::kIceControlling : attr::kIceControlled, tie_breaker_);
  if (use_candidate) b.add_flag(attr::kUseCandidate);
  t.bytes = std::move(b).finish(stun::key_bytes(remote_->pwd), true);
  t.sent = 1;
  t.last_sent = now;
  // Consent checks are sent once; the next one follows anyway.
  t.deadline = consent ? now + config_.consent_interval * 2 : now + config_.rto;
  // A nomination re-checks a pair that already works; it stays usable meanwhile.
  if (!consent && p.state != PairState::Succeeded) p.state = PairState::InProgress;
  transmits_.push_back({l.base, r.address, t.bytes});
  if (consent) {
    std::size_t kept = 0;
    for (auto it = transactions_.rbegin(); it != transactions_.rend(); ++it) kept += it->consent ? 1 : 0;
    if (kept >= kConsentTransactionsKept) {
      auto oldest = std::find_if(transactions_.begin(), transactions_.end(), [](const auto& x) { return x.consent; });
      transactions_.erase(oldest);
    }
  }
  transactions_.push_back(std::move(t));
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
}

std::expected<void, RtcError> IceAgent::handle_stun(Instant now, const SocketAddr& source,
                                                    const SocketAddr& destination,
                                                    std::span<const std::uint8_t> datagram) {
  auto m = Message::decode(datagram);
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->method() != stun::kBinding)
    return std::unexpected(RtcError(RtcErrorKind::Unsupported, "STUN: method other than Binding"));
  switch (m->cls()) {
    case Class::Request: return handle_request(now, *m, source, destination);
    case Class::Success:
    case Class::Error: return handle_response(now, *m, source, destination);
    case Class::Indication: return {};  // keepalive; nothing to do
  }
  return {};
}

std::expected<void, RtcError> IceAgent::handle_request(Instant now, const Message& m, const SocketAddr& source,
                                                       const SocketAddr& destination) {
  const auto username = m.username();
  // RFC 8445 7.1: every check carries all three.
  if (!username || !m.has_integrity() || !m.has_fingerprint())
    return std::unexpected(
        RtcError(RtcErrorKind::Parse, "STUN: check without USERNAME, MESSAGE-INTEGRITY or FINGERPRINT"));
  const auto colon = username->find(':');
  if (colon == std::string_view::npos || username->substr(0, colon) != local_.ufrag)
    return std::unexpected(RtcError(RtcErrorKind::Integrity, "STUN: check for another ufrag"));
  if (remote_ && username->substr(colon + 1) != remote_->ufrag)
    return std::unexpected(RtcError(RtcErrorKind::Integrity, "STUN: check from another ufrag"));
  if (!m.verify_integrity(stun::key_bytes(local_.pwd)))
    return std::unexpected(RtcError(RtcErrorKind::Integrity, "STUN: MESSAGE-INTEGRITY mismatch"));
  const auto priority = m.priority();
  if (!priority) return std::unexpected(RtcError(RtcErrorKind::Parse, "STUN: check without PRIORITY"));
  std::optional<std::size_t> local;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].base == destination && locals_[i].type != CandidateType::PeerReflexive) {
      local = i;
      break;
    }
  }
  if (!local) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "STUN: check to an unknown local address"));

  // Role conflict (RFC 8445 7.3.1.1): the larger tie-breaker keeps controlling.
  if (role_ == IceRole::Controlling && m.ice_controlling()) {
    if (tie_breaker_ >= *m.ice_controlling()) {
      send_role_conflict(m, source, destination);
      return {};
    }
    switch_role(IceRole::Controlled);
  } else if (role_ == IceRole::Controlled && m.ice_controlled()) {
    if (tie_breaker_ >= *m.ice_controlled()) {
      switch_role(IceRole::Controlling);
    } else {
      send_role_conflict(m, source, destination);
      return {};
    }
  }

  std::optional<std::size_t> remote;
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].address == source) remote = i;
  }
  if (!remote) {
    if (remotes_.size() >= config_.max_remote_candidates)
      return std::unexpected(RtcError(RtcErrorKind::Unsupported, "STUN: too many peer-reflexive candidates"));
    Candidate c;
    c.type = CandidateType::PeerReflexive;
    c.address = source;
    c.base = source;
    c.priority = *priority;
    c.foundation = fmt::format("prflx{}", ++prflx_foundations_);
    remotes_.push_back(c);
    remote = remotes_.size() - 1;
    add_pairs_for_remote(*remote);
  }
  send_response(m, source, destination);

  std::optional<std::size_t> pair;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (locals_[pairs_[i].local].base == destination && pairs_[i].remote == *remote) pair = i;
  }
  if (!pair) return {};  // pair limit reached: answered, not checked
  auto& p = pairs_[*pair];
  p.heard_from = true;
  trigger(*pair);
  if (m.use_candidate() && role_ == IceRole::Controlled) {
    if (p.valid) {
      if (!p.nominated || p.nominated_order != nominations_) {
        p.nominated = true;
        p.nominated_order = ++nominations_;
      }
      update_selection(now);
    } else {
      p.nominate_on_success = true;
    }
  }
  return {};
}

void IceAgent::send_response(const Message& request, const SocketAddr& source, const SocketAddr& destination) {
  MessageBuilder b(stun::kBinding, Class::Success, request.transaction_id());
  b.add_xor_address(attr::kXorMappedAddress, source);
  transmits_.push_back({destination, source, std::move(b).finish(stun::key_bytes(local_.pwd), true)});
}

void IceAgent::send_role_conflict(const Message& request, const SocketAddr& source, const SocketAddr& destination) {
  MessageBuilder b(stun::kBinding, Class::Error, request.transaction_id());
  b.add_error_code(stun::kRoleConflict, "Role Conflict");
  transmits_.push_back({destination, source, std::move(b).finish(stun::key_bytes(local_.pwd), true)});
}

std::expected<void, RtcError> IceAgent::handle_response(Instant now, const Message& m, const SocketAddr& source,
                                                        const SocketAddr& destination) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.transaction_id(); });
  if (it == transactions_.end())
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "STUN: response to no pending check"));
  if (!remote_ || !m.verify_integrity(stun::key_bytes(remote_->pwd)))
    return std::unexpected(RtcError(RtcErrorKind::Integrity, "STUN: response MESSAGE-INTEGRITY mismatch"));
  const Transaction t = std::move(*it);
  transactions_.erase(it);
  auto& p = pairs_[t.pair];
  const bool symmetric = remotes_[p.remote].address == source && locals_[p.local].base == destination;

  if (m.cls() == Class::Error) {
    const auto error = m.error_code();
    if (error && error->code == stun::kRoleConflict && !t.consent) {
      if (t.role == role_) switch_role(role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
      p.state = PairState::Waiting;
      trigger(t.pair);
      return {};
    }
    if (!t.consent) p.state = PairState::Failed;
    if (t.use_candidate) nomination_sent_ = false;
    return {};
  }
  if (!symmetric) {
    if (!t.consent) p.state = PairState::Failed;
    if (t.use_candidate) nomination_sent_ = false;
    return {};
  }
  p.rtt = now - t.last_sent;
  p.last_consent = now;
  if (t.consent) {
    if (selected_ == t.pair && state_ == IceConnectionState::Disconnected) update_selection(now);
    return {};
  }
  if (auto mapped = m.xor_mapped_address()) {
    // A mapped address we do not know is our peer-reflexive candidate; its
    // datagrams still leave from the pair's base.
    bool known = std::any_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.address == *mapped; });
    if (!known) {
      Candidate c;
      c.type = CandidateType::PeerReflexive;
      c.address = *mapped;
      c.base = locals_[p.local].base;
      c.priority = candidate_priority(CandidateType::PeerReflexive, local_preference_of(p.local), 1);
      c.foundation = fmt::format("{}", locals_.size() + 1);
      locals_.push_back(c);
    }
  }
  on_pair_succeeded(now, t.pair, t.use_candidate);
  return {};
}

void IceAgent::on_pair_succeeded(Instant now, std::size_t pair, bool nominated) {
  auto& p = pairs_[pair];
  p.state = PairState::Succeeded;
  p.valid = true;
  if (!first_valid_at_) first_valid_at_ = now;
  const auto foundation = locals_[p.local].foundation + ":" + remotes_[p.remote].foundation;
  for (auto& q : pairs_) {
    if (q.state == PairState::Frozen &&
        locals_[q.local].foundation + ":" + remotes_[q.remote].foundation == foundation)
      q.state = PairState::Waiting;
  }
  if ((nominated && role_ == IceRole::Controlling) || (p.nominate_on_success && role_ == IceRole::Controlled)) {
    p.nominated = true;
    p.nominate_on_success = false;
    p.nominated_order = ++nominations_;
  }
  update_selection(now);
}

std::optional<std::size_t> IceAgent::best_valid_pair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].valid && pairs_[i].state == PairState::Succeeded &&
        (!best || pairs_[i].priority > pairs_[*best].priority))
      best = i;
  }
  return best;
}

bool IceAgent::checks_pending_above(std::uint64_t priority) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.priority > priority &&
           (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress);
  });
}

void IceAgent::update_selection(Instant now) {
  // The latest nomination wins; before any, the best pair that works.
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].nominated && pairs_[i].valid && (!pick || pairs_[i].nominated_order > pairs_[*pick].nominated_order))
      pick = i;
  }
  if (!pick) pick = best_valid_pair();
  if (!pick) return;
  if (pick != selected_) {
    selected_ = pick;
    auto info = selected_pair();
    events_.push_back({IceEvent::SelectedPairChanged{*info}});
    if (!next_consent_) next_consent_ = now + consent_jitter();
  }
  const bool fresh = now - pairs_[*selected_].last_consent < config_.consent_timeout;
  if (!fresh) {
    set_state(IceConnectionState::Disconnected);
    return;
  }
  set_state(pairs_[*selected_].nominated ? IceConnectionState::Completed : IceConnectionState::Connected);
}

void IceAgent::maybe_nominate(Instant now) {
  if (role_ != IceRole::Controlling || nomination_sent_ || !remote_) return;
  const auto best = best_valid_pair();
  if (!best) return;
  if (checks_pending_above(pairs_[*best].priority) && now < *first_valid_at_ + config_.nomination_delay) return;
  nomination_sent_ = true;
  start_check(now, *best, true, false);
}

void IceAgent::switch_role(IceRole role) {
  if (role_ == role) return;
  role_ = role;
  recompute_priorities();
  nomination_sent_ = false;
  events_.push_back({IceEvent::RoleChanged{role}});
}

Duration IceAgent::consent_jitter() {
  // RFC 7675 5.1: uniformly within 0.8 to 1.2 times the interval.
  const auto base = config_.consent_interval;
  const auto span = base * 2 / 5;
  const auto r = span.count() > 0 ? static_cast<Duration::rep>(random_u64() % static_cast<std::uint64_t>(span.count()))
                                  : Duration::rep{0};
  return base * 4 / 5 + Duration(r);
}

void IceAgent::set_state(IceConnectionState s) {
  if (s == state_) return;
  state_ = s;
  events_.push_back({IceEvent::StateChanged{s}});
}

void IceAgent::handle_timeout(Instant now) {
  // Retransmissions and give-ups.
  for (std::size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (now < t.deadline) {
      ++i;
      continue;
    }
    if (t.consent || t.sent >= config_.max_transmissions) {
      if (!t.consent) {
        auto& p = pairs_[t.pair];
        if (p.state == PairState::InProgress) p.state = PairState::Failed;
        if (t.use_candidate) nomination_sent_ = false;  // try the next best pair
      }
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const auto& p = pairs_[t.pair];
    transmits_.push_back({locals_[p.local].base, remotes_[p.remote].address, t.bytes});
    ++t.sent;
    t.last_sent = now;
    // RTO doubles per transmission; the last one waits 16 RTO (RFC 5389 7.2.1).
    t.deadline = now + (t.sent >= config_.max_transmissions ? config_.rto * 16 : config_.rto * (1 << (t.sent - 1)));
    ++i;
  }

  // One new check per Ta.
  if (remote_ && (!next_check_ || now >= *next_check_)) {
    if (auto pair = next_pair_to_check()) {
      start_check(now, *pair, false, false);
      next_check_ = now + config_.ta;
    }
  }
  if (first_valid_at_) maybe_nominate(now);

  // Consent freshness on the selected pair.
  if (selected_ && remote_) {
    if (next_consent_ && now >= *next_consent_) {
      start_check(now, *selected_, false, true);
      next_consent_ = now + consent_jitter();
    }
    update_selection(now);
  }
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> at;
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  for (const auto& t : transactions_) take(t.deadline);
  if (remote_) {
    const bool work = !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
      return p.state == PairState::Waiting || p.state == PairState::Frozen;
    });
    if (work) take(next_check_.value_or(Instant{}));
    const auto best = best_valid_pair();
    if (role_ == IceRole::Controlling && !nomination_sent_ && first_valid_at_ && best) {
      if (checks_pending_above(pairs_[*best].priority)) {
        take(*first_valid_at_ + config_.nomination_delay);
      } else {
        take(*first_valid_at_);
      }
    }
    if (selected_) {
      if (next_consent_) take(*next_consent_);
      if (state_ != IceConnectionState::Disconnected) take(pairs_[*selected_].last_consent + config_.consent_timeout);
    }
  }
  return at;
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<CandidatePairInfo> IceAgent::selected_pair() const {
  if (!selected_) return std::nullopt;
  const auto& p = pairs_[*selected_];
  return CandidatePairInfo{locals_[p.local].base, remotes_[p.remote].address, p.rtt, p.nominated};
}

bool IceAgent::accepts_from(const SocketAddr& local, const SocketAddr& remote) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return (p.valid || p.heard_from) && locals_[p.local].base == local && remotes_[p.remote].address == remote;
  });
}

}  // namespace kz::rtc
