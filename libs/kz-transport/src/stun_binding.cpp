#include "kz/transport/stun_binding.hpp"

#include <cstring>

namespace kz::transport {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kHeader = 20;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool has_cookie(std::span<const std::uint8_t> d) { return std::memcmp(&d[4], kCookie.data(), 4) == 0; }

// Family 1 with 8 bytes or family 2 with 20; the reserved byte is not looked at.
std::optional<ip::udp::endpoint> decode_address(std::span<const std::uint8_t> v, bool xored,
                                                const StunTransactionId& tid) {
  if (v.size() <= 3) return std::nullopt;
  std::array<std::uint8_t, 16> mask{};
  std::memcpy(mask.data(), kCookie.data(), 4);
  std::memcpy(mask.data() + 4, tid.data(), tid.size());
  std::uint16_t port = get16(&v[2]);
  if (xored) port ^= 0x2112;
  if (v[1] == 1 && v.size() == 8) {
    ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return ip::udp::endpoint(ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return ip::udp::endpoint(ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t length, const StunTransactionId& tid) {
  std::vector<std::uint8_t> out(kHeader);
  out[0] = static_cast<std::uint8_t>(type >> 8);
  out[1] = static_cast<std::uint8_t>(type);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  std::memcpy(&out[4], kCookie.data(), kCookie.size());
  std::memcpy(&out[8], tid.data(), tid.size());
  return out;
}

}  // namespace

std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> d) {
  if (d.size() < kHeader || d[0] >= 64 || d[0] != 0x01 || d[1] != 0x01 || !has_cookie(d)) return std::nullopt;
  const std::size_t length = get16(&d[2]);
  if (d.size() != length + kHeader || length % 4 != 0) return std::nullopt;
  BindingSuccess out;
  std::memcpy(out.transaction_id.data(), &d[8], out.transaction_id.size());
  if (d.size() < 24) return std::nullopt;

  std::optional<ip::udp::endpoint> mapped;
  std::size_t pos = kHeader;
  while (d.size() - pos >= 4) {
    const std::uint16_t type = get16(&d[pos]);
    const std::size_t len = get16(&d[pos + 2]);
    const std::size_t step = ((len + 3) & ~std::size_t{3}) + 4;
    if (d.size() - pos < step) return std::nullopt;
    const auto value = d.subspan(pos + 4, len);
    if (type == kXorMappedAddress) {
      auto a = decode_address(value, true, out.transaction_id);
      if (!a) return std::nullopt;
      out.mapped = *a;
      return out;
    }
    if (type == kMappedAddress) mapped = decode_address(value, false, out.transaction_id);
    pos += step;
  }
  if (!mapped) return std::nullopt;
  out.mapped = *mapped;
  return out;
}

std::vector<std::uint8_t> build_binding_request(const StunTransactionId& tid) { return header(0x0001, 0, tid); }

std::optional<StunTransactionId> parse_binding_request(std::span<const std::uint8_t> d) {
  if (d.size() < kHeader || d[0] != 0x00 || d[1] != 0x01 || !has_cookie(d)) return std::nullopt;
  StunTransactionId tid{};
  std::memcpy(tid.data(), &d[8], tid.size());
  return tid;
}

std::vector<std::uint8_t> build_binding_success(const StunTransactionId& tid, const ip::udp::endpoint& mapped) {
  const bool v4 = mapped.address().is_v4();
  auto out = header(0x0101, v4 ? 12 : 24, tid);
  std::array<std::uint8_t, 16> mask{};
  std::memcpy(mask.data(), kCookie.data(), 4);
  std::memcpy(mask.data() + 4, tid.data(), tid.size());
  const std::uint16_t port = mapped.port() ^ 0x2112;
  out.insert(out.end(), {0x00, 0x20, 0x00, static_cast<std::uint8_t>(v4 ? 8 : 20), 0x00,
                         static_cast<std::uint8_t>(v4 ? 1 : 2), static_cast<std::uint8_t>(port >> 8),
                         static_cast<std::uint8_t>(port)});
  if (v4) {
    const auto b = mapped.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ mask[i]));
  } else {
    const auto b = mapped.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ mask[i]));
  }
  return out;
}

}  // namespace kz::transport
