// The service replies the agent reads before it trusts anything in them: the
// key-list reply and the TURN grant, and the time texts inside them. Each
// must refuse or give a value within its documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kz/net/https_client.hpp"
#include "kz/net/key_list_client.hpp"
#include "kz/net/turn_client.hpp"

namespace {

// 9999-12-31T23:59:60Z, the latest instant the expiry form can name.
constexpr std::uint64_t kLatestExpiry = 253'402'300'800ull;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto list = kz::net::read_authz_keys_reply(text)) {
    // 64 to 8,192 base64url characters.
    check(list->size() >= 48 && list->size() <= 6'144);
  }

  if (auto grant = kz::net::validate_turn_grant(text)) {
    check(!grant->turn_servers.empty() && grant->turn_servers.size() <= kz::net::kTurnMaxServers);
    for (const auto& server : grant->turn_servers) {
      check(!server.urls.empty() && server.urls.size() <= kz::net::kTurnMaxUrls);
      for (const auto& url : server.urls) check(url.size() <= kz::net::kTurnMaxTextBytes);
      if (server.username) check(server.username->view().size() <= kz::net::kTurnMaxTextBytes);
      if (server.credential) check(server.credential->view().size() <= kz::net::kTurnMaxTextBytes);
    }
    check(grant->expires_at <= kLatestExpiry);
  }

  if (auto expiry = kz::net::parse_turn_expiry(text)) check(*expiry <= kLatestExpiry);
  static_cast<void>(kz::net::parse_retry_after(text));
  return 0;
}
