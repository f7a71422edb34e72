// What an operator in another process needs from the service double: the
// control-plane key that signs the tokens the agent accepts (shared as a seed
// in a private file) and the agent's public key from its latest support-ID
// request:
//   GET /test/agent   the body of the latest POST /v1/wz/public-ids ({"agent_pk":"..."}), 404 before one
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kz/identity/cose.hpp"
#include "kz/tools/service_double.hpp"

namespace kz::tools {

// Makes a fresh control-plane key and writes its seed (base64url, one line)
// to `path`, readable by its owner only.
std::expected<kz::identity::SigningKey, std::string> make_control_key_file(const std::filesystem::path& path);
// The key whose seed `make_control_key_file` wrote.
std::expected<kz::identity::SigningKey, std::string> read_control_key_file(const std::filesystem::path& path);

void install_agent_key_route(ServiceDouble& service);

}  // namespace kz::tools
