#include "kz/rtc/stun.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kz::rtc::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kMaxUsername = 513;  // RFC 5389 15.3
constexpr std::size_t kMaxReason = 763;    // RFC 5389 15.6

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t get64(const std::uint8_t* p) { return std::uint64_t{get32(p)} << 32 | get32(p + 4); }
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

RtcError parse_error(std::string text) { return RtcError(RtcErrorKind::Parse, "STUN: " + std::move(text)); }

std::array<std::uint8_t, kIntegritySize> hmac_sha1(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kIntegritySize> mac{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       mac.data(), &len);
  return mac;
}

// Address value layout shared by MAPPED-ADDRESS and XOR-MAPPED-ADDRESS.
std::optional<SocketAddr> decode_address(std::span<const std::uint8_t> v, bool xored, const TransactionId& tid) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  if (!((family == 1 && v.size() == 8) || (family == 2 && v.size() == 20))) return std::nullopt;
  SocketAddr a;
  a.port = get16(&v[2]);
  a.ip.family = family == 1 ? IpAddr::Family::V4 : IpAddr::Family::V6;
  std::memcpy(a.ip.bytes.data(), &v[4], v.size() - 4);
  if (xored) {
    a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, tid.data(), tid.size());
    for (std::size_t i = 0; i < v.size() - 4; ++i) a.ip.bytes[i] ^= mask[i];
  }
  return a;
}

// Sizes the decoder insists on for the attributes ICE reads.
std::optional<std::string> check_known(std::uint16_t type, std::span<const std::uint8_t> v,
                                       const TransactionId& tid) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kXorMappedAddress:
      if (!decode_address(v, false, tid)) return fmt::format("malformed address in attribute {:#06x}", type);
      return std::nullopt;
    case attr::kUsername:
      if (v.size() > kMaxUsername) return "USERNAME too long";
      return std::nullopt;
    case attr::kMessageIntegrity:
      if (v.size() != kIntegritySize) return "MESSAGE-INTEGRITY of wrong size";
      return std::nullopt;
    case attr::kFingerprint:
    case attr::kPriority:
      if (v.size() != 4) return fmt::format("attribute {:#06x} of wrong size", type);
      return std::nullopt;
    case attr::kUseCandidate:
      if (!v.empty()) return "USE-CANDIDATE with a value";
      return std::nullopt;
    case attr::kIceControlled:
    case attr::kIceControlling:
      if (v.size() != 8) return fmt::format("attribute {:#06x} of wrong size", type);
      return std::nullopt;
    case attr::kErrorCode: {
      if (v.size() < 4 || v.size() > 4 + kMaxReason) return "ERROR-CODE of wrong size";
      const unsigned cls = v[2] & 0x07, number = v[3];
      if (cls < 3 || cls > 6 || number > 99) return "ERROR-CODE out of range";
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool looks_like_stun(std::span<const std::uint8_t> d) noexcept {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && get32(&d[4]) == kMagicCookie;
}

TransactionId random_transaction_id() {
  TransactionId tid{};
  if (RAND_bytes(tid.data(), static_cast<int>(tid.size())) != 1) {
    // Only an exhausted or broken RNG gets here; a counter keeps the ids distinct.
    static std::uint64_t counter = 0;
    ++counter;
    std::memcpy(tid.data(), &counter, sizeof counter);
  }
  return tid;
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::string input = fmt::format("{}:{}:{}", username, realm, password);
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_md5(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

std::expected<Message, RtcError> Message::decode(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderSize) return std::unexpected(parse_error("short message"));
  if ((d[0] & 0xC0) != 0) return std::unexpected(parse_error("leading bits set"));
  if (get32(&d[4]) != kMagicCookie) return std::unexpected(parse_error("no magic cookie"));
  const std::size_t length = get16(&d[2]);
  if (length % 4 != 0) return std::unexpected(parse_error("length not a multiple of 4"));
  if (length + kHeaderSize != d.size()) return std::unexpected(parse_error("length disagrees with the datagram"));

  Message m;
  const std::uint16_t type = get16(&d[0]);
  m.method_ = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.tid_.data(), &d[8], m.tid_.size());

  std::size_t pos = kHeaderSize;
  bool after_integrity = false;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return std::unexpected(parse_error("truncated attribute header"));
    const std::uint16_t at = get16(&d[pos]);
    const std::size_t len = get16(&d[pos + 2]);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (d.size() - pos - 4 < padded) return std::unexpected(parse_error("attribute runs past the end"));
    if (at == attr::kFingerprint && pos + 4 + padded != d.size())
      return std::unexpected(parse_error("attribute after FINGERPRINT"));
    const auto value = d.subspan(pos + 4, len);
    if (auto bad = check_known(at, value, m.tid_)) return std::unexpected(parse_error(std::move(*bad)));
    if (at == attr::kFingerprint) {
      std::uint32_t crc = crc32(d.first(pos)) ^ kFingerprintXor;
      if (crc != get32(value.data()))
        return std::unexpected(RtcError(RtcErrorKind::Integrity, "STUN: FINGERPRINT mismatch"));
      m.fingerprint_ = true;
    }
    if (!after_integrity || at == attr::kFingerprint) {
      m.attrs_.push_back({at, static_cast<std::uint16_t>(pos + 4), static_cast<std::uint16_t>(len)});
    }
    if (at == attr::kMessageIntegrity && !after_integrity) {
      m.integrity_at_ = pos;
      after_integrity = true;
    }
    pos += 4 + padded;
  }
  m.bytes_.assign(d.begin(), d.end());
  return m;
}

std::optional<std::span<const std::uint8_t>> Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_) {
    if (a.type == type) return std::span<const std::uint8_t>(bytes_).subspan(a.offset, a.length);
  }
  return std::nullopt;
}

std::optional<std::string_view> Message::text(std::uint16_t type) const {
  auto v = find(type);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

std::optional<std::uint32_t> Message::priority() const {
  auto v = find(attr::kPriority);
  if (!v) return std::nullopt;
  return get32(v->data());
}

std::optional<std::uint64_t> Message::ice_controlling() const {
  auto v = find(attr::kIceControlling);
  if (!v) return std::nullopt;
  return get64(v->data());
}

std::optional<std::uint64_t> Message::ice_controlled() const {
  auto v = find(attr::kIceControlled);
  if (!v) return std::nullopt;
  return get64(v->data());
}

std::optional<ErrorCode> Message::error_code() const {
  auto v = find(attr::kErrorCode);
  if (!v) return std::nullopt;
  ErrorCode e;
  e.code = static_cast<std::uint16_t>(((*v)[2] & 0x07) * 100 + (*v)[3]);
  e.reason.assign(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
  return e;
}

std::optional<SocketAddr> Message::xor_mapped_address() const {
  auto v = find(attr::kXorMappedAddress);
  if (!v) return std::nullopt;
  return decode_address(*v, true, tid_);
}

std::optional<SocketAddr> Message::mapped_address() const {
  auto v = find(attr::kMappedAddress);
  if (!v) return std::nullopt;
  return decode_address(*v, false, tid_);
}

bool Message::verify_integrity(std::span<const std::uint8_t> key) const {
  if (integrity_at_ == 0) return false;
  std::vector<std::uint8_t> covered(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(integrity_at_));
  set16(&covered[2], static_cast<std::uint16_t>(integrity_at_ + 4 + kIntegritySize - kHeaderSize));
  const auto mac = hmac_sha1(key, covered);
  return CRYPTO_memcmp(mac.data(), &bytes_[integrity_at_ + 4], mac.size()) == 0;
}

MessageBuilder::MessageBuilder(std::uint16_t method, Class cls, const TransactionId& tid) : tid_(tid) {
  const auto c = static_cast<std::uint16_t>(cls);
  const auto type = static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                               ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  out_.reserve(128);
  put16(out_, type);
  put16(out_, 0);
  put32(out_, kMagicCookie);
  out_.insert(out_.end(), tid.begin(), tid.end());
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(out_, type);
  put16(out_, static_cast<std::uint16_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  while (out_.size() % 4 != 0) out_.push_back(padding_);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view value) {
  return add(type, key_bytes(value));
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> v;
  put32(v, value);
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_u64(std::uint16_t type, std::uint64_t value) {
  std::vector<std::uint8_t> v;
  put32(v, static_cast<std::uint32_t>(value >> 32));
  put32(v, static_cast<std::uint32_t>(value));
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_address(std::uint16_t type, const SocketAddr& a) {
  std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(a.ip.is_v4() ? 1 : 2)};
  put16(v, a.port);
  v.insert(v.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + static_cast<std::ptrdiff_t>(a.ip.size()));
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t type, const SocketAddr& a) {
  SocketAddr x = a;
  x.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, tid_.data(), tid_.size());
  for (std::size_t i = 0; i < a.ip.size(); ++i) x.ip.bytes[i] ^= mask[i];
  return add_address(type, x);
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  reason = reason.substr(0, kMaxReason);
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

void MessageBuilder::set_length() { set16(&out_[2], static_cast<std::uint16_t>(out_.size() - kHeaderSize)); }

std::vector<std::uint8_t> MessageBuilder::finish(std::optional<std::span<const std::uint8_t>> integrity_key,
                                                 bool fingerprint) {
  if (integrity_key) {
    // The length covers the attribute itself while the MAC is computed.
    set16(&out_[2], static_cast<std::uint16_t>(out_.size() + 4 + kIntegritySize - kHeaderSize));
    const auto mac = hmac_sha1(*integrity_key, out_);
    add(attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    set16(&out_[2], static_cast<std::uint16_t>(out_.size() + 8 - kHeaderSize));
    const std::uint32_t crc = crc32(out_) ^ kFingerprintXor;
    add_u32(attr::kFingerprint, crc);
  }
  set_length();
  return std::move(out_);
}

}  // namespace kz::rtc::stun
