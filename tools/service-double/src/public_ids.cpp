#include <fmt/format.h>

#include "kz/tools/service_double.hpp"

namespace kz::tools {

std::string agent_token_for(std::string_view public_id, char fill) {
  return fmt::format("wz1.{}.{}", public_id, std::string(43, fill));
}

std::string public_id_body(std::string_view public_id, std::string_view expires_at, std::string_view token) {
  return fmt::format(R"({{"public_id":"{}","expires_at":"{}","agent_token":"{}"}})", public_id, expires_at, token);
}

ScriptedReply valid_public_id_reply(std::string public_id, std::chrono::seconds valid_for,
                                    std::optional<std::int64_t> at) {
  auto now = at.value_or(unix_time_now());
  ScriptedReply r;
  r.status = 201;
  r.headers = {{"Date", http_date(now)}, {"Cache-Control", "no-store"}, {"Content-Type", "application/json"}};
  r.body = public_id_body(public_id, utc_timestamp(now + valid_for.count()), agent_token_for(public_id));
  return r;
}

std::shared_ptr<PublicIdsRoute> PublicIdsRoute::install(ServiceDouble& service) {
  auto route = std::make_shared<PublicIdsRoute>();
  route->clock_ = service.clock();
  service.add_route("POST", "/v1/wz/public-ids", [route](const HttpRequest& r) { return route->next(r); });
  return route;
}

void ScriptedReplies::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

std::vector<HttpRequest> ScriptedReplies::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<ScriptedReply> ScriptedReplies::take(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  seen_.push_back(request);
  if (queue_.empty()) return std::nullopt;
  auto r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void PublicIdsRoute::set_default(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

ScriptedReply PublicIdsRoute::next(const HttpRequest& request) {
  if (auto scripted = replies_.take(request)) return std::move(*scripted);
  {
    std::lock_guard lock(mutex_);
    if (default_) return *default_;
  }
  // Built per request: a reply made once would carry the Date of the
  // double's start, and an agent started five minutes later refuses the skew.
  return valid_public_id_reply("123456789", std::chrono::minutes(30),
                               clock_ ? std::optional<std::int64_t>(clock_()) : std::nullopt);
}

void install_standard_routes(ServiceDouble& service) { PublicIdsRoute::install(service); }

}  // namespace kz::tools
