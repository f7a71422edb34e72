// The key list and TURN credential endpoints of the service double:
// GET /v1/auth/authz-keys serves a list signed by a test root key (whose
// public half goes into the agent's settings), POST /v1/turn/credentials
// serves relay credentials. Both take scripted one-off replies.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kz/identity/authz.hpp"
#include "kz/identity/cose.hpp"
#include "kz/tools/service_double.hpp"

namespace kz::tools {

// {"signed_list":"<text>","not_after":"<not_after>","keys":[]}
std::string authz_keys_body(std::string_view signed_list_text, std::string_view not_after = "2099-01-01T00:00:00Z");

class AuthzKeysRoute {
 public:
  // A root key and one active control-plane key, both made now.
  static std::shared_ptr<AuthzKeysRoute> install(ServiceDouble& service);
  // The same with given keys, so a test in another process can sign tokens.
  static std::shared_ptr<AuthzKeysRoute> install(ServiceDouble& service, kz::identity::SigningKey root,
                                                 kz::identity::SigningKey control);

  const kz::identity::PublicKey& root_public_key() const noexcept { return root_.public_key(); }
  const kz::identity::SigningKey& root_key() const noexcept { return root_; }
  // Signs the authorization tokens the agent will accept.
  const kz::identity::SigningKey& control_key() const noexcept { return control_; }

  // A list of the control key, issued `age` seconds before now, valid for `lifetime`.
  std::vector<std::uint8_t> signed_list(std::int64_t age = 60, std::uint64_t lifetime = 86'400) const;
  ScriptedReply valid_reply() const;

  void push(ScriptedReply reply) { replies_.push(std::move(reply)); }
  std::vector<HttpRequest> seen() const { return replies_.seen(); }

 private:
  AuthzKeysRoute();
  AuthzKeysRoute(kz::identity::SigningKey root, kz::identity::SigningKey control);
  ScriptedReply next(const HttpRequest& request);
  kz::identity::SigningKey root_;
  kz::identity::SigningKey control_;
  ScriptedReplies replies_;
};

// {"ice_servers":[{"urls":[...],"username":...,"credential":...}],"expires_at":"..."}
std::string turn_credentials_body(std::int64_t expires_at_unix);

class TurnCredentialsRoute {
 public:
  static std::shared_ptr<TurnCredentialsRoute> install(ServiceDouble& service);
  // Replies in order, then the default (a valid grant valid for ten minutes).
  void push(ScriptedReply reply) { replies_.push(std::move(reply)); }
  std::vector<HttpRequest> seen() const { return replies_.seen(); }

 private:
  ScriptedReply next(const HttpRequest& request);
  ScriptedReplies replies_;
};

}  // namespace kz::tools
