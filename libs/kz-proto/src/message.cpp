#include "kz/proto/message.hpp"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "json_parser.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/json.hpp"

namespace kz::proto {

namespace detail {
std::expected<std::size_t, std::string> find_variant(std::string_view text, std::span<const std::string_view> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == text) return i;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", json::escape_for_display(text), json::one_of(values)));
}
}  // namespace detail

std::string CodecError::display() const {
  if (kind_ == Kind::TooLarge) return "mensagem acima do tamanho máximo";
  return "mensagem fora do contrato: " + text_;
}

// ---------------------------------------------------------------- cross-field rules

std::expected<SessionRequest, ContractError> validate_session_request(SessionRequestRaw raw) {
  if (raw.scope == Scope::Nimbrel && !raw.public_id) return std::unexpected(kNimbrelNeedsPublicId);
  if (raw.scope == Scope::Stavel && raw.public_id) return std::unexpected(kStavelRefusesPublicId);
  return SessionRequest{raw.session_id, raw.scope, std::move(raw.public_id)};
}

std::expected<Consent, ContractError> validate_consent(ConsentRaw raw) {
  const auto& list = raw.accepted_permissions;
  if (list.size() > kMaxAcceptedPermissions) return std::unexpected(kTooManyPermissions);
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (list[i].view().size() == list[j].view().size() && list[i].view() == list[j].view()) {
        return std::unexpected(kRepeatedPermission);
      }
    }
  }
  if (raw.decision == ConsentDecision::Rejected && !list.empty()) return std::unexpected(kRejectedNeedsNoPermissions);
  return Consent{raw.session_id, raw.decision, std::move(raw.accepted_permissions)};
}

std::expected<Pake, ContractError> validate_pake_nonce(PakeRaw raw) {
  const bool wants_nonce = raw.role == Role::Operator && raw.seq == 0;
  if (wants_nonce != raw.nonce_operator.has_value()) return std::unexpected(kPakeNonceRule);
  return Pake{raw.session_id, raw.role, raw.seq, raw.nonce_operator, std::move(raw.payload)};
}

namespace {

using json::Error;
using json::Status;
using json::Value;

constexpr std::string_view kBase64Expected = "texto base64url";

Error rule_error(const Value& v, ContractError e) { return json::custom(v, std::string(e.display())); }

void wipe_string(std::string& s) noexcept {
  kz::base::wipe(s.data(), s.size());
  s.clear();
}

void debug_text(std::string& out, std::string_view text) {
  out += '"';
  out += json::escape_for_display(text);
  out += '"';
}

void debug_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '"';
  append_base64url(out, bytes);
  out += '"';
}

// ---- Field codecs: read from a DOM value, write to the writer, show for diagnostics.

struct FixedBytes {
  template <std::size_t N>
  Status read(Value& v, std::array<std::uint8_t, N>& out) const {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, kBase64Expected));
    if (auto r = decode_base64url_exact(v.get_string(), out); !r) return std::unexpected(rule_error(v, r.error()));
    return {};
  }
  template <std::size_t N>
  void write(json::Writer& w, const std::array<std::uint8_t, N>& in) const {
    w.string(encode_base64url(in));
  }
  template <std::size_t N>
  void debug(std::string& out, const std::array<std::uint8_t, N>& in) const {
    debug_bytes(out, in);
  }
};

struct OptionalFixedBytes {
  template <std::size_t N>
  Status read(Value& v, std::optional<std::array<std::uint8_t, N>>& out) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return FixedBytes{}.read(v, *out);
  }
  template <std::size_t N>
  void write(json::Writer& w, const std::optional<std::array<std::uint8_t, N>>& in) const {
    if (in) {
      FixedBytes{}.write(w, *in);
    } else {
      w.null();
    }
  }
  template <std::size_t N>
  void debug(std::string& out, const std::optional<std::array<std::uint8_t, N>>& in) const {
    if (!in) {
      out += "None";
      return;
    }
    out += "Some(";
    debug_bytes(out, *in);
    out += ')';
  }
};

struct SecretBytes {
  template <std::size_t N>
  Status read(Value& v, SecretArray<N>& out) const {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, kBase64Expected));
    auto r = decode_base64url_exact(v.get_string(), out.bytes());
    wipe_string(v.get_string());
    if (!r) return std::unexpected(rule_error(v, r.error()));
    return {};
  }
  template <std::size_t N>
  void write(json::Writer& w, const SecretArray<N>& in) const {
    const kz::base::SecretString text = encode_base64url_secret(in.bytes());
    w.string(text.view());
  }
  template <std::size_t N>
  void debug(std::string& out, const SecretArray<N>&) const {
    out += '"';
    out += kz::base::kRedacted;
    out += '"';
  }
};

struct BoundedBytes {
  std::size_t min;
  std::size_t max;
  bool redacted = false;
  Status read(Value& v, Bytes& out) const {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, kBase64Expected));
    auto r = decode_base64url_bounded(v.get_string(), min, max);
    if (!r) return std::unexpected(rule_error(v, r.error()));
    out = std::move(*r);
    return {};
  }
  void write(json::Writer& w, const Bytes& in) const { w.string(encode_base64url(in)); }
  void debug(std::string& out, const Bytes& in) const {
    if (redacted) {
      out += '"';
      out += kz::base::kRedacted;
      out += '"';
      return;
    }
    debug_bytes(out, in);
  }
};

struct ProtocolVersion {
  Status read(Value& v, std::uint64_t& out) const {
    auto n = json::read_u64(v);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(rule_error(v, kProtocolVersionError));
    out = *n;
    return {};
  }
  void write(json::Writer& w, std::uint64_t in) const { w.u64(in); }
  void debug(std::string& out, std::uint64_t in) const { fmt::format_to(std::back_inserter(out), "{}", in); }
};

struct Seq {
  Status read(Value& v, std::uint8_t& out) const {
    auto n = json::read_u64(v);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 7) return std::unexpected(rule_error(v, kSeqError));
    out = static_cast<std::uint8_t>(*n);
    return {};
  }
  void write(json::Writer& w, std::uint8_t in) const { w.u64(in); }
  void debug(std::string& out, std::uint8_t in) const { fmt::format_to(std::back_inserter(out), "{}", in); }
};

struct OptionalU64 {
  Status read(Value& v, std::optional<std::uint64_t>& out) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto n = json::read_u64(v);
    if (!n) return std::unexpected(std::move(n.error()));
    out = *n;
    return {};
  }
  void write(json::Writer& w, const std::optional<std::uint64_t>& in) const {
    if (in) {
      w.u64(*in);
    } else {
      w.null();
    }
  }
  void debug(std::string& out, const std::optional<std::uint64_t>& in) const {
    if (in) {
      fmt::format_to(std::back_inserter(out), "Some({})", *in);
    } else {
      out += "None";
    }
  }
};

struct EnumValue {
  template <ContractEnum E>
  Status read(Value& v, E& out) const {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, fmt::format("enum {}", EnumTraits<E>::kName)));
    auto e = enum_from_string<E>(v.get_string());
    if (!e) return std::unexpected(json::custom(v, std::move(e.error())));
    out = *e;
    return {};
  }
  template <ContractEnum E>
  void write(json::Writer& w, E in) const {
    w.string(to_string(in));
  }
  template <ContractEnum E>
  void debug(std::string& out, E in) const {
    out += to_string(in);
  }
};

struct Text {
  template <class Rule>
  Status read(Value& v, ContractText<Rule>& out) const {
    auto s = json::take_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    auto t = ContractText<Rule>::make(std::move(*s));
    if (!t) return std::unexpected(rule_error(v, t.error()));
    out = std::move(*t);
    return {};
  }
  template <class Rule>
  void write(json::Writer& w, const ContractText<Rule>& in) const {
    w.string(in.view());
  }
  template <class Rule>
  void debug(std::string& out, const ContractText<Rule>& in) const {
    debug_text(out, in.view());
  }
};

struct OptionalText {
  template <class Rule>
  Status read(Value& v, std::optional<ContractText<Rule>>& out) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Text{}.read(v, *out);
  }
  template <class Rule>
  void write(json::Writer& w, const std::optional<ContractText<Rule>>& in) const {
    if (in) {
      w.string(in->view());
    } else {
      w.null();
    }
  }
  template <class Rule>
  void debug(std::string& out, const std::optional<ContractText<Rule>>& in) const {
    if (!in) {
      out += "None";
      return;
    }
    out += "Some(";
    debug_text(out, in->view());
    out += ')';
  }
};

struct PermissionList {
  Status read(Value& v, std::vector<Permission>& out) const {
    out.clear();
    if (v.is_array()) out.reserve(v.get_array().size());
    return json::read_array(v, [&](std::size_t, Value& item) -> Status {
      Permission p;
      if (auto s = Text{}.read(item, p); !s) return s;
      out.push_back(std::move(p));
      return {};
    });
  }
  void write(json::Writer& w, const std::vector<Permission>& in) const {
    w.begin_array();
    for (const auto& p : in) w.string(p.view());
    w.end_array();
  }
  void debug(std::string& out, const std::vector<Permission>& in) const {
    out += '[';
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i > 0) out += ", ";
      debug_text(out, in[i].view());
    }
    out += ']';
  }
};

// ---- Record descriptions: fields in writing order.

enum class Presence : std::uint8_t {
  Required,   // key and value required
  Nullable,   // key required, null means no value; written as null
  Omittable,  // key optional, null means no value; omitted when there is none
};

template <auto Member, class Codec, Presence P>
struct Field {
  static constexpr auto member = Member;
  static constexpr Presence presence = P;
  std::string_view name;
  Codec codec;
};

template <auto Member, Presence P = Presence::Required, class Codec>
constexpr Field<Member, Codec, P> field(std::string_view name, Codec codec) {
  return {name, codec};
}

constexpr BoundedBytes kSignedObject{2, 8192};

template <class R>
struct Record;

template <>
struct Record<Hello> {
  static constexpr std::string_view kName = "Hello";
  static constexpr auto kFields = std::tuple{field<&Hello::protocol_version>("protocol_version", ProtocolVersion{}),
                                             field<&Hello::role>("role", EnumValue{})};
};
template <>
struct Record<HelloAck> {
  static constexpr std::string_view kName = "HelloAck";
  static constexpr auto kFields =
      std::tuple{field<&HelloAck::protocol_version>("protocol_version", ProtocolVersion{})};
};
template <>
struct Record<OperatorAuthChallenge> {
  static constexpr std::string_view kName = "OperatorAuthChallenge";
  static constexpr auto kFields =
      std::tuple{field<&OperatorAuthChallenge::session_id>("session_id", FixedBytes{}),
                 field<&OperatorAuthChallenge::server_nonce>("server_nonce", FixedBytes{})};
};
template <>
struct Record<OperatorAuth> {
  static constexpr std::string_view kName = "OperatorAuth";
  static constexpr auto kFields = std::tuple{field<&OperatorAuth::token>("token", SecretBytes{}),
                                             field<&OperatorAuth::proof>("proof", BoundedBytes{2, 1024, true})};
};
template <>
struct Record<OperatorAuthOk> {
  static constexpr std::string_view kName = "OperatorAuthOk";
  static constexpr auto kFields = std::tuple{field<&OperatorAuthOk::session_id>("session_id", FixedBytes{})};
};

template <class T>
constexpr auto session_request_fields() {
  return std::tuple{field<&T::session_id>("session_id", FixedBytes{}), field<&T::scope>("scope", EnumValue{}),
                    field<&T::public_id, Presence::Omittable>("public_id", OptionalText{})};
}
template <>
struct Record<SessionRequestRaw> {
  static constexpr std::string_view kName = "SessionRequestRaw";
  static constexpr auto kFields = session_request_fields<SessionRequestRaw>();
};
template <>
struct Record<SessionRequest> {
  static constexpr std::string_view kName = "SessionRequest";
  static constexpr auto kFields = session_request_fields<SessionRequest>();
};

template <>
struct Record<AuthorizationChallenge> {
  static constexpr std::string_view kName = "AuthorizationChallenge";
  static constexpr auto kFields =
      std::tuple{field<&AuthorizationChallenge::session_id>("session_id", FixedBytes{}),
                 field<&AuthorizationChallenge::nonce_agent>("nonce_agent", FixedBytes{})};
};
template <>
struct Record<Authorization> {
  static constexpr std::string_view kName = "Authorization";
  static constexpr auto kFields = std::tuple{field<&Authorization::session_id>("session_id", FixedBytes{}),
                                             field<&Authorization::cose_sign1>("cose_sign1", kSignedObject)};
};
template <>
struct Record<SdpOffer> {
  static constexpr std::string_view kName = "SdpOffer";
  static constexpr auto kFields = std::tuple{field<&SdpOffer::session_id>("session_id", FixedBytes{}),
                                             field<&SdpOffer::sdp>("sdp", Text{}),
                                             field<&SdpOffer::nonce_operator>("nonce_operator", FixedBytes{})};
};
template <>
struct Record<SdpAnswer> {
  static constexpr std::string_view kName = "SdpAnswer";
  static constexpr auto kFields = std::tuple{field<&SdpAnswer::session_id>("session_id", FixedBytes{}),
                                             field<&SdpAnswer::sdp>("sdp", Text{}),
                                             field<&SdpAnswer::nonce_agent>("nonce_agent", FixedBytes{})};
};
template <>
struct Record<SessionContext> {
  static constexpr std::string_view kName = "SessionContext";
  static constexpr auto kFields = std::tuple{field<&SessionContext::session_id>("session_id", FixedBytes{}),
                                             field<&SessionContext::role>("role", EnumValue{}),
                                             field<&SessionContext::cose_sign1>("cose_sign1", kSignedObject)};
};
template <>
struct Record<IceCandidate> {
  static constexpr std::string_view kName = "IceCandidate";
  static constexpr auto kFields =
      std::tuple{field<&IceCandidate::session_id>("session_id", FixedBytes{}),
                 field<&IceCandidate::candidate>("candidate", Text{}),
                 field<&IceCandidate::sdp_mid, Presence::Nullable>("sdp_mid", OptionalText{}),
                 field<&IceCandidate::sdp_mline_index, Presence::Nullable>("sdp_mline_index", OptionalU64{})};
};

template <class T>
constexpr auto consent_fields() {
  return std::tuple{field<&T::session_id>("session_id", FixedBytes{}), field<&T::decision>("decision", EnumValue{}),
                    field<&T::accepted_permissions>("accepted_permissions", PermissionList{})};
}
template <>
struct Record<ConsentRaw> {
  static constexpr std::string_view kName = "ConsentRaw";
  static constexpr auto kFields = consent_fields<ConsentRaw>();
};
template <>
struct Record<Consent> {
  static constexpr std::string_view kName = "Consent";
  static constexpr auto kFields = consent_fields<Consent>();
};

template <class T>
constexpr auto pake_fields() {
  return std::tuple{field<&T::session_id>("session_id", FixedBytes{}), field<&T::role>("role", EnumValue{}),
                    field<&T::seq>("seq", Seq{}),
                    field<&T::nonce_operator, Presence::Omittable>("nonce_operator", OptionalFixedBytes{}),
                    field<&T::payload>("payload", BoundedBytes{2, 512})};
}
template <>
struct Record<PakeRaw> {
  static constexpr std::string_view kName = "PakeRaw";
  static constexpr auto kFields = pake_fields<PakeRaw>();
};
template <>
struct Record<Pake> {
  static constexpr std::string_view kName = "Pake";
  static constexpr auto kFields = pake_fields<Pake>();
};

template <>
struct Record<PakeResult> {
  static constexpr std::string_view kName = "PakeResult";
  static constexpr auto kFields = std::tuple{field<&PakeResult::session_id>("session_id", FixedBytes{}),
                                             field<&PakeResult::cose_sign1>("cose_sign1", kSignedObject)};
};
template <>
struct Record<PakeFailed> {
  static constexpr std::string_view kName = "PakeFailed";
  static constexpr auto kFields = std::tuple{field<&PakeFailed::session_id>("session_id", FixedBytes{})};
};
template <>
struct Record<ReauthorizationRequired> {
  static constexpr std::string_view kName = "ReauthorizationRequired";
  static constexpr auto kFields =
      std::tuple{field<&ReauthorizationRequired::session_id>("session_id", FixedBytes{}),
                 field<&ReauthorizationRequired::reason>("reason", EnumValue{})};
};
template <>
struct Record<SessionEnd> {
  static constexpr std::string_view kName = "SessionEnd";
  static constexpr auto kFields = std::tuple{field<&SessionEnd::session_id>("session_id", FixedBytes{}),
                                             field<&SessionEnd::reason>("reason", EnumValue{})};
};
template <>
struct Record<ErrorMessage> {
  static constexpr std::string_view kName = "ErrorMessage";
  static constexpr auto kFields =
      std::tuple{field<&ErrorMessage::code>("code", Text{}), field<&ErrorMessage::trace_id>("trace_id", Text{}),
                 field<&ErrorMessage::session_id, Presence::Omittable>("session_id", OptionalFixedBytes{})};
};

template <class R>
constexpr auto field_specs() {
  return std::apply(
      [](const auto&... f) {
        return std::array<json::FieldSpec, sizeof...(f)>{
            json::FieldSpec{f.name, std::remove_cvref_t<decltype(f)>::presence != Presence::Omittable}...};
      },
      Record<R>::kFields);
}

template <class R>
Status read_fields(Value& object, R& out) {
  static constexpr auto kSpecs = field_specs<R>();
  return json::read_record(object, kSpecs, Record<R>::kName, [&](std::size_t index, Value& v) -> Status {
    Status status;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((i++ == index ? (void)(status = f.codec.read(v, out.*(std::remove_cvref_t<decltype(f)>::member))) : void()),
           ...);
        },
        Record<R>::kFields);
    return status;
  });
}

template <class R>
void write_fields(json::Writer& w, const R& record) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fd) {
              using F = std::remove_cvref_t<decltype(fd)>;
              const auto& value = record.*(F::member);
              if constexpr (F::presence == Presence::Omittable) {
                if (!value) return;
              }
              w.key(fd.name);
              fd.codec.write(w, value);
            }(f),
            ...);
      },
      Record<R>::kFields);
}

template <class R>
void debug_fields(std::string& out, const R& record) {
  out += Record<R>::kName;
  out += " {";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fd) {
              using F = std::remove_cvref_t<decltype(fd)>;
              out += first ? " " : ", ";
              first = false;
              out += fd.name;
              out += ": ";
              fd.codec.debug(out, record.*(F::member));
            }(f),
            ...);
      },
      Record<R>::kFields);
  out += " }";
}

// The record as read from the wire, and the check that turns it into the variant's record.
template <class M>
struct Wire {
  using type = M;
};
template <>
struct Wire<SessionRequest> {
  using type = SessionRequestRaw;
  static auto check(SessionRequestRaw raw) { return validate_session_request(std::move(raw)); }
};
template <>
struct Wire<Consent> {
  using type = ConsentRaw;
  static auto check(ConsentRaw raw) { return validate_consent(std::move(raw)); }
};
template <>
struct Wire<Pake> {
  using type = PakeRaw;
  static auto check(PakeRaw raw) { return validate_pake_nonce(std::move(raw)); }
};

template <std::size_t I>
std::expected<Message, Error> decode_variant(Value& object) {
  using M = std::variant_alternative_t<I, Message>;
  using W = typename Wire<M>::type;
  W wire{};
  if (auto s = read_fields(object, wire); !s) return std::unexpected(std::move(s.error()));
  if constexpr (std::is_same_v<M, W>) {
    return Message(std::in_place_index<I>, std::move(wire));
  } else {
    auto checked = Wire<M>::check(std::move(wire));
    if (!checked) return std::unexpected(Error(std::string(checked.error().display())));
    return Message(std::in_place_index<I>, std::move(*checked));
  }
}

using Decoder = std::expected<Message, Error> (*)(Value&);

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_variant<I>...};
}
constexpr auto kDecoders = make_decoders(std::make_index_sequence<std::variant_size_v<Message>>{});

constexpr std::size_t kOperatorAuthIndex = 3;
static_assert(std::is_same_v<std::variant_alternative_t<kOperatorAuthIndex, Message>, OperatorAuth>);

// The entries of a message held as generic values may hold the operator token
// in base64url; they are wiped when the tag is unknown or operator_auth.
void wipe_strings(Value::Object& entries) noexcept {
  for (auto& m : entries) {
    if (m.value.is_string()) wipe_string(m.value.get_string());
  }
}

struct EntryWiper {
  Value::Object& entries;
  const std::optional<std::size_t>& tag;
  ~EntryWiper() {
    if (!tag || *tag == kOperatorAuthIndex) wipe_strings(entries);
  }
};

std::unexpected<CodecError> scan_error(const Error& e) { return std::unexpected(CodecError::contract(e.display())); }

}  // namespace

std::expected<std::string, CodecError> encode_message(const Message& message, std::size_t max_len) {
  std::size_t reserve = 128;
  const bool secret = message.index() == kOperatorAuthIndex;
  if (secret) {
    // Room for the whole text up front: a reallocation after the token is
    // written would leave a copy of it in freed memory.
    reserve = 64 + base64url_encoded_len(32) + base64url_encoded_len(std::get<OperatorAuth>(message).proof.size());
  }
  json::Writer w(reserve);
  w.begin_object().key("type").string(message_tag(message));
  std::visit([&](const auto& record) { write_fields(w, record); }, message);
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(CodecError::contract(text.error().display()));
  if (text->size() > max_len) {
    if (secret) wipe_string(*text);
    return std::unexpected(CodecError::too_large());
  }
  return std::move(*text);
}

std::expected<Message, CodecError> decode_message(std::span<const std::uint8_t> bytes, std::size_t max_len) {
  return decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_len);
}

std::expected<Message, CodecError> decode_message(std::string_view text, std::size_t max_len) {
  if (text.size() > max_len) return std::unexpected(CodecError::too_large());

  json::detail::Parser p(text, 128);
  p.skip_ws();
  if (p.at_end()) return scan_error(p.error_peeked("EOF while parsing a value"));
  if (p.peek() != '{') {
    if (p.peek() == '[') {
      return scan_error(Error("invalid type: sequence, expected internally tagged enum Message", p.consumed()));
    }
    Value v;
    if (auto r = p.parse_value(v); !r) return scan_error(r.error());
    return scan_error(json::invalid_type(v, "internally tagged enum Message"));
  }
  if (auto r = p.enter(); !r) return scan_error(r.error());
  p.bump();

  Value::Object entries;
  std::optional<std::size_t> tag;
  EntryWiper wiper{entries, tag};
  entries.reserve(6);

  p.skip_ws();
  if (p.at_end()) return scan_error(p.error_peeked("EOF while parsing an object"));
  if (p.peek() == '}') {
    p.bump();
  } else {
    if (p.peek() != '"') return scan_error(p.error_peeked("key must be a string"));
    for (;;) {
      std::string key;
      if (auto r = p.parse_string(key); !r) return scan_error(r.error());
      const json::Position key_end = p.consumed();
      if (key == "type") {
        if (tag) return scan_error(Error("duplicate field `type`", key_end));
        if (auto r = p.expect_colon(); !r) return scan_error(r.error());
        if (p.at_end()) return scan_error(p.error_peeked("EOF while parsing a value"));
        if (p.peek() == '"') {
          std::string name;
          if (auto r = p.parse_string(name); !r) return scan_error(r.error());
          auto index = detail::find_variant(name, kMessageTags);
          if (!index) return scan_error(Error(std::move(index.error()), p.consumed()));
          tag = *index;
        } else if (p.peek() == '[' || p.peek() == '{') {
          return scan_error(Error(fmt::format("invalid type: {}, expected variant identifier",
                                              p.peek() == '[' ? "sequence" : "map"),
                                  p.consumed()));
        } else {
          Value v;
          if (auto r = p.parse_value(v); !r) return scan_error(r.error());
          return scan_error(json::invalid_type(v, "variant identifier"));
        }
      } else {
        json::Member& m = entries.emplace_back();
        m.key = std::move(key);
        m.key_end = key_end;
        if (auto r = p.expect_colon(); !r) return scan_error(r.error());
        if (auto r = p.parse_value(m.value); !r) return scan_error(r.error());
      }
      auto more = p.next_member();
      if (!more) return scan_error(more.error());
      if (!*more) break;
    }
  }
  p.leave();
  if (!tag) return scan_error(Error("missing field `type`", p.consumed()));

  Value object(std::move(entries));
  auto message = kDecoders[*tag](object);
  if (*tag == kOperatorAuthIndex) wipe_strings(object.get_object());
  if (!message) return std::unexpected(CodecError::contract(message.error().message()));

  p.skip_ws();
  if (!p.at_end()) return scan_error(p.error_peeked("trailing characters"));
  return std::move(*message);
}

std::string debug_string(const Message& message) {
  std::string out;
  std::visit([&](const auto& record) { debug_fields(out, record); }, message);
  return out;
}

std::string debug_string(const OperatorAuth& record) {
  std::string out;
  debug_fields(out, record);
  return out;
}

}  // namespace kz::proto
