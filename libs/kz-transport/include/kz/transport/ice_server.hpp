// ICE servers as the session hands them to the transport, and the parser of
// their URLs ("stun:host[:port]", "turn:host[:port][?transport=udp]").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/transport/transport_error.hpp"

namespace kz::transport {

// One STUN or TURN server. The credential lives in a wiping holder and is
// never part of any text (its debug form shows "<redacted>").
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<kz::base::SecretString> credential;

  IceServer() = default;
  IceServer(std::vector<std::string> u, std::optional<std::string> user, std::optional<kz::base::SecretString> cred)
      : urls(std::move(u)), username(std::move(user)), credential(std::move(cred)) {}
  IceServer(const IceServer& other)
      : urls(other.urls), username(other.username), credential(clone(other.credential)) {}
  IceServer& operator=(const IceServer& other) {
    if (this != &other) {
      urls = other.urls;
      username = other.username;
      credential = clone(other.credential);
    }
    return *this;
  }
  IceServer(IceServer&&) noexcept = default;
  IceServer& operator=(IceServer&&) noexcept = default;

  // IceServer { urls: ["turn:h"], username: Some("u"), credential: Some("<redacted>") }
  std::string debug_string() const;

 private:
  static std::optional<kz::base::SecretString> clone(const std::optional<kz::base::SecretString>& s) {
    if (!s) return std::nullopt;
    return s->clone();
  }
};

enum class IceUrlKind : std::uint8_t { Stun, Turn };

struct IceServerUrl {
  IceUrlKind kind = IceUrlKind::Stun;
  std::string host;  // as written; a bracketed IPv6 address without its brackets
  std::uint16_t port = 3478;
  friend bool operator==(const IceServerUrl&, const IceServerUrl&) = default;
};

inline constexpr std::uint16_t kDefaultIcePort = 3478;

// Config("URL ICE inválida (<reason>): <url>") on failure.
std::expected<IceServerUrl, TransportError> parse_ice_server_url(std::string_view url);
bool is_valid_ice_server_url(std::string_view url);

}  // namespace kz::transport
