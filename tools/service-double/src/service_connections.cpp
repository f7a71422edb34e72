#include "kz/tools/service_connections.hpp"

#include "kz/proto/base64url.hpp"
#include "kz/proto/json.hpp"

namespace kz::tools {

std::string ServiceConnections::root_key_text() const { return kz::proto::encode_base64url(keys->root_public_key()); }

ServiceConnections install_service_connections(ServiceDouble& service) {
  ServiceConnections c;
  c.signaling = SignalingDouble::install(service);
  c.keys = AuthzKeysRoute::install(service);
  c.turn = TurnCredentialsRoute::install(service);
  std::weak_ptr<SignalingDouble> weak = c.signaling;
  service.add_route("POST", "/test/signaling/send", [weak](const HttpRequest& request) {
    auto s = weak.lock();
    if (!s || !s->send_text(request.body)) return ScriptedReply{409, {}, "sem conexão"};
    return ScriptedReply{204, {}, ""};
  });
  // As a network that fails would: the TCP stream ends (or is reset) without
  // a close frame, and the agent is left to reconnect by itself.
  service.add_route("POST", "/test/signaling/drop", [weak](const HttpRequest& request) {
    auto s = weak.lock();
    const auto action = request.body == "reset" ? SignalingAction::reset() : SignalingAction::end_stream();
    if (!s || !s->run_actions({action})) return ScriptedReply{409, {}, "sem conexão"};
    return ScriptedReply{204, {}, ""};
  });
  service.add_route("GET", "/test/signaling/received", [weak](const HttpRequest&) {
    std::string body = "[";
    if (auto s = weak.lock()) {
      auto conns = s->connections();
      for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
        if (!it->opened) continue;
        bool first = true;
        for (const auto& t : it->texts) {
          if (!first) body += ',';
          first = false;
          kz::proto::json::append_string(body, t);
        }
        break;
      }
    }
    body += ']';
    return ScriptedReply{200, {{"Content-Type", "application/json"}}, body};
  });
  return c;
}

}  // namespace kz::tools
