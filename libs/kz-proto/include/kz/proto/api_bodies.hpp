// Bodies of the service's HTTPS API used by other clients of the service
// (device authentication, tokens, pairing, key rotation, policies, updates,
// problem reports). The agent itself reads none of them; they are kept here so
// that the contract is whole. Each body reads from and writes to JSON with the
// strict reader; the raw bodies pass their checks before use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/proto/json.hpp"
#include "kz/proto/message.hpp"
#include "kz/proto/types.hpp"

namespace kz::proto {

enum class TokenChallengePurpose : std::uint8_t { DeviceToken, Rotation };
enum class Locale : std::uint8_t { PtBr, En, Es };
enum class TokenType : std::uint8_t { Bearer };
enum class PairingState : std::uint8_t { Pending, Accepted, Rejected, Expired };

template <>
struct EnumTraits<TokenChallengePurpose> {
  static constexpr std::string_view kName = "TokenChallengePurpose";
  static constexpr std::string_view kValues[] = {"device_token", "rotation"};
};
template <>
struct EnumTraits<Locale> {
  static constexpr std::string_view kName = "Locale";
  static constexpr std::string_view kValues[] = {"pt-BR", "en", "es"};
};
template <>
struct EnumTraits<TokenType> {
  static constexpr std::string_view kName = "TokenType";
  static constexpr std::string_view kValues[] = {"bearer"};
};
template <>
struct EnumTraits<PairingState> {
  static constexpr std::string_view kName = "PairingState";
  static constexpr std::string_view kValues[] = {"pending", "accepted", "rejected", "expired"};
};

struct DeviceAuthChallengeBody {
  std::string device_id;
  std::string public_key;  // base64url
  friend bool operator==(const DeviceAuthChallengeBody&, const DeviceAuthChallengeBody&) = default;
};

struct EmptyBody {
  friend bool operator==(const EmptyBody&, const EmptyBody&) = default;
};

struct TokenChallengeRequest {
  std::string device_id;
  TokenChallengePurpose purpose = TokenChallengePurpose::DeviceToken;
  friend bool operator==(const TokenChallengeRequest&, const TokenChallengeRequest&) = default;
};

struct ChallengeResponse {
  std::string challenge_id;
  std::string nonce;       // base64url
  std::string expires_at;  // RFC 3339
  friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;
};

// Protocol version rule: protocol_version >= 1.
struct StatusReportRaw {
  std::string device_id;
  std::string agent_version;
  std::uint64_t protocol_version = 1;
  friend bool operator==(const StatusReportRaw&, const StatusReportRaw&) = default;
};
using StatusReport = StatusReportRaw;

// One item of a problem document's invalid_params.
struct InvalidParam {
  std::string name;  // at most 200 characters
  std::string code;  // 1..=100 bytes, one snake segment
  friend bool operator==(const InvalidParam&, const InvalidParam&) = default;
};

struct ProblemRaw {
  std::string type;
  std::string title;  // at most 200 characters
  std::string code;
  std::string trace_id;
  std::optional<std::string> detail;  // at most 1,000 characters
  std::optional<std::string> instance;
  std::uint16_t status = 500;  // 400..=599
  std::optional<std::vector<InvalidParam>> invalid_params;  // at most 50
  Locale locale = Locale::PtBr;
  friend bool operator==(const ProblemRaw&, const ProblemRaw&) = default;
};
using Problem = ProblemRaw;

struct TokenRequest {
  std::string device_id;
  std::string challenge_id;
  std::string signature;  // base64url
  friend bool operator==(const TokenRequest&, const TokenRequest&) = default;
};

// Tenant display rule: tenant_display present exactly when restricted.
// The access token is wiped when the body is released.
struct DeviceTokenRaw {
  kz::base::SecretString access_token;  // 16..=4096 characters
  std::string tenant_id;
  std::optional<std::string> tenant_display;
  TokenType token_type = TokenType::Bearer;
  std::uint64_t expires_in = 0;
  bool restricted = false;
  friend bool operator==(const DeviceTokenRaw&, const DeviceTokenRaw&) = default;
};
using DeviceToken = DeviceTokenRaw;

struct PairingRequest {
  kz::base::SecretString pairing_code;
  std::string device_name;
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

struct PairingAccepted {
  std::string pairing_id;
  std::string expires_at;  // RFC 3339
  friend bool operator==(const PairingAccepted&, const PairingAccepted&) = default;
};

struct PairingStatusResponse {
  std::string pairing_id;
  PairingState state = PairingState::Pending;
  friend bool operator==(const PairingStatusResponse&, const PairingStatusResponse&) = default;
};

struct AcceptanceRequest {
  std::string pairing_id;
  bool accept = false;
  friend bool operator==(const AcceptanceRequest&, const AcceptanceRequest&) = default;
};

struct RotationRequest {
  std::string device_id;
  std::string public_key;  // base64url
  friend bool operator==(const RotationRequest&, const RotationRequest&) = default;
};

// Protocol version rule, and the access-token bound.
struct RotationResponseRaw {
  kz::base::SecretString access_token;
  std::string kid;
  std::uint64_t protocol_version = 1;
  friend bool operator==(const RotationResponseRaw&, const RotationResponseRaw&) = default;
};
using RotationResponse = RotationResponseRaw;

struct PoliciesResponse {
  std::vector<Permission> allowed_permissions;
  std::uint64_t consent_timeout_secs = 60;
  friend bool operator==(const PoliciesResponse&, const PoliciesResponse&) = default;
};

struct UpdateManifestResponse {
  std::string version;  // a plain label ("1.2.3-rc+7")
  std::string url;
  std::string sha256;  // base64url
  friend bool operator==(const UpdateManifestResponse&, const UpdateManifestResponse&) = default;
};

// ---- Checks of the raw bodies (fixed texts).

inline constexpr ContractError kProblemError{"Problem fora do contrato"};
inline constexpr ContractError kTenantDisplayError{"tenant_display existe se e só se restricted = true"};

[[nodiscard]] std::expected<Problem, ContractError> validate_problem(ProblemRaw raw);
// Checks the tenant display rule; on failure the access token is wiped.
[[nodiscard]] std::expected<DeviceToken, ContractError> validate_device_token(DeviceTokenRaw raw);
[[nodiscard]] std::expected<StatusReport, ContractError> validate_status_report(StatusReportRaw raw);
[[nodiscard]] std::expected<RotationResponse, ContractError> validate_rotation_response(RotationResponseRaw raw);

// ---- JSON forms. Reading is strict (Config-style texts, "struct <Name>" in type
// errors, positions); the access tokens are checked against their bound when read.

template <class Body>
[[nodiscard]] std::expected<Body, json::Error> read_body(std::string_view text);
template <class Body>
[[nodiscard]] std::expected<std::string, json::Error> write_body(const Body& body);

}  // namespace kz::proto
