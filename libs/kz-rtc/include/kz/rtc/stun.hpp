// STUN messages (RFC 5389 / RFC 8489) as ICE uses them: a strict decoder that
// never reads past the datagram, and a builder that appends
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32 xor 0x5354554E).
//
//   auto req = MessageBuilder(kBinding, Class::Request, tid)
//                  .add_text(attr::kUsername, "remote:local")
//                  .add_u32(attr::kPriority, prio)
//                  .finish(remote_pwd_bytes, /*fingerprint=*/true);
//   auto msg = Message::decode(datagram);          // FINGERPRINT checked here
//   if (msg && msg->verify_integrity(local_pwd_bytes)) ...
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kz/rtc/error.hpp"
#include "kz/rtc/net.hpp"

namespace kz::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::uint16_t kBinding = 0x0001;

using TransactionId = std::array<std::uint8_t, 12>;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// RFC 8445 error 487 and the two generic ones a server answers with.
inline constexpr std::uint16_t kBadRequest = 400;
inline constexpr std::uint16_t kUnauthorized = 401;
inline constexpr std::uint16_t kRoleConflict = 487;

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;
};

// Header test only (RFC 7983 leaves the rest to the decoder): at least 20
// bytes, the two top bits zero, the magic cookie.
bool looks_like_stun(std::span<const std::uint8_t> datagram) noexcept;

TransactionId random_transaction_id();

// The long-term credential key of RFC 5389 15.4: MD5(username ":" realm ":" password).
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);

class Message {
 public:
  struct Attribute {
    std::uint16_t type = 0;
    std::uint16_t offset = 0;  // of the value, from the start of the message
    std::uint16_t length = 0;  // without padding
  };

  // Refuses (Parse) a wrong header, a length field that disagrees with the
  // datagram, an attribute that runs past the end, a known attribute of the
  // wrong size, anything after FINGERPRINT; refuses (Integrity) a wrong
  // FINGERPRINT. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT
  // are dropped, as RFC 5389 15.4 says.
  static std::expected<Message, RtcError> decode(std::span<const std::uint8_t> datagram);

  std::uint16_t method() const noexcept { return method_; }
  Class cls() const noexcept { return cls_; }
  const TransactionId& transaction_id() const noexcept { return tid_; }
  std::span<const Attribute> attributes() const noexcept { return attrs_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  // The first occurrence of an attribute (RFC 8489 14).
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t type) const;
  std::optional<std::string_view> text(std::uint16_t type) const;
  std::optional<std::string_view> username() const { return text(attr::kUsername); }
  std::optional<std::uint32_t> priority() const;
  bool use_candidate() const { return find(attr::kUseCandidate).has_value(); }
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<ErrorCode> error_code() const;
  std::optional<SocketAddr> xor_mapped_address() const;
  std::optional<SocketAddr> mapped_address() const;

  bool has_integrity() const noexcept { return integrity_at_ != 0; }
  bool has_fingerprint() const noexcept { return fingerprint_; }
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length field
  // as if it ended there; constant-time comparison. False without the attribute.
  bool verify_integrity(std::span<const std::uint8_t> key) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Attribute> attrs_;
  TransactionId tid_{};
  std::uint16_t method_ = 0;
  Class cls_ = Class::Request;
  std::size_t integrity_at_ = 0;  // offset of the attribute header, 0 when absent
  bool fingerprint_ = false;
};

class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t method, Class cls, const TransactionId& tid);

  // Byte used to pad attribute values to four bytes (RFC 5769 pads with spaces).
  MessageBuilder& padding(std::uint8_t byte) {
    padding_ = byte;
    return *this;
  }
  MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view value);
  MessageBuilder& add_u32(std::uint16_t type, std::uint32_t value);
  MessageBuilder& add_u64(std::uint16_t type, std::uint64_t value);
  MessageBuilder& add_flag(std::uint16_t type) { return add(type, {}); }
  MessageBuilder& add_xor_address(std::uint16_t type, const SocketAddr& address);
  MessageBuilder& add_address(std::uint16_t type, const SocketAddr& address);
  MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);

  // Appends MESSAGE-INTEGRITY keyed with `integrity_key` when given, then
  // FINGERPRINT when asked, and returns the message; the builder is spent.
  std::vector<std::uint8_t> finish(std::optional<std::span<const std::uint8_t>> integrity_key,
                                   bool fingerprint);

 private:
  void set_length();
  std::vector<std::uint8_t> out_;
  TransactionId tid_{};
  std::uint8_t padding_ = 0;
};

// Texts as ICE keys them: the pwd's bytes.
inline std::span<const std::uint8_t> key_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;

}  // namespace kz::rtc::stun
