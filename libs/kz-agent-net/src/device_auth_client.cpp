#include "kz/net/device_auth_client.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace kz::net {

TurnClientConfig device_client_config_default(std::string origin) {
  TurnClientConfig config;
  config.origin = std::move(origin);
  config.tls = TlsOptions{};
  config.user_agent = "kovra-zolt-agent/0.1.0";
  config.timeout = std::chrono::seconds(30);
  config.max_response = 1'048'576;
  config.use_env_proxy = true;
  return config;
}

std::string F4Client::debug_string() const { return fmt::format("F4Client {{ audience: \"{}\", .. }}", audience_); }

std::expected<F4Client, NetError> device_client_new(const TurnClientConfig& config, const RootSources& roots) {
  auto audience = validate_https_origin(config.origin);
  if (!audience) return std::unexpected(audience.error());
  auto client = https_client_from(config, roots);
  if (!client) return std::unexpected(client.error());
  return F4Client(config.origin, std::move(*audience), std::move(*client), config.max_response);
}

std::expected<boost::urls::url, NetError> device_endpoint(const F4Client& client, std::string_view path) {
  const NetError bad_path = NetError::Config{"caminho inválido"};
  auto base = boost::urls::parse_absolute_uri(client.origin());
  auto ref = boost::urls::parse_relative_ref(path);
  if (!base || !ref || ref->has_authority() || ref->has_fragment()) return std::unexpected(bad_path);
  for (const auto segment : ref->segments()) {
    if (segment == "." || segment == "..") return std::unexpected(bad_path);
  }
  boost::urls::url out;
  if (auto resolved = boost::urls::resolve(*base, *ref, out); !resolved) return std::unexpected(bad_path);
  return out;
}

std::expected<identity::SignedDeviceMessage, NetError> sign_device_proof(const F4Client& client,
                                                                         const identity::SigningKey& device_key,
                                                                         const ServiceChallenge& challenge) {
  const identity::DeviceAuthProof proof{challenge.challenge_id, challenge.value,
                                        identity::key_fingerprint(device_key.public_key())};
  auto signed_proof = identity::sign_device_auth_proof(proof, device_key, client.audience());
  if (!signed_proof) return std::unexpected(NetError::Identity{signed_proof.error().display()});
  return std::move(*signed_proof);
}

}  // namespace kz::net
