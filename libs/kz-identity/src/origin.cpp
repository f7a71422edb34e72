#include "kz/identity/origin.hpp"

#include <cstdint>

namespace kz::identity {

namespace {
constexpr std::string_view kScheme = "https://";

bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
}  // namespace

std::expected<std::string, IdentityError> canonical_origin(std::string_view text) {
  const auto refuse = [] { return std::unexpected(IdentityError(IdentityError::Kind::InvalidAudience)); };
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return refuse();
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded.size() < kScheme.size() || folded.compare(0, kScheme.size(), kScheme) != 0) return refuse();

  std::string_view rest = std::string_view(folded).substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host.size() > 253) return refuse();
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    if (!label_ok(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return refuse();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  std::uint32_t port_value = 443;
  if (has_port) {
    if (port.empty() || port.front() == '0' || port.size() > 5) return refuse();
    port_value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refuse();
      port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port_value > 65535) return refuse();
  }

  std::string out(kScheme);
  out.append(host);
  if (port_value != 443) {
    out.push_back(':');
    out.append(port);
  }
  return out;
}

}  // namespace kz::identity
