#include "kz/net/turn_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "kz/base/log.hpp"
#include "kz/base/utf8.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/json.hpp"

namespace kz::net {
namespace {

namespace asio = boost::asio;
namespace json = kz::proto::json;

NetError f7(std::string_view reason) { return NetError::Protocol{fmt::format("F7: {}", reason)}; }

// Moves a JSON string into a wiping holder and clears the DOM's copy.
kz::base::SecretString take_secret(json::Value& v) {
  std::string& s = v.get_string();
  kz::base::SecretString out(s);
  kz::base::wipe(s.data(), s.size());
  s.clear();
  return out;
}

struct RawServer {
  std::vector<std::string> urls;
  std::optional<kz::base::SecretString> username;
  std::optional<kz::base::SecretString> credential;
};

constexpr json::FieldSpec kServerFields[] = {{"urls"}, {"username", false}, {"credential", false}};
constexpr json::FieldSpec kGrantFields[] = {{"ice_servers"}, {"expires_at"}};

json::Status read_optional_text(json::Value& v, std::optional<kz::base::SecretString>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  out = take_secret(v);
  return {};
}

json::Status read_server_field(std::size_t field, json::Value& v, RawServer& s) {
  switch (field) {
    case 0:
      return json::read_array(v, [&](std::size_t, json::Value& item) -> json::Status {
        auto t = json::take_string(item);
        if (!t) return std::unexpected(t.error());
        s.urls.push_back(std::move(*t));
        return {};
      });
    case 1: return read_optional_text(v, s.username);
    default: return read_optional_text(v, s.credential);
  }
}

// A record given as an object, or as an array of its values in field order.
template <typename F>
json::Status read_record_or_array(json::Value& v, std::span<const json::FieldSpec> fields, std::string_view name,
                                  F&& on_field) {
  if (v.is_array()) {
    auto& items = v.get_array();
    std::size_t required = 0;
    for (const auto& f : fields) required += f.required;
    if (items.size() < required || items.size() > fields.size())
      return std::unexpected(json::invalid_value(v, fmt::format("{} with {} elements", name, fields.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto s = on_field(i, items[i]);
      if (!s) return std::unexpected(std::move(s.error().locate(items[i].end())));
    }
    return {};
  }
  return json::read_record(v, fields, name, on_field);
}

// Any Unicode white space (the text comes from a decoded JSON string).
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = kz::base::decode_utf8(s, i, c);
    if (n != 0 && kz::base::is_unicode_white_space(c)) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

bool url_in_pattern(std::string_view u) {
  if (u.size() < 5 || u.size() > kTurnMaxTextBytes) return false;
  const bool ok = u.starts_with("stun:") || u.starts_with("turn:") || (u.size() >= 6 && u.starts_with("turns:"));
  return ok && !has_white_space(u);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint64_t days_from_civil(unsigned y, unsigned m, unsigned d) {
  // Days since 1970-01-01 in the proleptic Gregorian calendar.
  const int yy = static_cast<int>(y) - (m <= 2 ? 1 : 0);
  const int era = yy / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned mp = (m + 9) % 12;
  const unsigned doy = (153 * mp + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::uint64_t>(era * 146097 + static_cast<int>(doe) - 719468);
}

std::string bearer_b64(std::span<const std::uint8_t> authz) { return kz::proto::encode_base64url(authz); }

}  // namespace

TurnClientConfig turn_client_config_default(std::string origin) {
  TurnClientConfig c;
  c.origin = std::move(origin);
  return c;
}

std::string TurnClient::debug_string() const { return fmt::format("TurnClient {{ endpoint: \"{}\", .. }}", endpoint_); }

std::expected<HttpsClient, NetError> https_client_from(const TurnClientConfig& config, const RootSources& roots) {
  auto tls = build_tls_config(config.tls, roots);
  if (!tls) return std::unexpected(tls.error());
  HttpsClientSettings settings;
  settings.tls = std::move(*tls);
  settings.timeout = config.timeout;
  settings.user_agent = config.user_agent;
  settings.proxy = config.use_env_proxy ? ProxyPolicy::Environment : ProxyPolicy::None;
  return HttpsClient::create(std::move(settings));
}

std::expected<TurnClient, NetError> turn_client_new(const TurnClientConfig& config, boost::asio::thread_pool& pool,
                                                    const RootSources& roots) {
  if (auto origin = validate_https_origin(config.origin); !origin) return std::unexpected(origin.error());
  auto client = https_client_from(config, roots);
  if (!client) return std::unexpected(client.error());
  auto parsed = boost::urls::parse_uri(config.origin);
  if (!parsed) return std::unexpected(NetError::Config{"caminho F7 inválido"});
  boost::urls::url endpoint(*parsed);
  endpoint.set_encoded_path("/v1/turn/credentials");
  return TurnClient(std::string(endpoint.buffer()), std::move(*client), config.max_response, pool);
}

TurnServer::TurnServer(const TurnServer& o) : urls(o.urls) {
  if (o.username) username = o.username->clone();
  if (o.credential) credential = o.credential->clone();
}

TurnServer& TurnServer::operator=(const TurnServer& o) {
  if (this != &o) *this = TurnServer(o);
  return *this;
}

std::string TurnServer::debug_string() const {
  std::string urls_text;
  for (const auto& u : urls) {
    if (!urls_text.empty()) urls_text += ", ";
    urls_text += '"' + u + '"';
  }
  return fmt::format("TurnServer {{ urls: [{}], username: {}, credential: {} }}", urls_text,
                     username ? "Some(<redacted>)" : "None", credential ? "Some(<redacted>)" : "None");
}

std::optional<std::uint64_t> parse_turn_expiry(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t.size() == 21) return std::nullopt;
  if (t.size() > 21) {
    if (t[19] != '.') return std::nullopt;
    for (std::size_t i = 20; i + 1 < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600ull + *minute * 60ull + *second;
}

std::expected<TurnGrant, NetError> validate_turn_grant(std::string_view body) {
  std::vector<RawServer> servers;
  std::string expires_at;
  auto read = json::read_document(body, [&](json::Value& root) -> std::expected<void, json::Error> {
    return read_record_or_array(root, kGrantFields, "struct RawGrant", [&](std::size_t field, json::Value& v) {
      if (field == 1) {
        auto s = json::take_string(v);
        if (!s) return json::Status(std::unexpected(s.error()));
        expires_at = std::move(*s);
        return json::Status{};
      }
      return json::read_array(v, [&](std::size_t, json::Value& item) -> json::Status {
        RawServer s;
        auto r = read_record_or_array(item, kServerFields, "struct RawServer",
                                      [&](std::size_t f, json::Value& x) { return read_server_field(f, x, s); });
        if (!r) return r;
        servers.push_back(std::move(s));
        return {};
      });
    });
  });
  if (!read) return std::unexpected(f7("JSON fora do contrato"));
  if (servers.empty() || servers.size() > kTurnMaxServers) return std::unexpected(f7("ice_servers vazio ou grande demais"));
  TurnGrant grant;
  for (auto& s : servers) {
    if (s.urls.empty() || s.urls.size() > kTurnMaxUrls) return std::unexpected(f7("urls vazio ou grande demais"));
    for (const auto& u : s.urls)
      if (!url_in_pattern(u)) return std::unexpected(f7("URL ICE fora do padrão"));
    if ((s.username && s.username->size() > kTurnMaxTextBytes) ||
        (s.credential && s.credential->size() > kTurnMaxTextBytes))
      return std::unexpected(f7("credencial grande demais"));
    TurnServer t;
    t.urls = std::move(s.urls);
    t.username = std::move(s.username);
    t.credential = std::move(s.credential);
    grant.turn_servers.push_back(std::move(t));
  }
  auto expiry = parse_turn_expiry(expires_at);
  if (!expiry) return std::unexpected(f7("expires_at inválido"));
  grant.expires_at = *expiry;
  return grant;
}

NetError turn_status_error(std::uint16_t status, std::optional<std::string_view> retry_after) {
  if (status == 400) return NetError::BadRequest{std::nullopt};
  if (status == 401) return NetError::Unauthorized{};
  if (status == 429) {
    std::optional<std::chrono::seconds> after;
    if (retry_after) {
      if (auto secs = parse_retry_after(*retry_after))
        after = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
    }
    return NetError::RateLimited{after};
  }
  if (status >= 500 && status <= 599) return NetError::Server{status};
  return NetError::UnexpectedStatus{status};
}

asio::awaitable<std::expected<TurnGrant, NetError>> fetch_turn_credentials(TurnClient client,
                                                                           std::array<std::uint8_t, 16> session_id,
                                                                           std::vector<std::uint8_t> session_authz) {
  if (session_authz.empty()) co_return std::unexpected(NetError::Config{"session-authz vazia"});
  std::string encoded = bearer_b64(session_authz);
  auto bearer = kz::base::SecretString::with_capacity(7 + encoded.size());
  bearer.append("Bearer ");
  bearer.append(encoded);
  kz::base::wipe(encoded.data(), encoded.size());
  kz::base::wipe(session_authz.data(), session_authz.size());
  if (!is_visible_ascii(bearer.view())) co_return std::unexpected(NetError::Protocol{"portador F7 inválido"});

  HttpsRequest request;
  request.method = "POST";
  request.url = client.endpoint();
  request.headers.push_back(RequestHeader::secret("Authorization", std::move(bearer)));
  request.headers.push_back(RequestHeader::plain("Content-Type", "application/json"));
  request.body = R"({"session_id":")" + kz::proto::encode_base64url(session_id) + R"("})";
  request.max_body_bytes = client.max_response();
  request.on_head = [](const ReplyHead& head) {
    kz::base::logger(kTurnLogTarget)->debug("F7 status={}", head.status);
    return true;
  };
  auto reply = co_await client.request(std::move(request));
  if (!reply) co_return std::unexpected(reply.error().to_net_error());
  if (reply->head.status != 200) {
    std::optional<std::string_view> retry;
    if (reply->head.retry_after) retry = *reply->head.retry_after;
    co_return std::unexpected(turn_status_error(reply->head.status, retry));
  }
  const auto body = reply->body.bytes();
  co_return validate_turn_grant(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

struct TurnFetchTask::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  base::TaskHandle done = base::TaskHandle::create();
  std::mutex mutex;
  bool aborted = false;
  std::optional<std::expected<TurnGrant, NetError>> result;
};

TurnFetchTask::~TurnFetchTask() { abort(); }

const base::TaskHandle& TurnFetchTask::task() const noexcept { return state_->done; }

std::optional<std::expected<TurnGrant, NetError>> TurnFetchTask::take_result() {
  std::lock_guard lock(state_->mutex);
  if (state_->aborted) return std::nullopt;
  return std::exchange(state_->result, std::nullopt);
}

void TurnFetchTask::abort() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->aborted) return;
    state_->aborted = true;
    state_->result.reset();
  }
  // Cancellation signals are emitted from the task's own strand.
  asio::post(state_->strand, [s = state_] { s->cancel.emit(asio::cancellation_type::terminal); });
}

std::unique_ptr<TurnFetchTask> spawn_turn_fetch_task(asio::any_io_executor executor, const TurnClient& client,
                                                     std::array<std::uint8_t, 16> session_id,
                                                     std::vector<std::uint8_t> session_authz) {
  auto state = std::make_shared<TurnFetchTask::State>(std::move(executor));
  TurnClient copy = client;
  asio::co_spawn(state->strand, fetch_turn_credentials(std::move(copy), session_id, std::move(session_authz)),
                 asio::bind_cancellation_slot(
                     state->cancel.slot(),
                     [state](std::exception_ptr e, std::expected<TurnGrant, NetError> r) {
                       {
                         std::lock_guard lock(state->mutex);
                         if (!state->aborted) {
                           if (e) {
                             state->result = std::unexpected(NetError::Transport{"falha interna"});
                           } else {
                             state->result = std::move(r);
                           }
                         }
                       }
                       state->done.mark_finished();
                     }));
  return std::make_unique<TurnFetchTask>(std::move(state));
}

void spawn_turn_fetch(TurnCredentialSlot& slot, asio::any_io_executor executor, std::array<std::uint8_t, 16> session_id,
                      std::vector<std::uint8_t> session_authz) {
  if (!slot.client) {
    kz::base::wipe(session_authz.data(), session_authz.size());
    return;
  }
  if (slot.pending) slot.pending->abort();
  slot.pending = spawn_turn_fetch_task(std::move(executor), *slot.client, session_id, std::move(session_authz));
}

bool await_turn_credentials(TurnCredentialSlot& slot, std::expected<TurnGrant, NetError> outcome) {
  auto log = kz::base::logger(kTurnLogTarget);
  if (!outcome) {
    log->warn("F7: credenciais TURN indisponíveis erro={}", outcome.error().display());
    return false;
  }
  log->debug("F7: credenciais TURN servidores={} expira={}", outcome->turn_servers.size(), outcome->expires_at);
  slot.grant = std::move(*outcome);
  return true;
}

void drop_turn_fetch(TurnCredentialSlot& slot) {
  if (slot.pending) slot.pending->abort();
  slot.pending.reset();
}

}  // namespace kz::net
