// Everything the agent's service connections talk to in the double: the
// signalling WebSocket, the key list and the TURN credentials, plus a control
// channel for tests in other processes:
//   POST /test/signaling/send      body: one text frame for the newest connection (204, or 409 without one)
//   POST /test/signaling/drop      ends the newest connection's TCP stream without a close frame
//                                  (body "reset": resets it); 204, or 409 without one
//   GET  /test/signaling/received  the newest connection's texts from the agent, as a JSON array
#pragma once

#include <memory>
#include <string>

#include "kz/tools/service_double.hpp"
#include "kz/tools/service_keys.hpp"
#include "kz/tools/signaling_double.hpp"

namespace kz::tools {

struct ServiceConnections {
  std::shared_ptr<SignalingDouble> signaling;
  std::shared_ptr<AuthzKeysRoute> keys;
  std::shared_ptr<TurnCredentialsRoute> turn;

  // The root key's public half as unpadded base64url (trust.authz_root_public_key).
  std::string root_key_text() const;
};

ServiceConnections install_service_connections(ServiceDouble& service);

}  // namespace kz::tools
