#include "kz/rtc/turn.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kz::rtc::turn {
namespace {

constexpr std::size_t kMaxRealmOrNonce = 763;  // RFC 8489 14.9, 14.10
constexpr unsigned kMaxStaleRetries = 3;
constexpr Nanos kPermissionLifetime = 300 * kSecond;
constexpr Nanos kPermissionRefresh = 240 * kSecond;  // a minute before it lapses
constexpr Nanos kChannelRefresh = 540 * kSecond;     // bindings last 10 minutes

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::optional<SocketAddr> xor_address(std::span<const std::uint8_t> v, const stun::TransactionId& tid) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  if (!((family == 1 && v.size() == 8) || (family == 2 && v.size() == 20))) return std::nullopt;
  SocketAddr a;
  a.port = static_cast<std::uint16_t>(get16(&v[2]) ^ (stun::kMagicCookie >> 16));
  a.ip.family = family == 1 ? IpAddr::Family::V4 : IpAddr::Family::V6;
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, tid.data(), tid.size());
  for (std::size_t i = 0; i < v.size() - 4; ++i) a.ip.bytes[i] = v[4 + i] ^ mask[i];
  return a;
}

RtcError parse_error(std::string text) { return RtcError(RtcErrorKind::Parse, "TURN: " + std::move(text)); }

Nanos refresh_delay(std::uint32_t lifetime_s) {
  const Nanos life = Nanos{lifetime_s} * kSecond;
  // A minute early for the usual lifetimes, half-way for short ones.
  const Nanos delay = lifetime_s > 120 ? life - 60 * kSecond : life / 2;
  return std::max(delay, kSecond);
}

}  // namespace

base::Secret Credentials::key(std::string_view realm) const {
  auto k = stun::long_term_key(username_, realm, password_.view());
  base::Secret s(std::span<const std::uint8_t>(k.data(), k.size()));
  base::wipe(k.data(), k.size());
  return s;
}

std::vector<std::uint8_t> wrap_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(4 + data.size());
  out[0] = static_cast<std::uint8_t>(channel >> 8);
  out[1] = static_cast<std::uint8_t>(channel);
  out[2] = static_cast<std::uint8_t>(data.size() >> 8);
  out[3] = static_cast<std::uint8_t>(data.size());
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

std::optional<ChannelData> parse_channel_data(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[0] < 0x40 || d[0] > 0x4F) return std::nullopt;
  const std::size_t length = get16(&d[2]);
  // Over UDP the datagram may carry padding after the payload, never less.
  if (4 + length > d.size()) return std::nullopt;
  return ChannelData{get16(&d[0]), d.subspan(4, length)};
}

std::vector<std::uint8_t> wrap_send_indication(const SocketAddr& peer, std::span<const std::uint8_t> data) {
  return stun::MessageBuilder(method::kSend, stun::Class::Indication, stun::random_transaction_id())
      .add_xor_address(attr::kXorPeerAddress, peer)
      .add(attr::kData, data)
      .finish(std::nullopt, false);
}

std::expected<Response, RtcError> parse_response(std::span<const std::uint8_t> datagram) {
  auto m = stun::Message::decode(datagram);
  if (!m) return std::unexpected(std::move(m.error()));
  Response r{std::move(*m)};
  const auto& msg = r.message;
  for (const auto& a : msg.attributes()) {
    const auto v = msg.bytes().subspan(a.offset, a.length);
    switch (a.type) {
      case attr::kXorRelayedAddress: {
        auto addr = xor_address(v, msg.transaction_id());
        if (!addr) return std::unexpected(parse_error("malformed XOR-RELAYED-ADDRESS"));
        r.relayed.push_back(*addr);
        break;
      }
      case attr::kXorPeerAddress:
        if (!xor_address(v, msg.transaction_id())) return std::unexpected(parse_error("malformed XOR-PEER-ADDRESS"));
        break;
      case attr::kLifetime:
        if (v.size() != 4) return std::unexpected(parse_error("LIFETIME of wrong size"));
        if (!r.lifetime_s) r.lifetime_s = get32(v.data());
        break;
      case attr::kChannelNumber:
      case attr::kRequestedTransport:
        if (v.size() != 4) return std::unexpected(parse_error(fmt::format("attribute {:#06x} of wrong size", a.type)));
        break;
      case attr::kIcmp:
        if (v.size() != 4) return std::unexpected(parse_error("ICMP of wrong size"));
        break;
      case stun::attr::kRealm:
      case stun::attr::kNonce:
        if (v.size() > kMaxRealmOrNonce) return std::unexpected(parse_error("REALM or NONCE too long"));
        break;
      default:
        break;
    }
  }
  r.mapped = msg.xor_mapped_address();
  r.error = msg.error_code();
  r.realm = msg.text(stun::attr::kRealm);
  r.nonce = msg.text(stun::attr::kNonce);
  return r;
}

Client::Client(SocketAddr local, SocketAddr server, Credentials credentials, Settings settings)
    : local_(local), server_(server), credentials_(std::move(credentials)), settings_(std::move(settings)) {}

void Client::start(Kind kind, Nanos now, const IpAddr* ip, const SocketAddr* peer, std::uint16_t channel,
                   std::uint32_t lifetime_s) {
  Transaction t;
  t.kind = kind;
  t.tid = stun::random_transaction_id();
  t.next_send = now;
  t.interval = settings_.rto;
  if (ip) t.peer_ip = *ip;
  if (peer) t.peer = *peer;
  t.channel = channel;
  t.lifetime_s = lifetime_s;
  t.bytes = encode(t);
  transactions_.push_back(std::move(t));
}

std::vector<std::uint8_t> Client::encode(Transaction& t) {
  static constexpr std::uint16_t kMethods[] = {method::kAllocate, method::kRefresh, method::kCreatePermission,
                                               method::kChannelBind};
  stun::MessageBuilder b(kMethods[static_cast<int>(t.kind)], stun::Class::Request, t.tid);
  switch (t.kind) {
    case Kind::Allocate:
      b.add_u32(attr::kRequestedTransport, std::uint32_t{17} << 24);
      b.add_u32(attr::kLifetime, settings_.lifetime_s);
      break;
    case Kind::Refresh:
      b.add_u32(attr::kLifetime, t.lifetime_s);
      break;
    case Kind::Permission:
      b.add_xor_address(attr::kXorPeerAddress, SocketAddr{t.peer_ip, 0});
      break;
    case Kind::ChannelBind:
      b.add_u32(attr::kChannelNumber, std::uint32_t{t.channel} << 16);
      b.add_xor_address(attr::kXorPeerAddress, t.peer);
      break;
  }
  if (!settings_.software.empty()) b.add_text(stun::attr::kSoftware, settings_.software);
  t.authenticated = !realm_.empty();
  if (!t.authenticated) return b.finish(std::nullopt, false);
  b.add_text(stun::attr::kUsername, credentials_.username());
  b.add_text(stun::attr::kRealm, realm_);
  b.add_text(stun::attr::kNonce, nonce_);
  return b.finish(key_.bytes(), false);
}

void Client::transmit(Transaction& t, Nanos now) {
  out_.push_back(Datagram{local_, server_, t.bytes});
  ++t.sent;
  // RFC 8489 6.2.1: the interval doubles; after the last send wait Rm * RTO.
  if (t.sent >= settings_.max_transmits) {
    t.next_send = now + settings_.rto * settings_.last_wait_factor;
  } else {
    t.next_send = now + t.interval;
    t.interval *= 2;
  }
}

bool Client::in_flight(Kind kind) const {
  return std::any_of(transactions_.begin(), transactions_.end(), [&](const Transaction& t) { return t.kind == kind; });
}

void Client::close(std::string reason) {
  (void)reason;
  phase_ = Phase::Closed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  channel_peers_.clear();
  relayed_.reset();
  key_.clear();
}

void Client::fail_transaction(const Transaction& t) {
  switch (t.kind) {
    case Kind::Allocate:
      events_.push_back(AllocationFailed{"allocation refused or unanswered"});
      close("allocate");
      break;
    case Kind::Refresh:
      // Either the release finished or the allocation is lost.
      close("refresh");
      break;
    case Kind::Permission:
      permissions_.erase(t.peer_ip);
      events_.push_back(PermissionFailed{Transport::Udp, t.peer_ip});
      break;
    case Kind::ChannelBind:
      // Send indications keep working without the channel.
      if (auto it = channels_.find(t.peer); it != channels_.end()) {
        channel_peers_.erase(it->second.number);
        channels_.erase(it);
      }
      break;
  }
}

PollResult Client::poll(Nanos now) {
  if (phase_ == Phase::Closed) return Closed{};
  if (phase_ == Phase::Start) {
    start(Kind::Allocate, now);
    phase_ = Phase::Allocating;
  }
  if (phase_ == Phase::Allocated) {
    if (now >= refresh_at_ && !in_flight(Kind::Refresh)) start(Kind::Refresh, now, nullptr, nullptr, 0, settings_.lifetime_s);
    for (auto& [ip, p] : permissions_) {
      if (p.installed && !p.requesting && now >= p.refresh_at) {
        p.requesting = true;
        start(Kind::Permission, now, &ip);
      }
    }
    for (auto& [peer, c] : channels_) {
      if (c.bound && !c.requesting && now >= c.refresh_at) {
        c.requesting = true;
        start(Kind::ChannelBind, now, nullptr, &peer, c.number);
      }
    }
  }
  for (std::size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (t.next_send > now) {
      ++i;
    } else if (t.sent < settings_.max_transmits) {
      transmit(t, now);
      ++i;
    } else {
      Transaction gone = std::move(t);
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      fail_transaction(gone);
      if (phase_ == Phase::Closed) return Closed{};
    }
  }
  std::optional<Nanos> next;
  auto consider = [&](Nanos at) { next = next ? std::min(*next, at) : at; };
  for (const auto& t : transactions_) consider(t.next_send);
  if (phase_ == Phase::Allocated) {
    if (!in_flight(Kind::Refresh)) consider(refresh_at_);
    for (const auto& [ip, p] : permissions_)
      if (p.installed && !p.requesting) consider(p.refresh_at);
    for (const auto& [peer, c] : channels_)
      if (c.bound && !c.requesting) consider(c.refresh_at);
  }
  if (next) return WaitUntil{*next};
  return Idle{};
}

std::optional<Datagram> Client::next_transmit() {
  if (out_.empty()) return std::nullopt;
  Datagram d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<Event> Client::next_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Received Client::receive(std::span<const std::uint8_t> datagram, Nanos now) {
  if (phase_ == Phase::Closed) return Ignored{};
  if (auto cd = parse_channel_data(datagram)) {
    auto it = channel_peers_.find(cd->channel);
    if (it == channel_peers_.end()) return Ignored{};
    return PeerData{it->second, 4, cd->data.size()};
  }
  auto r = parse_response(datagram);
  if (!r) return Ignored{};
  const auto& m = r->message;
  if (m.cls() == stun::Class::Indication) {
    if (m.method() != method::kData) return Ignored{};
    auto peer_value = m.find(attr::kXorPeerAddress);
    if (!peer_value) return Ignored{};
    const auto peer = xor_address(*peer_value, m.transaction_id());
    if (!peer) return Ignored{};
    if (m.find(attr::kIcmp)) return Icmp{*peer};
    for (const auto& a : m.attributes()) {
      if (a.type == attr::kData) return PeerData{*peer, a.offset, a.length};
    }
    return Ignored{};
  }
  if (m.cls() == stun::Class::Request) return Ignored{};
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.tid == m.transaction_id(); });
  if (it == transactions_.end()) return Ignored{};
  static constexpr std::uint16_t kMethods[] = {method::kAllocate, method::kRefresh, method::kCreatePermission,
                                               method::kChannelBind};
  if (m.method() != kMethods[static_cast<int>(it->kind)]) return Ignored{};
  // A success must prove it knows the key; an error may come unsigned (401,
  // 438 cannot be signed with a key we do not share yet), but never forged.
  if (m.cls() == stun::Class::Success) {
    if (!it->authenticated || key_.empty() || !m.verify_integrity(key_.bytes())) return Ignored{};
  } else if (m.has_integrity() && (key_.empty() || !m.verify_integrity(key_.bytes()))) {
    return Ignored{};
  }
  on_response(static_cast<std::size_t>(it - transactions_.begin()), *r, now);
  return Handled{};
}

void Client::on_response(std::size_t index, const Response& r, Nanos now) {
  Transaction t = std::move(transactions_[index]);
  transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(index));
  const auto& m = r.message;

  if (m.cls() == stun::Class::Error) {
    const std::uint16_t code = r.error ? r.error->code : 0;
    const IpAddr* ip = t.kind == Kind::Permission ? &t.peer_ip : nullptr;
    const SocketAddr* peer = t.kind == Kind::ChannelBind ? &t.peer : nullptr;
    if (code == stun::kUnauthorized && !t.authenticated && r.realm && r.nonce && !r.realm->empty()) {
      realm_ = std::string(*r.realm);
      nonce_ = std::string(*r.nonce);
      key_ = credentials_.key(realm_);
      start(t.kind, now, ip, peer, t.channel, t.lifetime_s);
      return;
    }
    if (code == kStaleNonce && r.nonce && stale_retries_ < kMaxStaleRetries) {
      ++stale_retries_;
      nonce_ = std::string(*r.nonce);
      if (r.realm && !r.realm->empty() && *r.realm != realm_) {
        realm_ = std::string(*r.realm);
        key_ = credentials_.key(realm_);
      }
      start(t.kind, now, ip, peer, t.channel, t.lifetime_s);
      return;
    }
    fail_transaction(t);
    return;
  }

  stale_retries_ = 0;
  switch (t.kind) {
    case Kind::Allocate: {
      if (r.relayed.empty()) {
        fail_transaction(t);
        return;
      }
      relayed_ = r.relayed.front();
      mapped_ = r.mapped;
      phase_ = Phase::Allocated;
      refresh_at_ = now + refresh_delay(r.lifetime_s.value_or(settings_.lifetime_s));
      // A dual allocation (RFC 8656 7.2) names one relayed address per family.
      for (const auto& a : r.relayed) events_.push_back(AllocationCreated{Transport::Udp, a});
      break;
    }
    case Kind::Refresh:
      if (t.lifetime_s == 0) {
        close("released");
        return;
      }
      refresh_at_ = now + refresh_delay(r.lifetime_s.value_or(t.lifetime_s));
      break;
    case Kind::Permission: {
      auto& p = permissions_[t.peer_ip];
      const bool fresh = !p.installed;
      p.installed = true;
      p.requesting = false;
      p.refresh_at = now + kPermissionRefresh;
      p.expires_at = now + kPermissionLifetime;
      if (fresh) events_.push_back(PermissionCreated{Transport::Udp, t.peer_ip});
      break;
    }
    case Kind::ChannelBind: {
      auto it = channels_.find(t.peer);
      if (it == channels_.end()) break;
      it->second.bound = true;
      it->second.requesting = false;
      it->second.refresh_at = now + kChannelRefresh;
      // A binding installs or refreshes the permission for its IP (RFC 8656 12.2).
      auto& p = permissions_[t.peer.ip];
      if (p.installed && !p.requesting) {
        p.refresh_at = now + kPermissionRefresh;
        p.expires_at = now + kPermissionLifetime;
      }
      break;
    }
  }
}

bool Client::has_permission(Transport, const IpAddr& peer) const {
  auto it = permissions_.find(peer);
  return it != permissions_.end() && it->second.installed;
}

std::expected<void, RtcError> Client::create_permission(Transport, const IpAddr& peer, Nanos now) {
  if (phase_ != Phase::Allocated || !relayed_) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "no allocation"));
  if (peer.family != relayed_->ip.family)
    return std::unexpected(RtcError(RtcErrorKind::Unsupported, "peer address family differs from the relayed address"));
  auto it = permissions_.find(peer);
  if (it != permissions_.end() && (it->second.installed || it->second.requesting)) return {};
  if (transactions_.size() >= settings_.max_transactions)
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "too many requests in flight"));
  permissions_[peer].requesting = true;
  start(Kind::Permission, now, &peer);
  return {};
}

std::expected<std::optional<Datagram>, RtcError> Client::send_to(Transport, const SocketAddr& peer,
                                                                 std::span<const std::uint8_t> data, Nanos now) {
  if (phase_ != Phase::Allocated) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "no allocation"));
  if (!has_permission(Transport::Udp, peer.ip))
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, fmt::format("no permission for {}", peer.ip.to_string())));
  // Room for the STUN header and the two attribute headers with the address.
  if (data.size() > 0xFFFF - 64) return std::unexpected(RtcError(RtcErrorKind::Unsupported, "datagram too large"));
  auto it = channels_.find(peer);
  if (it != channels_.end() && it->second.bound)
    return Datagram{local_, server_, wrap_channel_data(it->second.number, data)};
  if (settings_.channels && it == channels_.end() && next_channel_ <= 0x4FFF &&
      transactions_.size() < settings_.max_transactions) {
    const std::uint16_t number = next_channel_++;
    channels_[peer] = Channel{number, false, true, 0};
    channel_peers_[number] = peer;
    start(Kind::ChannelBind, now, nullptr, &peer, number);
  }
  return Datagram{local_, server_, wrap_send_indication(peer, data)};
}

void Client::remove(Nanos now) {
  if (phase_ == Phase::Allocated) {
    transactions_.clear();
    phase_ = Phase::Releasing;
    start(Kind::Refresh, now, nullptr, nullptr, 0, 0);
    return;
  }
  if (phase_ != Phase::Releasing) close("removed");
}

}  // namespace kz::rtc::turn
