// Session contexts: the statement each party signs after offer and answer,
// binding keys, DTLS fingerprints, nonces, identities and the handshake
// transcript; the operator-context checks and the per-session replay cache.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kz/identity/authz.hpp"
#include "kz/identity/cbor.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/errors.hpp"
#include "kz/identity/payload.hpp"

namespace kz::identity {

enum class Role : std::uint8_t { Agent = 0, Operator = 1 };
std::string_view role_name(Role role) noexcept;  // "agent" / "operator"

inline constexpr std::uint64_t kContextMaxLifetime = 300;
inline constexpr std::uint64_t kContextClockSkew = 60;
inline constexpr std::string_view kTranscriptLabel = "kovra-zolt/transcript/v1";

// Allowed pairs: sha-256/32, sha-384/48, sha-512/64 bytes.
struct DtlsFingerprint {
  std::string alg;
  Bytes value;

  friend bool operator==(const DtlsFingerprint&, const DtlsFingerprint&) = default;
};
using ContextFingerprint = DtlsFingerprint;

bool fingerprint_pair_allowed(std::string_view alg, std::span<const std::uint8_t> value) noexcept;
// {"sha-256", digest}
DtlsFingerprint dtls_fingerprint(std::span<const std::uint8_t, 32> digest);

struct StavelContext {
  Bytes16 tenant_id{};
  Bytes16 device_id{};
  Bytes16 operator_id{};
  bool unattended = false;
  std::uint64_t carried_number = 0;  // label 34

  friend bool operator==(const StavelContext&, const StavelContext&) = default;
};

struct NimbrelContext {
  Bytes16 responsible_tenant_id{};
  Bytes16 operator_id{};
  OperatorDisplay operator_display;
  std::vector<std::string> accepted_permissions;
  Bytes32 attendance_digest{};  // label 44
  Bytes32 pake_confirm{};

  friend bool operator==(const NimbrelContext&, const NimbrelContext&) = default;
};

// The scope is the form of the scope part.
using ContextScopePart = std::variant<StavelContext, NimbrelContext>;

struct ContextRecord {
  std::uint64_t proto_ver = 0;
  Bytes16 session_id{};
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  Bytes16 nonce_agent{};
  Bytes16 nonce_operator{};
  PublicKey agent_pk{};
  PublicKey operator_pk{};
  DtlsFingerprint controlled_fingerprint;  // label 12, the agent's
  DtlsFingerprint controller_fingerprint;  // label 13, the operator's
  std::vector<std::string> permissions;
  std::string auth_method;
  std::vector<std::string> offered_methods;
  Bytes32 authz_digest{};  // label 17
  Bytes32 transcript{};    // label 18
  ContextScopePart scope_part;

  Scope scope() const noexcept { return scope_part.index() == 0 ? Scope::Stavel : Scope::Nimbrel; }
  const PublicKey& key_of(Role role) const noexcept { return role == Role::Agent ? agent_pk : operator_pk; }

  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};
using ContextClaims = ContextRecord;

// ---- payload codec ------------------------------------------------------------

[[nodiscard]] std::expected<void, ContextError> check_context_rules(const ContextRecord& record);
[[nodiscard]] std::expected<Bytes, ContextError> encode_context_payload(const ContextRecord& record);
[[nodiscard]] std::expected<ContextRecord, ContextError> decode_context_payload(std::span<const std::uint8_t> payload);

enum class FingerprintSide : std::uint8_t { Controlled = 0, Controller = 1 };
[[nodiscard]] std::expected<void, ContextError> fingerprint_matches(const ContextRecord& record, FingerprintSide side,
                                                      std::string_view alg,
                                                      std::span<const std::uint8_t> value);

// ---- transcript ---------------------------------------------------------------

struct TranscriptInput {
  std::span<const std::uint8_t, 32> authz_digest;
  std::span<const std::string> offered_methods;
  std::string_view auth_method;
  std::uint64_t proto_ver = 0;
  std::span<const std::uint8_t, 16> nonce_operator;
  std::span<const std::uint8_t, 16> nonce_agent;
  const Bytes32* pake_confirm = nullptr;  // scope nimbrel only
  std::string_view first_text;            // the SDP offer
  std::string_view second_text;           // the SDP answer
};

// SHA-256 of the deterministic array [label, digest, [methods], method,
// version, operator nonce, agent nonce, (pake_confirm,) first, second].
Bytes32 build_transcript(const TranscriptInput& input);
Bytes32 transcript_from_context(const ContextRecord& record, std::string_view first_text,
                                std::string_view second_text);

// ---- signing and verifying ----------------------------------------------------

Bytes build_context_aad(Role role);

[[nodiscard]] std::expected<CoseSign1, ContextError> parse_signed_context(std::span<const std::uint8_t> bytes);

// The key's public key must be the record's key of the role (SignerKeyMismatch).
[[nodiscard]] std::expected<CoseSign1, ContextError> sign_session_context(const ContextRecord& record, Role role,
                                                            const SigningKey& key);
inline Bytes signed_context_bytes(const CoseSign1& signed_context) { return encode_cose_sign1(signed_context); }

struct VerifiedContext {
  ContextRecord claims;
  std::uint64_t format_version = 1;
};

// The same codec under the names the session side uses.
[[nodiscard]] inline std::expected<Bytes, ContextError> encode_session_context(const ContextClaims& claims) {
  return encode_context_payload(claims);
}
[[nodiscard]]
inline std::expected<VerifiedContext, ContextError> decode_session_context(std::span<const std::uint8_t> payload) {
  auto claims = decode_context_payload(payload);
  if (!claims) return std::unexpected(claims.error());
  return VerifiedContext{std::move(*claims), kFormatVersion};
}

// Signature, key and time checks: iat <= now + 60, now < exp + 60.
[[nodiscard]]
std::expected<VerifiedContext, ContextError> verify_session_context(const CoseSign1& signed_context, Role role,
                                                                    std::span<const std::uint8_t, 32> verifying_key,
                                                                    std::uint64_t now);

struct ContextPolicy {
  std::vector<std::string> offered_methods;
  std::vector<std::string> method_rank;  // weakest first
  std::string min_auth_method;
  std::uint64_t min_format_version = 1;
  std::uint64_t proto_ver_min = 0;
};

struct ExpectedStavel {
  Bytes16 tenant_id{};
  Bytes16 device_id{};
  Bytes16 operator_id{};
};

struct ExpectedNimbrel {
  OperatorDisplay operator_display;
  Bytes16 responsible_tenant_id{};
  Bytes16 operator_id{};
  Bytes32 pake_confirm{};
};

struct ExpectedContext {
  std::variant<ExpectedStavel, ExpectedNimbrel> identity;
  std::string first_text;   // the SDP offer
  std::string second_text;  // the SDP answer
  Bytes16 own_nonce{};
  Bytes16 session_id{};
};

// Per-session replay cache of the peer's context nonces.
class ContextNonceStore {
 public:
  virtual ~ContextNonceStore() = default;
  // Purges entries whose expiry is below now, then refuses a key already
  // present (Replayed) or remembers it until `expiry`.
  [[nodiscard]]
  virtual std::expected<void, ContextError> remember_context_nonce(std::span<const std::uint8_t, 16> session_id,
                                                                   std::span<const std::uint8_t, 16> nonce,
                                                                   std::uint64_t expiry, std::uint64_t now) = 0;
};

[[nodiscard]] inline std::expected<void, ContextError> remember_context_nonce(ContextNonceStore& store,
                                                                std::span<const std::uint8_t, 16> session_id,
                                                                std::span<const std::uint8_t, 16> nonce,
                                                                std::uint64_t expiry, std::uint64_t now) {
  return store.remember_context_nonce(session_id, nonce, expiry, now);
}

// The in-memory store a session owns; keyed hashing with a per-cache key.
class ReplayCache final : public ContextNonceStore {
 public:
  ReplayCache();
  [[nodiscard]] std::expected<void, ContextError> remember_context_nonce(std::span<const std::uint8_t, 16> session_id,
                                                           std::span<const std::uint8_t, 16> nonce,
                                                           std::uint64_t expiry, std::uint64_t now) override;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct KeyHash {
    std::array<std::uint8_t, 16> key{};
    std::size_t operator()(const Bytes32& k) const noexcept;
  };
  std::unordered_map<Bytes32, std::uint64_t, KeyHash> entries_;
};

// The full check the agent applies to the operator's context (role operator,
// the operator key it holds for the session).
[[nodiscard]]
std::expected<ContextRecord, ContextError> verify_operator_context(const CoseSign1& signed_context, Role role,
                                                                   std::span<const std::uint8_t, 32> verifying_key,
                                                                   std::uint64_t now, const ContextPolicy& policy,
                                                                   const ExpectedContext& expected,
                                                                   ContextNonceStore& store);

}  // namespace kz::identity
