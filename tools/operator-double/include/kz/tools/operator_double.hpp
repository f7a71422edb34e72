// Plays the operator of one session against the agent: mints both
// authorizations with a test control-plane key (listed in a key list signed
// by a test root key), runs the operator's side of the code exchange, checks
// the agent's signed result and context, offers, signs its own context and
// ends the session. Fed the agent's messages, it returns its answers; the
// transport of those messages is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/identity/authz.hpp"
#include "kz/identity/context.hpp"
#include "kz/identity/cose.hpp"
#include "kz/pake/operator.hpp"
#include "kz/proto/message.hpp"

namespace kz::tools {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The test control plane: a root key and the key that signs the tokens.
struct ControlPlaneKeys {
  kz::identity::SigningKey root = kz::identity::SigningKey::generate();
  kz::identity::SigningKey signer = kz::identity::SigningKey::generate();

  // The key list with the signer as its one active key, valid for a day from `now`.
  kz::identity::AuthzKeyList key_list(std::uint64_t now) const;
  kz::identity::Bytes signed_key_list(std::uint64_t now) const;
};

struct OperatorSettings {
  std::string audience;   // the canonical API origin
  std::string public_id;  // the agent's support ID
  kz::identity::PublicKey agent_pk{};
  std::string typed_code;  // what the technician types
  std::vector<std::string> permissions{"keyboard", "mouse", "view"};
  kz::identity::OperatorDisplay display{"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo"};
  Bytes16 operator_id{0x0A};
  Bytes16 tenant_id{0x7E};
  std::string offer_sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=operator\r\nt=0 0\r\n";
  std::uint64_t renew_span = 600;  // seconds from iat to renew_by
  // The DTLS fingerprint the operator signs as its own in the session
  // context; none: the one its offer announces. Another value plays an
  // operator whose statement does not match the peer the agent meets.
  std::optional<Bytes32> signed_fingerprint;
};

// The sha-256 value of the first "a=fingerprint:sha-256" line of an SDP text.
std::optional<Bytes32> announced_fingerprint(std::string_view sdp);

// What the operator has seen and decided so far.
struct OperatorProgress {
  bool pake_ok = false;            // the agent's pake_result verified
  bool pake_failed = false;        // the agent sent pake_failed
  bool consent_accepted = false;
  std::vector<std::string> accepted_permissions;
  bool consent_rejected = false;
  bool context_verified = false;   // the agent's session context verified and countersigned
  std::optional<std::string> refusal;  // why the operator stopped following the agent
  std::optional<kz::proto::SessionEndReason> ended;  // a session_end from the agent
};

class OperatorDouble {
 public:
  OperatorDouble(const ControlPlaneKeys& keys, OperatorSettings settings, Bytes16 session_id);

  const Bytes16& session_id() const noexcept { return session_id_; }
  const OperatorProgress& progress() const noexcept { return progress_; }
  const kz::identity::SigningKey& operator_key() const noexcept { return operator_key_; }

  kz::proto::Message session_request() const;
  kz::proto::Message session_end(kz::proto::SessionEndReason reason) const;
  // One of the operator's candidates for the agent.
  kz::proto::Message ice_candidate(const std::string& candidate, const std::string& mid,
                                   std::uint64_t mline_index) const;
  // The agent's answer, once it came.
  const std::optional<std::string>& answer_sdp() const noexcept { return answer_sdp_; }

  // The operator's answers to one message of the agent (possibly none);
  // `now` is Unix seconds for the tokens and the context check.
  std::vector<kz::proto::Message> on_agent_message(const kz::proto::Message& message, std::uint64_t now);

 private:
  std::vector<kz::proto::Message> on_challenge(const kz::proto::AuthorizationChallenge& m, std::uint64_t now);
  std::vector<kz::proto::Message> on_pake(const kz::proto::Pake& m);
  void on_pake_result(const kz::proto::PakeResult& m);
  std::vector<kz::proto::Message> on_consent(const kz::proto::Consent& m);
  std::vector<kz::proto::Message> on_context(const kz::proto::SessionContext& m, std::uint64_t now);

  const ControlPlaneKeys& keys_;
  OperatorSettings settings_;
  Bytes16 session_id_;
  kz::identity::SigningKey operator_key_ = kz::identity::SigningKey::generate();
  OperatorProgress progress_;

  std::optional<kz::pake::OperatorAwaitAgent> pake_;
  Bytes16 nonce_agent_for_pake_{};
  std::optional<Bytes32> pake_confirm_;
  std::optional<Bytes32> pake_result_ref_;
  std::optional<Bytes16> last_authz_id_;
  Bytes16 offer_nonce_{};
  std::optional<std::string> answer_sdp_;
};

}  // namespace kz::tools
