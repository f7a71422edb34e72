// Client of the service's device-authentication API (endpoint family F4):
// its settings, its construction under the common HTTPS rules, the joining of
// endpoint paths and the signing of a device-authentication proof addressed
// to this client's audience. It makes no requests of its own; requests built
// on it read reply bodies with the client's cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "kz/identity/cose.hpp"
#include "kz/identity/device_messages.hpp"
#include "kz/net/https_client.hpp"
#include "kz/net/net_error.hpp"
#include "kz/net/tls_options.hpp"
#include "kz/net/turn_client.hpp"

namespace kz::net {

// The TURN client's settings record with the device client's defaults:
// User-Agent "kovra-zolt-agent/0.1.0", 30 s, 1 MiB replies.
TurnClientConfig device_client_config_default(std::string origin);

// What the service sends a device to prove its key: a 16-byte id and a 32-byte value.
struct ServiceChallenge {
  identity::Bytes16 challenge_id{};
  identity::Bytes32 value{};
};

class F4Client {
 public:
  const std::string& origin() const noexcept { return origin_; }
  // The canonical origin text, the context of every proof this client signs.
  const std::string& audience() const noexcept { return audience_; }
  const HttpsClient& client() const noexcept { return client_; }
  std::uint64_t max_response() const noexcept { return max_response_; }

  // Only the audience; the other fields are elided.
  std::string debug_string() const;

 private:
  friend std::expected<F4Client, NetError> device_client_new(const TurnClientConfig&, const RootSources&);
  F4Client(std::string origin, std::string audience, HttpsClient client, std::uint64_t max_response)
      : origin_(std::move(origin)), audience_(std::move(audience)), client_(std::move(client)),
        max_response_(max_response) {}

  std::string origin_;
  std::string audience_;
  HttpsClient client_;
  std::uint64_t max_response_;
};

// Origin rule, TLS configuration, then the HTTP client (https only, no
// redirects, the time-out, the User-Agent, environment proxies unless off).
[[nodiscard]] std::expected<F4Client, NetError> device_client_new(const TurnClientConfig& config,
                                                   const RootSources& roots = RootSources::from_environment());

// The origin resolved against `path`. Only a path (with an optional query) is
// accepted: a reference that names a scheme or a server would leave the
// configured origin, and dot segments have no place in an API path; both are
// refused like any unparsable text with Config "caminho inválido".
[[nodiscard]] std::expected<boost::urls::url, NetError> device_endpoint(const F4Client& client, std::string_view path);

// A device-authentication proof for the challenge, signed by the device's key
// with the client's audience as context. Signer failures come back as Identity.
[[nodiscard]] std::expected<identity::SignedDeviceMessage, NetError> sign_device_proof(const F4Client& client,
                                                                         const identity::SigningKey& device_key,
                                                                         const ServiceChallenge& challenge);

}  // namespace kz::net
