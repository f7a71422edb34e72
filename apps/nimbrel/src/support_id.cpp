#include "support_id.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "kz/base/channel.hpp"
#include "kz/base/sodium.hpp"
#include "kz/proto/json.hpp"

namespace kovra_wz {

namespace json = kz::proto::json;
using kz::net::HttpsError;

std::shared_ptr<const AgentKeyPair> AgentKeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  kz::base::ensure_sodium();
  std::shared_ptr<AgentKeyPair> keys(new AgentKeyPair());
  keys->secret_key_ = kz::base::Secret(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(keys->public_key_.data(), keys->secret_key_.data(), seed.data());
  return keys;
}

std::shared_ptr<const AgentKeyPair> AgentKeyPair::generate() {
  kz::base::ensure_sodium();
  kz::base::Secret seed(32);
  randombytes_buf(seed.data(), seed.size());
  return from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

std::string support_id_request_body(std::span<const std::uint8_t, 32> pk) {
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, pk.data(), pk.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return fmt::format(R"({{"agent_pk":"{}"}})", b64);
}

std::expected<std::string, AppError> support_id_url(const Config& config) {
  boost::urls::url u(config.servers.api);
  u.remove_query();
  u.remove_fragment();
  u.set_encoded_path("/v1/wz/public-ids");
  if (u.buffer().empty() || !u.has_authority()) {
    return std::unexpected(AppError(ErrorKind::Error, "WZ-CONFIG", "origem da API inválida"));
  }
  return std::string(u.buffer());
}

bool token_bound_to(std::string_view token, std::string_view public_id) {
  if (!token.starts_with("wz1.")) return false;
  token.remove_prefix(4);
  if (token.size() != public_id.size() + 1 + 43 || !token.starts_with(public_id) || token[public_id.size()] != '.') {
    return false;
  }
  for (char c : token.substr(public_id.size() + 1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr json::FieldSpec kRespostaFields[] = {{"public_id"}, {"expires_at"}, {"agent_token"}};

// Wipes every text the document holds (the token is among them).
void wipe_strings(json::Value& v) {
  if (v.is_string()) {
    auto& s = v.get_string();
    kz::base::wipe(s.data(), s.size());
  } else if (v.is_array()) {
    for (auto& x : v.get_array()) wipe_strings(x);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) {
      kz::base::wipe(m.key.data(), m.key.size());
      wipe_strings(m.value);
    }
  }
}

struct RawResposta {
  std::string public_id;
  std::string expires_at;
  kz::base::SecretString agent_token;
};

std::expected<RawResposta, json::Error> read_resposta(json::Value& root) {
  RawResposta r;
  auto take = [&](std::size_t field, json::Value& v) -> json::Status {
    auto s = json::read_str(v);
    if (!s) return std::unexpected(s.error());
    if (field == 0) r.public_id = std::string(*s);
    if (field == 1) r.expires_at = std::string(*s);
    if (field == 2) r.agent_token = kz::base::SecretString(*s);
    return {};
  };
  json::Status ok;
  if (root.is_array()) {
    auto& items = root.get_array();
    if (items.size() != 3) {
      ok = std::unexpected(json::invalid_value(root, "struct Resposta with 3 elements"));
    } else {
      for (std::size_t i = 0; i < 3 && ok; ++i) ok = take(i, items[i]);
    }
  } else {
    ok = json::read_record(root, kRespostaFields, "struct Resposta", take);
  }
  wipe_strings(root);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::expected<SupportIdReply, AppError> check_support_id_body(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto raw = json::read_document(text, [](json::Value& root) { return read_resposta(root); });
  if (!raw) return std::unexpected(contract_error("resposta fora do contrato"));
  if (raw->public_id.size() < 9 || raw->public_id.size() > 16 || !all_digits(raw->public_id) ||
      !token_bound_to(raw->agent_token.view(), raw->public_id)) {
    return std::unexpected(contract_error("resposta fora do contrato (public_id/agent_token)"));
  }
  auto expires = parse_utc_timestamp(raw->expires_at);
  if (!expires) return std::unexpected(contract_error("expires_at inválido"));
  if (raw->agent_token.size() < 16 || raw->agent_token.size() > 4096) {
    return std::unexpected(contract_error("agent_token fora do limite"));
  }
  return SupportIdReply{std::move(raw->public_id), *expires, std::move(raw->agent_token)};
}

namespace {
std::optional<AppError> clock_check(const kz::net::ReplyHead& head, std::uint64_t local_unix) {
  if (!head.date || !kz::net::is_visible_ascii(*head.date)) return std::nullopt;
  return describe_clock_skew(*head.date, local_unix);
}
}  // namespace

std::expected<SupportIdReply, AppError> check_support_id_result(kz::net::HttpsResult result,
                                                                std::uint64_t local_unix) {
  if (!result) {
    const auto& err = result.error();
    if (err.head) {
      if (auto skew = clock_check(*err.head, local_unix)) return std::unexpected(*skew);
    }
    switch (err.kind) {
      case HttpsError::Kind::TooLarge: return std::unexpected(contract_error("resposta do servidor grande demais"));
      case HttpsError::Kind::Stopped:
        return std::unexpected(AppError(ErrorKind::Error, "WZ-REQ", "pedido interrompido"));
      case HttpsError::Kind::Request: break;
    }
    return std::unexpected(classify_request_error(err.error));
  }
  auto& reply = *result;
  if (auto skew = clock_check(reply.head, local_unix)) return std::unexpected(*skew);
  if (reply.head.status != 201) {
    auto e = classify_http_status(reply.head.status);
    if (reply.head.status == 429 && reply.head.retry_after) {
      if (auto secs = kz::net::parse_retry_after(*reply.head.retry_after)) {
        e.message = fmt::format("{}; Retry-After {} s", e.message, *secs);
      }
    }
    return std::unexpected(e);
  }
  bool no_store = reply.head.cache_control && kz::net::is_visible_ascii(*reply.head.cache_control) &&
                  reply.head.cache_control->find("no-store") != std::string::npos;
  if (!no_store) return std::unexpected(contract_error("resposta com segredo sem Cache-Control: no-store"));
  return check_support_id_body(reply.body.bytes());
}

struct PendingSupportId::State {
  explicit State(boost::asio::any_io_executor ex) : waker(std::move(ex)) {}
  std::mutex mutex;
  std::optional<kz::net::HttpsResult> result;
  kz::base::Waker waker;
};

std::expected<PendingSupportId, AppError> start_support_id_request(
    boost::asio::thread_pool& pool, boost::asio::any_io_executor executor, const Config& config,
    const kz::net::TlsOptions& tls, const AgentKeyPair& keys, SupportIdSettings settings,
    std::function<std::uint64_t()> now) {
  auto tls_config = kz::net::build_tls_config(tls);
  if (!tls_config) {
    return std::unexpected(
        AppError(ErrorKind::Error, "WZ-TLS-CONFIG", fmt::format("TLS: {}", tls_config.error().display())));
  }
  auto client = kz::net::HttpsClient::create(kz::net::HttpsClientSettings{
      *tls_config, settings.timeout, settings.user_agent, kz::net::ProxyPolicy::Environment});
  if (!client) return std::unexpected(AppError(ErrorKind::Error, "WZ-CLIENT", client.error().display()));
  auto url = support_id_url(config);
  if (!url) return std::unexpected(url.error());

  kz::net::HttpsRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers.push_back(kz::net::RequestHeader::plain("Content-Type", "application/json"));
  request.body = support_id_request_body(keys.public_key());
  request.max_body_bytes = settings.max_body;
  // A wrong clock ends the request as soon as the head shows it.
  request.on_head = [now](const kz::net::ReplyHead& head) { return !clock_check(head, now()).has_value(); };
  auto state = std::make_shared<PendingSupportId::State>(std::move(executor));
  boost::asio::post(pool, [state, client = std::move(*client), request = std::move(request)] {
    auto result = kz::net::perform_https_request(client, request);
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(result));
    state->waker.notify();
  });
  return PendingSupportId(std::move(state), std::move(now));
}

boost::asio::awaitable<std::expected<SupportIdReply, AppError>> PendingSupportId::result() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->result) {
        auto result = std::move(*state_->result);
        state_->result.reset();
        co_return check_support_id_result(std::move(result), now_());
      }
    }
    co_await state_->waker.wait_until(kz::base::Waker::Clock::time_point::max());
  }
}

boost::asio::awaitable<std::expected<SupportIdReply, AppError>> request_support_id(
    boost::asio::thread_pool& pool, const Config& config, const kz::net::TlsOptions& tls, const AgentKeyPair& keys,
    SupportIdSettings settings, std::function<std::uint64_t()> now) {
  auto pending = start_support_id_request(pool, co_await boost::asio::this_coro::executor, config, tls, keys,
                                          std::move(settings), std::move(now));
  if (!pending) co_return std::unexpected(pending.error());
  co_return co_await pending->result();
}

}  // namespace kovra_wz
