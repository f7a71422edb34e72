#include "kz/tools/control_channel.hpp"

#include <curl/curl.h>

#include "kz/proto/json.hpp"

namespace kz::tools {

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

ControlChannel::ControlChannel(std::string origin, std::string ca_file)
    : origin_(std::move(origin)), ca_file_(std::move(ca_file)), curl_(curl_easy_init()) {}

ControlChannel::~ControlChannel() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

ControlChannel::Reply ControlChannel::call(const std::string& path, const std::string* body) {
  Reply r;
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl) return r;
  const std::string url = origin_ + path;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = nullptr;
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  if (headers) curl_slist_free_all(headers);
  return r;
}

std::optional<std::vector<std::string>> received_texts(ControlChannel& channel) {
  auto r = channel.get("/test/signaling/received");
  if (r.status != 200) return std::nullopt;
  auto doc = kz::proto::json::parse(r.body);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : doc->get_array()) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get_string());
  }
  return out;
}

std::optional<kz::identity::PublicKey> requesting_agent_key(ControlChannel& channel) {
  auto r = channel.get("/test/agent");
  if (r.status != 200) return std::nullopt;
  return agent_key_from_request(r.body);
}

}  // namespace kz::tools
