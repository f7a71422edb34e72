#include "kz/net/key_list_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kz/base/log.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/json.hpp"

namespace kz::net {
namespace {

namespace json = kz::proto::json;

constexpr std::string_view kRecord = "struct ListaChavesAutorizacao";
constexpr json::FieldSpec kFields[] = {{"signed_list"}, {"not_after"}, {"keys"}};

json::Status read_field(std::size_t field, json::Value& v, std::string& signed_list) {
  switch (field) {
    case 0: {
      auto s = json::take_string(v);
      if (!s) return std::unexpected(s.error());
      signed_list = std::move(*s);
      return {};
    }
    case 1: {
      auto s = json::read_str(v);
      if (!s) return std::unexpected(s.error());
      return {};
    }
    default:
      return json::read_array(v, [](std::size_t, json::Value&) -> json::Status { return {}; });
  }
}

}  // namespace

NetError authz_keys_status_error(std::uint16_t status) {
  if (status == 429) return NetError::RateLimited{std::nullopt};
  if (status >= 500 && status <= 599) return NetError::Server{status};
  return NetError::UnexpectedStatus{status};
}

std::expected<std::vector<std::uint8_t>, NetError> read_authz_keys_reply(std::string_view body) {
  std::string signed_list;
  auto read = json::read_document(body, [&](json::Value& root) -> std::expected<void, json::Error> {
    if (root.is_array()) {
      auto& items = root.get_array();
      if (items.size() != std::size(kFields))
        return std::unexpected(json::invalid_value(
            root, "struct ListaChavesAutorizacao with 3 elements"));
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto s = read_field(i, items[i], signed_list);
        if (!s) return std::unexpected(std::move(s.error().locate(items[i].end())));
      }
      return {};
    }
    return json::read_record(root, kFields, kRecord,
                             [&](std::size_t field, json::Value& v) { return read_field(field, v, signed_list); });
  });
  if (!read) return std::unexpected(NetError::Protocol{"authz-keys: " + read.error().display()});
  auto bytes = kz::proto::decode_base64url_bounded(signed_list, kSignedListMinChars, kSignedListMaxChars);
  if (!bytes) return std::unexpected(NetError::Protocol{"authz-keys: signed_list não é base64url"});
  return std::move(*bytes);
}

std::expected<std::shared_ptr<AuthzKeysClient>, NetError> authz_keys_client_new(std::string_view origin,
                                                                                const TlsOptions& tls,
                                                                                std::chrono::milliseconds timeout,
                                                                                boost::asio::thread_pool& pool,
                                                                                const RootSources& roots) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->has_query() || parsed->has_fragment())
    return std::unexpected(NetError::Config{"a origem F1 tem de ser https sem consulta"});
  boost::urls::url endpoint(*parsed);
  if (!endpoint.has_authority() || endpoint.encoded_host().empty())
    return std::unexpected(NetError::Config{"origem F1 inválida"});
  endpoint.set_encoded_path("/v1/auth/authz-keys");
  auto config = build_tls_config(tls, roots);
  if (!config) return std::unexpected(config.error());
  HttpsClientSettings settings;
  settings.tls = std::move(*config);
  settings.timeout = timeout;
  settings.user_agent.reset();
  settings.proxy = ProxyPolicy::None;
  auto client = HttpsClient::create(std::move(settings));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<AuthzKeysClient>(
      new AuthzKeysClient(std::string(endpoint.buffer()), std::move(*client), pool));
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> fetch_authz_keys(
    const AuthzKeysClient& client) {
  HttpsRequest request;
  request.method = "GET";
  request.url = client.endpoint();
  request.max_body_bytes = kAuthzKeysMaxReply;
  request.on_head = [](const ReplyHead& head) {
    kz::base::logger(kKeyListLogTarget)->debug("F1 authz-keys status={}", head.status);
    return true;
  };
  auto reply = co_await client.request(std::move(request));
  if (!reply) co_return std::unexpected(reply.error().to_net_error());
  if (reply->head.status != 200) co_return std::unexpected(authz_keys_status_error(reply->head.status));
  const auto body = reply->body.bytes();
  co_return read_authz_keys_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> AuthzKeysClient::fetch() {
  auto r = co_await fetch_authz_keys(*this);
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::move(*r);
}

}  // namespace kz::net
