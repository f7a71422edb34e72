#include "kz/proto/api_bodies.hpp"

#include <fmt/format.h>

namespace kz::proto {

// ---------------------------------------------------------------- checks

namespace {
bool is_single_segment_code(std::string_view code) noexcept {
  return !code.empty() && code.size() <= 100 && code.find('.') == std::string_view::npos && is_error_code(code);
}
}  // namespace

std::expected<Problem, ContractError> validate_problem(ProblemRaw raw) {
  if (!is_valid_utf8(raw.title) || !check_char_count(raw.title, 0, 200)) return std::unexpected(kProblemError);
  if (raw.status < 400 || raw.status > 599) return std::unexpected(kProblemError);
  if (raw.detail && (!is_valid_utf8(*raw.detail) || !check_char_count(*raw.detail, 0, 1000))) {
    return std::unexpected(kProblemError);
  }
  if (raw.invalid_params) {
    if (raw.invalid_params->size() > 50) return std::unexpected(kProblemError);
    for (const auto& item : *raw.invalid_params) {
      if (!is_valid_utf8(item.name) || !check_char_count(item.name, 0, 200)) return std::unexpected(kProblemError);
      if (!is_single_segment_code(item.code)) return std::unexpected(kProblemError);
    }
  }
  return raw;
}

std::expected<DeviceToken, ContractError> validate_device_token(DeviceTokenRaw raw) {
  // `raw` owns the token: leaving this scope on failure wipes it.
  if (raw.tenant_display.has_value() != raw.restricted) return std::unexpected(kTenantDisplayError);
  return raw;
}

std::expected<StatusReport, ContractError> validate_status_report(StatusReportRaw raw) {
  if (raw.protocol_version == 0) return std::unexpected(kProtocolVersionError);
  return raw;
}

std::expected<RotationResponse, ContractError> validate_rotation_response(RotationResponseRaw raw) {
  if (raw.protocol_version == 0) return std::unexpected(kProtocolVersionError);
  if (!is_access_token(raw.access_token.view())) return std::unexpected(kAccessTokenError);
  return raw;
}

// ---------------------------------------------------------------- JSON

namespace {

using json::Error;
using json::FieldSpec;
using json::Status;
using json::Value;

Status to_text(Value& v, std::string& out) {
  auto s = json::take_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Status to_optional_text(Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return to_text(v, *out);
}

// Secret texts move from the DOM into a wiped holder; the DOM copy is wiped.
Status to_secret(Value& v, kz::base::SecretString& out, bool access_token) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  std::string& raw = v.get_string();
  out = kz::base::SecretString(raw);
  kz::base::wipe(raw.data(), raw.size());
  raw.clear();
  if (access_token && !is_access_token(out.view())) {
    out.clear();
    return std::unexpected(json::custom(v, std::string(kAccessTokenError.display())));
  }
  return {};
}

template <ContractEnum E>
Status to_enum(Value& v, E& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, fmt::format("enum {}", EnumTraits<E>::kName)));
  auto e = enum_from_string<E>(v.get_string());
  if (!e) return std::unexpected(json::custom(v, std::move(e.error())));
  out = *e;
  return {};
}

template <class T, class Reader>
Status to_number(Value& v, T& out, Reader reader) {
  auto n = reader(v);
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

Status to_bool(Value& v, bool& out) {
  auto b = json::read_bool(v);
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

void wipe_strings(Value& v) noexcept {
  switch (v.type()) {
    case Value::Type::String: kz::base::wipe(v.get_string().data(), v.get_string().size()); break;
    case Value::Type::Array:
      for (auto& item : v.get_array()) wipe_strings(item);
      break;
    case Value::Type::Object:
      for (auto& m : v.get_object()) wipe_strings(m.value);
      break;
    default: break;
  }
}

// Per-body reading and writing.
template <class Body>
struct BodyCodec;

template <>
struct BodyCodec<DeviceAuthChallengeBody> {
  static constexpr FieldSpec kFields[] = {{"device_id"}, {"public_key"}};
  static constexpr std::string_view kName = "struct DeviceAuthChallengeBody";
  static Status field(DeviceAuthChallengeBody& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.device_id) : to_text(v, b.public_key);
  }
  static void write(json::Writer& w, const DeviceAuthChallengeBody& b) {
    w.key("device_id").string(b.device_id).key("public_key").string(b.public_key);
  }
};

template <>
struct BodyCodec<EmptyBody> {
  static constexpr std::span<const FieldSpec> kFields{};
  static constexpr std::string_view kName = "struct EmptyBody";
  static Status field(EmptyBody&, std::size_t, Value&) { return {}; }
  static void write(json::Writer&, const EmptyBody&) {}
};

template <>
struct BodyCodec<TokenChallengeRequest> {
  static constexpr FieldSpec kFields[] = {{"device_id"}, {"purpose"}};
  static constexpr std::string_view kName = "struct TokenChallengeRequest";
  static Status field(TokenChallengeRequest& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.device_id) : to_enum(v, b.purpose);
  }
  static void write(json::Writer& w, const TokenChallengeRequest& b) {
    w.key("device_id").string(b.device_id).key("purpose").string(to_string(b.purpose));
  }
};

template <>
struct BodyCodec<ChallengeResponse> {
  static constexpr FieldSpec kFields[] = {{"challenge_id"}, {"nonce"}, {"expires_at"}};
  static constexpr std::string_view kName = "struct ChallengeResponse";
  static Status field(ChallengeResponse& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_text(v, b.challenge_id);
      case 1: return to_text(v, b.nonce);
      default: return to_text(v, b.expires_at);
    }
  }
  static void write(json::Writer& w, const ChallengeResponse& b) {
    w.key("challenge_id").string(b.challenge_id).key("nonce").string(b.nonce).key("expires_at").string(b.expires_at);
  }
};

template <>
struct BodyCodec<StatusReportRaw> {
  static constexpr FieldSpec kFields[] = {{"device_id"}, {"agent_version"}, {"protocol_version"}};
  static constexpr std::string_view kName = "struct StatusReportRaw";
  static Status field(StatusReportRaw& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_text(v, b.device_id);
      case 1: return to_text(v, b.agent_version);
      default: return to_number(v, b.protocol_version, json::read_u64);
    }
  }
  static void write(json::Writer& w, const StatusReportRaw& b) {
    w.key("device_id").string(b.device_id).key("agent_version").string(b.agent_version);
    w.key("protocol_version").u64(b.protocol_version);
  }
};

Status read_invalid_param(Value& v, InvalidParam& out) {
  static constexpr FieldSpec kFields[] = {{"name"}, {"code"}};
  return json::read_record(v, kFields, "struct InvalidParam", [&](std::size_t i, Value& f) -> Status {
    return i == 0 ? to_text(f, out.name) : to_text(f, out.code);
  });
}

template <>
struct BodyCodec<ProblemRaw> {
  static constexpr FieldSpec kFields[] = {{"type"},          {"title"},    {"code"},
                                          {"trace_id"},      {"detail", false}, {"instance", false},
                                          {"status"},        {"invalid_params", false}, {"locale"}};
  static constexpr std::string_view kName = "struct ProblemRaw";
  static Status field(ProblemRaw& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_text(v, b.type);
      case 1: return to_text(v, b.title);
      case 2: return to_text(v, b.code);
      case 3: return to_text(v, b.trace_id);
      case 4: return to_optional_text(v, b.detail);
      case 5: return to_optional_text(v, b.instance);
      case 6: return to_number(v, b.status, json::read_u16);
      case 7:
        if (v.is_null()) {
          b.invalid_params.reset();
          return {};
        }
        b.invalid_params.emplace();
        return json::read_array(v, [&](std::size_t, Value& item) -> Status {
          return read_invalid_param(item, b.invalid_params->emplace_back());
        });
      default: return to_enum(v, b.locale);
    }
  }
  static void write(json::Writer& w, const ProblemRaw& b) {
    w.key("type").string(b.type).key("title").string(b.title).key("code").string(b.code);
    w.key("trace_id").string(b.trace_id);
    if (b.detail) w.key("detail").string(*b.detail);
    if (b.instance) w.key("instance").string(*b.instance);
    w.key("status").u64(b.status);
    if (b.invalid_params) {
      w.key("invalid_params").begin_array();
      for (const auto& item : *b.invalid_params) {
        w.begin_object().key("name").string(item.name).key("code").string(item.code).end_object();
      }
      w.end_array();
    }
    w.key("locale").string(to_string(b.locale));
  }
};

template <>
struct BodyCodec<TokenRequest> {
  static constexpr FieldSpec kFields[] = {{"device_id"}, {"challenge_id"}, {"signature"}};
  static constexpr std::string_view kName = "struct TokenRequest";
  static Status field(TokenRequest& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_text(v, b.device_id);
      case 1: return to_text(v, b.challenge_id);
      default: return to_text(v, b.signature);
    }
  }
  static void write(json::Writer& w, const TokenRequest& b) {
    w.key("device_id").string(b.device_id).key("challenge_id").string(b.challenge_id);
    w.key("signature").string(b.signature);
  }
};

template <>
struct BodyCodec<DeviceTokenRaw> {
  static constexpr bool kSecret = true;
  static constexpr FieldSpec kFields[] = {{"access_token"}, {"tenant_id"},  {"tenant_display", false},
                                          {"token_type"},   {"expires_in"}, {"restricted"}};
  static constexpr std::string_view kName = "struct DeviceTokenRaw";
  static Status field(DeviceTokenRaw& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_secret(v, b.access_token, true);
      case 1: return to_text(v, b.tenant_id);
      case 2: return to_optional_text(v, b.tenant_display);
      case 3: return to_enum(v, b.token_type);
      case 4: return to_number(v, b.expires_in, json::read_u64);
      default: return to_bool(v, b.restricted);
    }
  }
  static void write(json::Writer& w, const DeviceTokenRaw& b) {
    w.key("access_token").string(b.access_token.view()).key("tenant_id").string(b.tenant_id);
    if (b.tenant_display) w.key("tenant_display").string(*b.tenant_display);
    w.key("token_type").string(to_string(b.token_type)).key("expires_in").u64(b.expires_in);
    w.key("restricted").boolean(b.restricted);
  }
  static std::size_t secret_size(const DeviceTokenRaw& b) {
    return b.access_token.size() + b.tenant_id.size() + (b.tenant_display ? b.tenant_display->size() : 0);
  }
};

template <>
struct BodyCodec<PairingRequest> {
  static constexpr bool kSecret = true;
  static constexpr FieldSpec kFields[] = {{"pairing_code"}, {"device_name"}};
  static constexpr std::string_view kName = "struct PairingRequest";
  static Status field(PairingRequest& b, std::size_t i, Value& v) {
    return i == 0 ? to_secret(v, b.pairing_code, false) : to_text(v, b.device_name);
  }
  static void write(json::Writer& w, const PairingRequest& b) {
    w.key("pairing_code").string(b.pairing_code.view()).key("device_name").string(b.device_name);
  }
  static std::size_t secret_size(const PairingRequest& b) { return b.pairing_code.size() + b.device_name.size(); }
};

template <>
struct BodyCodec<PairingAccepted> {
  static constexpr FieldSpec kFields[] = {{"pairing_id"}, {"expires_at"}};
  static constexpr std::string_view kName = "struct PairingAccepted";
  static Status field(PairingAccepted& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.pairing_id) : to_text(v, b.expires_at);
  }
  static void write(json::Writer& w, const PairingAccepted& b) {
    w.key("pairing_id").string(b.pairing_id).key("expires_at").string(b.expires_at);
  }
};

template <>
struct BodyCodec<PairingStatusResponse> {
  static constexpr FieldSpec kFields[] = {{"pairing_id"}, {"state"}};
  static constexpr std::string_view kName = "struct PairingStatusResponse";
  static Status field(PairingStatusResponse& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.pairing_id) : to_enum(v, b.state);
  }
  static void write(json::Writer& w, const PairingStatusResponse& b) {
    w.key("pairing_id").string(b.pairing_id).key("state").string(to_string(b.state));
  }
};

template <>
struct BodyCodec<AcceptanceRequest> {
  static constexpr FieldSpec kFields[] = {{"pairing_id"}, {"accept"}};
  static constexpr std::string_view kName = "struct AcceptanceRequest";
  static Status field(AcceptanceRequest& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.pairing_id) : to_bool(v, b.accept);
  }
  static void write(json::Writer& w, const AcceptanceRequest& b) {
    w.key("pairing_id").string(b.pairing_id).key("accept").boolean(b.accept);
  }
};

template <>
struct BodyCodec<RotationRequest> {
  static constexpr FieldSpec kFields[] = {{"device_id"}, {"public_key"}};
  static constexpr std::string_view kName = "struct RotationRequest";
  static Status field(RotationRequest& b, std::size_t i, Value& v) {
    return i == 0 ? to_text(v, b.device_id) : to_text(v, b.public_key);
  }
  static void write(json::Writer& w, const RotationRequest& b) {
    w.key("device_id").string(b.device_id).key("public_key").string(b.public_key);
  }
};

template <>
struct BodyCodec<RotationResponseRaw> {
  static constexpr bool kSecret = true;
  static constexpr FieldSpec kFields[] = {{"access_token"}, {"kid"}, {"protocol_version"}};
  static constexpr std::string_view kName = "struct RotationResponseRaw";
  static Status field(RotationResponseRaw& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_secret(v, b.access_token, true);
      case 1: return to_text(v, b.kid);
      default: return to_number(v, b.protocol_version, json::read_u64);
    }
  }
  static void write(json::Writer& w, const RotationResponseRaw& b) {
    w.key("access_token").string(b.access_token.view()).key("kid").string(b.kid);
    w.key("protocol_version").u64(b.protocol_version);
  }
  static std::size_t secret_size(const RotationResponseRaw& b) { return b.access_token.size() + b.kid.size(); }
};

template <>
struct BodyCodec<PoliciesResponse> {
  static constexpr FieldSpec kFields[] = {{"allowed_permissions"}, {"consent_timeout_secs"}};
  static constexpr std::string_view kName = "struct PoliciesResponse";
  static Status field(PoliciesResponse& b, std::size_t i, Value& v) {
    if (i == 1) return to_number(v, b.consent_timeout_secs, json::read_u64);
    b.allowed_permissions.clear();
    return json::read_array(v, [&](std::size_t, Value& item) -> Status {
      std::string text;
      if (auto s = to_text(item, text); !s) return s;
      auto p = Permission::make(std::move(text));
      if (!p) return std::unexpected(json::custom(item, std::string(p.error().display())));
      b.allowed_permissions.push_back(std::move(*p));
      return {};
    });
  }
  static void write(json::Writer& w, const PoliciesResponse& b) {
    w.key("allowed_permissions").begin_array();
    for (const auto& p : b.allowed_permissions) w.string(p.view());
    w.end_array().key("consent_timeout_secs").u64(b.consent_timeout_secs);
  }
};

template <>
struct BodyCodec<UpdateManifestResponse> {
  static constexpr FieldSpec kFields[] = {{"version"}, {"url"}, {"sha256"}};
  static constexpr std::string_view kName = "struct UpdateManifestResponse";
  static Status field(UpdateManifestResponse& b, std::size_t i, Value& v) {
    switch (i) {
      case 0: return to_text(v, b.version);
      case 1: return to_text(v, b.url);
      default: return to_text(v, b.sha256);
    }
  }
  static void write(json::Writer& w, const UpdateManifestResponse& b) {
    w.key("version").string(b.version).key("url").string(b.url).key("sha256").string(b.sha256);
  }
};

template <class Body>
concept SecretBody = BodyCodec<Body>::kSecret;

}  // namespace

template <class Body>
std::expected<Body, json::Error> read_body(std::string_view text) {
  using Codec = BodyCodec<Body>;
  return json::read_document(text, [](Value& root) -> std::expected<Body, Error> {
    Body body{};
    auto ok = json::read_record(root, Codec::kFields, Codec::kName,
                                [&](std::size_t i, Value& v) -> Status { return Codec::field(body, i, v); });
    if constexpr (SecretBody<Body>) wipe_strings(root);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return body;
  });
}

template <class Body>
std::expected<std::string, json::Error> write_body(const Body& body) {
  using Codec = BodyCodec<Body>;
  std::size_t reserve = 128;
  // A body with a secret is written into a buffer that never grows, so that
  // no copy of the secret is left in freed memory.
  if constexpr (SecretBody<Body>) reserve = 256 + 6 * Codec::secret_size(body);
  json::Writer w(reserve);
  w.begin_object();
  Codec::write(w, body);
  w.end_object();
  return std::move(w).finish();
}

#define KZ_PROTO_BODY(T)                                                           \
  template std::expected<T, json::Error> read_body<T>(std::string_view text);     \
  template std::expected<std::string, json::Error> write_body<T>(const T& body);

KZ_PROTO_BODY(DeviceAuthChallengeBody)
KZ_PROTO_BODY(EmptyBody)
KZ_PROTO_BODY(TokenChallengeRequest)
KZ_PROTO_BODY(ChallengeResponse)
KZ_PROTO_BODY(StatusReportRaw)
KZ_PROTO_BODY(ProblemRaw)
KZ_PROTO_BODY(TokenRequest)
KZ_PROTO_BODY(DeviceTokenRaw)
KZ_PROTO_BODY(PairingRequest)
KZ_PROTO_BODY(PairingAccepted)
KZ_PROTO_BODY(PairingStatusResponse)
KZ_PROTO_BODY(AcceptanceRequest)
KZ_PROTO_BODY(RotationRequest)
KZ_PROTO_BODY(RotationResponseRaw)
KZ_PROTO_BODY(PoliciesResponse)
KZ_PROTO_BODY(UpdateManifestResponse)

#undef KZ_PROTO_BODY

}  // namespace kz::proto
