// The signalling messages: nineteen records in one tagged union, written as one
// JSON object whose "type" key holds the tag, and the codec with its size cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kz/proto/types.hpp"

namespace kz::proto {

// ---- Enumerations (written in lower snake case, one form each).

enum class Role : std::uint8_t { Agent, Operator };
enum class Scope : std::uint8_t { Stavel, Nimbrel };
enum class ConsentDecision : std::uint8_t { Accepted, Rejected };
enum class ReauthorizationReason : std::uint8_t { Periodic, Reconnection, PermissionsChanged };
enum class SessionEndReason : std::uint8_t {
  EndedByAgent,
  EndedByOperator,
  EndedByAdmin,
  Expired,
  Revoked,
  ConsentRejected,
  ConsentTimeout,
  NegotiationFailed,
  ReconnectWindowExceeded,
  AuthorizationInvalid,
  AuthorizationUnavailable,
  AuthorizationExpired,
  CapacityExhausted,
};

// The wire strings of an enumeration, in declaration order, and its name in reader errors.
template <class E>
struct EnumTraits;

template <>
struct EnumTraits<Role> {
  static constexpr std::string_view kName = "Role";
  static constexpr std::string_view kValues[] = {"agent", "operator"};
};
template <>
struct EnumTraits<Scope> {
  static constexpr std::string_view kName = "Scope";
  static constexpr std::string_view kValues[] = {"stavel", "nimbrel"};
};
template <>
struct EnumTraits<ConsentDecision> {
  static constexpr std::string_view kName = "ConsentDecision";
  static constexpr std::string_view kValues[] = {"accepted", "rejected"};
};
template <>
struct EnumTraits<ReauthorizationReason> {
  static constexpr std::string_view kName = "ReauthorizationReason";
  static constexpr std::string_view kValues[] = {"periodic", "reconnection", "permissions_changed"};
};
template <>
struct EnumTraits<SessionEndReason> {
  static constexpr std::string_view kName = "SessionEndReason";
  static constexpr std::string_view kValues[] = {
      "ended_by_agent",        "ended_by_operator",
      "ended_by_admin",        "expired",
      "revoked",               "consent_rejected",
      "consent_timeout",       "negotiation_failed",
      "reconnect_window_exceeded", "authorization_invalid",
      "authorization_unavailable", "authorization_expired",
      "capacity_exhausted",
  };
};

template <class E>
concept ContractEnum = requires { EnumTraits<E>::kValues; };

template <ContractEnum E>
constexpr std::string_view to_string(E value) noexcept {
  return EnumTraits<E>::kValues[static_cast<std::size_t>(value)];
}

namespace detail {
// Index of `text` among `values`, or the serde text "unknown variant `text`, expected ...".
[[nodiscard]]
std::expected<std::size_t, std::string> find_variant(std::string_view text, std::span<const std::string_view> values);
}  // namespace detail

// The value named by `text`, or "unknown variant `text`, expected ..." (text escaped).
template <ContractEnum E>
[[nodiscard]] std::expected<E, std::string> enum_from_string(std::string_view text) {
  auto index = detail::find_variant(text, EnumTraits<E>::kValues);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// ---- Records, fields in writing order.

struct Hello {
  std::uint64_t protocol_version = 1;  // at least 1
  Role role = Role::Agent;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct HelloAck {
  std::uint64_t protocol_version = 1;  // at least 1
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct OperatorAuthChallenge {
  Bytes16 session_id{};
  Bytes32 server_nonce{};
  friend bool operator==(const OperatorAuthChallenge&, const OperatorAuthChallenge&) = default;
};

// Its debug form hides both fields: OperatorAuth { token: "[REDIGIDO]", proof: "[REDIGIDO]" }.
struct OperatorAuth {
  SecretArray<32> token;
  Bytes proof;  // 1..=768 bytes
  friend bool operator==(const OperatorAuth&, const OperatorAuth&) = default;
};

struct OperatorAuthOk {
  Bytes16 session_id{};
  friend bool operator==(const OperatorAuthOk&, const OperatorAuthOk&) = default;
};

// As read, before the scope rule.
struct SessionRequestRaw {
  Bytes16 session_id{};
  Scope scope = Scope::Stavel;
  std::optional<PublicId> public_id;  // omitted when absent
  friend bool operator==(const SessionRequestRaw&, const SessionRequestRaw&) = default;
};

// Checked: nimbrel carries a public_id, stavel none.
struct SessionRequest {
  Bytes16 session_id{};
  Scope scope = Scope::Stavel;
  std::optional<PublicId> public_id;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

struct AuthorizationChallenge {
  Bytes16 session_id{};
  Bytes16 nonce_agent{};
  friend bool operator==(const AuthorizationChallenge&, const AuthorizationChallenge&) = default;
};

struct Authorization {
  Bytes16 session_id{};
  Bytes cose_sign1;  // 1..=6144 bytes
  friend bool operator==(const Authorization&, const Authorization&) = default;
};

struct SdpOffer {
  Bytes16 session_id{};
  Sdp sdp;
  Bytes16 nonce_operator{};
  friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};

struct SdpAnswer {
  Bytes16 session_id{};
  Sdp sdp;
  Bytes16 nonce_agent{};
  friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};

struct SessionContext {
  Bytes16 session_id{};
  Role role = Role::Agent;
  Bytes cose_sign1;  // 1..=6144 bytes
  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

struct IceCandidate {
  Bytes16 session_id{};
  Candidate candidate;
  std::optional<SdpMid> sdp_mid;                  // written as null when absent; the key is required
  std::optional<std::uint64_t> sdp_mline_index;   // likewise
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct ConsentRaw {
  Bytes16 session_id{};
  ConsentDecision decision = ConsentDecision::Rejected;
  std::vector<Permission> accepted_permissions;
  friend bool operator==(const ConsentRaw&, const ConsentRaw&) = default;
};

// Checked: at most 32 distinct permissions, none when rejected.
struct Consent {
  Bytes16 session_id{};
  ConsentDecision decision = ConsentDecision::Rejected;
  std::vector<Permission> accepted_permissions;
  friend bool operator==(const Consent&, const Consent&) = default;
};

struct PakeRaw {
  Bytes16 session_id{};
  Role role = Role::Agent;
  std::uint8_t seq = 0;                    // 0..=7
  std::optional<Bytes16> nonce_operator;   // omitted when absent
  Bytes payload;                           // 1..=384 bytes
  friend bool operator==(const PakeRaw&, const PakeRaw&) = default;
};

// Checked: nonce_operator present exactly on the operator's seq 0.
struct Pake {
  Bytes16 session_id{};
  Role role = Role::Agent;
  std::uint8_t seq = 0;
  std::optional<Bytes16> nonce_operator;
  Bytes payload;
  friend bool operator==(const Pake&, const Pake&) = default;
};

struct PakeResult {
  Bytes16 session_id{};
  Bytes cose_sign1;  // 1..=6144 bytes
  friend bool operator==(const PakeResult&, const PakeResult&) = default;
};

struct PakeFailed {
  Bytes16 session_id{};
  friend bool operator==(const PakeFailed&, const PakeFailed&) = default;
};

struct ReauthorizationRequired {
  Bytes16 session_id{};
  ReauthorizationReason reason = ReauthorizationReason::Periodic;
  friend bool operator==(const ReauthorizationRequired&, const ReauthorizationRequired&) = default;
};

struct SessionEnd {
  Bytes16 session_id{};
  SessionEndReason reason = SessionEndReason::EndedByAgent;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// The record of the `error` message.
struct ErrorMessage {
  ErrorCode code;
  TraceId trace_id;
  std::optional<Bytes16> session_id;  // omitted when absent
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// The alternatives stand in the order of the tags (the variant index is never on the wire).
using Message = std::variant<Hello, HelloAck, OperatorAuthChallenge, OperatorAuth, OperatorAuthOk, SessionRequest,
                             AuthorizationChallenge, Authorization, SdpOffer, SdpAnswer, SessionContext, IceCandidate,
                             Consent, Pake, PakeResult, PakeFailed, ReauthorizationRequired, SessionEnd, ErrorMessage>;

// The "type" tags, in variant order.
inline constexpr std::string_view kMessageTags[] = {
    "hello",         "hello_ack",     "operator_auth_challenge", "operator_auth",
    "operator_auth_ok", "session_request", "authorization_challenge", "authorization",
    "sdp_offer",     "sdp_answer",    "session_context",         "ice_candidate",
    "consent",       "pake",          "pake_result",             "pake_failed",
    "reauthorization_required", "session_end", "error",
};
static_assert(std::size(kMessageTags) == std::variant_size_v<Message>);

constexpr std::string_view message_tag(const Message& message) noexcept { return kMessageTags[message.index()]; }

// ---- Cross-field rules.

inline constexpr ContractError kNimbrelNeedsPublicId{"nimbrel exige public_id"};
inline constexpr ContractError kStavelRefusesPublicId{"stavel não admite public_id"};
inline constexpr ContractError kTooManyPermissions{"accepted_permissions acima do teto"};
inline constexpr ContractError kRepeatedPermission{"accepted_permissions com item repetido"};
inline constexpr ContractError kRejectedNeedsNoPermissions{"rejected exige accepted_permissions vazio"};
inline constexpr ContractError kPakeNonceRule{"nonce_operator só (e sempre) no pake seq 0 do operador"};
inline constexpr ContractError kProtocolVersionError{"protocol_version < 1"};
inline constexpr ContractError kSeqError{"seq fora de 0..=7"};
inline constexpr std::size_t kMaxAcceptedPermissions = 32;

[[nodiscard]] std::expected<SessionRequest, ContractError> validate_session_request(SessionRequestRaw raw);
[[nodiscard]] std::expected<Consent, ContractError> validate_consent(ConsentRaw raw);
[[nodiscard]] std::expected<Pake, ContractError> validate_pake_nonce(PakeRaw raw);

// ---- Codec.

class CodecError {
 public:
  enum class Kind : std::uint8_t { TooLarge, Contract };

  static CodecError too_large() { return CodecError(Kind::TooLarge, {}); }
  static CodecError contract(std::string text) { return CodecError(Kind::Contract, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  bool is_too_large() const noexcept { return kind_ == Kind::TooLarge; }
  // The reader's or writer's own text (empty for TooLarge).
  const std::string& text() const noexcept { return text_; }
  // "mensagem acima do tamanho máximo" or "mensagem fora do contrato: <text>".
  std::string display() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Writes the message as compact JSON, "type" first; TooLarge when longer than max_len bytes.
[[nodiscard]] std::expected<std::string, CodecError> encode_message(const Message& message, std::size_t max_len);

// Reads one text frame; TooLarge (without parsing) when longer than max_len bytes.
[[nodiscard]] std::expected<Message, CodecError> decode_message(std::string_view text, std::size_t max_len);
[[nodiscard]]
std::expected<Message, CodecError> decode_message(std::span<const std::uint8_t> bytes, std::size_t max_len);

// Diagnostic form, e.g. `Hello { protocol_version: 1, role: Agent }`; the token and
// proof of OperatorAuth show as "[REDIGIDO]".
std::string debug_string(const Message& message);
std::string debug_string(const OperatorAuth& record);

}  // namespace kz::proto

template <kz::proto::ContractEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::proto::to_string(value), ctx);
  }
};

template <>
struct fmt::formatter<kz::proto::OperatorAuth> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::OperatorAuth&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(R"(OperatorAuth { token: "[REDIGIDO]", proof: "[REDIGIDO]" })",
                                                    ctx);
  }
};

template <>
struct fmt::formatter<kz::proto::CodecError> : fmt::formatter<std::string_view> {
  auto format(const kz::proto::CodecError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

