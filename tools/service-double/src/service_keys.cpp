#include "kz/tools/service_keys.hpp"

#include <fmt/format.h>

#include "kz/proto/base64url.hpp"

namespace kz::tools {

std::string authz_keys_body(std::string_view signed_list_text, std::string_view not_after) {
  return fmt::format(R"({{"signed_list":"{}","not_after":"{}","keys":[]}})", signed_list_text, not_after);
}

AuthzKeysRoute::AuthzKeysRoute()
    : root_(kz::identity::SigningKey::generate()), control_(kz::identity::SigningKey::generate()) {}

AuthzKeysRoute::AuthzKeysRoute(kz::identity::SigningKey root, kz::identity::SigningKey control)
    : root_(std::move(root)), control_(std::move(control)) {}

std::shared_ptr<AuthzKeysRoute> AuthzKeysRoute::install(ServiceDouble& service) {
  return install(service, kz::identity::SigningKey::generate(), kz::identity::SigningKey::generate());
}

std::shared_ptr<AuthzKeysRoute> AuthzKeysRoute::install(ServiceDouble& service, kz::identity::SigningKey root,
                                                        kz::identity::SigningKey control) {
  std::shared_ptr<AuthzKeysRoute> route(new AuthzKeysRoute(std::move(root), std::move(control)));
  std::weak_ptr<AuthzKeysRoute> weak = route;
  service.add_route("GET", "/v1/auth/authz-keys", [weak](const HttpRequest& request) {
    if (auto r = weak.lock()) return r->next(request);
    return ScriptedReply{503, {}, "indisponível"};
  });
  return route;
}

std::vector<std::uint8_t> AuthzKeysRoute::signed_list(std::int64_t age, std::uint64_t lifetime) const {
  const auto issued = static_cast<std::uint64_t>(unix_time_now() - age);
  kz::identity::AuthzKeyList list;
  list.issued_at = issued;
  list.not_after = issued + lifetime;
  list.entries.push_back(kz::identity::new_key_entry(control_.public_key(), kz::identity::KeyState::Active,
                                                     list.not_after));
  return kz::identity::encode_key_list_payload(list, root_);
}

ScriptedReply AuthzKeysRoute::valid_reply() const {
  ScriptedReply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = authz_keys_body(kz::proto::encode_base64url(signed_list()));
  return reply;
}

ScriptedReply AuthzKeysRoute::next(const HttpRequest& request) {
  if (auto scripted = replies_.take(request)) return std::move(*scripted);
  return valid_reply();
}

std::string turn_credentials_body(std::int64_t expires_at_unix) {
  return fmt::format(
      R"({{"ice_servers":[{{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u{}","credential":"c"}},)"
      R"({{"urls":["stun:127.0.0.1:3478"]}}],"expires_at":"{}"}})",
      expires_at_unix, utc_timestamp(expires_at_unix));
}

std::shared_ptr<TurnCredentialsRoute> TurnCredentialsRoute::install(ServiceDouble& service) {
  auto route = std::make_shared<TurnCredentialsRoute>();
  std::weak_ptr<TurnCredentialsRoute> weak = route;
  service.add_route("POST", "/v1/turn/credentials", [weak](const HttpRequest& request) {
    if (auto r = weak.lock()) return r->next(request);
    return ScriptedReply{503, {}, "indisponível"};
  });
  return route;
}

ScriptedReply TurnCredentialsRoute::next(const HttpRequest& request) {
  if (auto scripted = replies_.take(request)) return std::move(*scripted);
  ScriptedReply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = turn_credentials_body(unix_time_now() + 600);
  return reply;
}

}  // namespace kz::tools
