// Transport addresses as the engine sees them: an IPv4 or IPv6 address and a
// UDP port. The engine never opens a socket; these only name the ends of the
// datagrams it is fed and the ones it hands back.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kz::rtc {

struct IpAddr {
  enum class Family : std::uint8_t { V4 = 1, V6 = 2 };
  Family family = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero so that comparison works.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
  }
  static IpAddr v6(const std::array<std::uint8_t, 16>& b) {
    IpAddr ip;
    ip.family = Family::V6;
    ip.bytes = b;
    return ip;
  }
  // Dotted quad or RFC 4291 text; nothing else (no names, no zone ids).
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const noexcept { return family == Family::V4; }
  std::size_t size() const noexcept { return is_v4() ? 4 : 16; }
  std::string to_string() const;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace kz::rtc

template <>
struct fmt::formatter<kz::rtc::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const kz::rtc::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
