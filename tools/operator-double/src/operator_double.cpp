#include "kz/tools/operator_double.hpp"

#include <sodium.h>

#include "kz/pake/result.hpp"

namespace kz::tools {

namespace proto = kz::proto;
namespace identity = kz::identity;

namespace {

Bytes16 random16() {
  Bytes16 b{};
  randombytes_buf(b.data(), b.size());
  return b;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes32> announced_fingerprint(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    auto line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto alg = line.substr(0, space);
    if (alg.size() != 7 || (alg != "sha-256" && alg != "SHA-256")) continue;
    auto hex = line.substr(space + 1);
    // "AB:CD:...": 32 pairs, 31 colons.
    if (hex.size() != 32 * 3 - 1) return std::nullopt;
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      int hi = hex_digit(hex[i * 3]);
      int lo = hex_digit(hex[i * 3 + 1]);
      if (hi < 0 || lo < 0 || (i + 1 < out.size() && hex[i * 3 + 2] != ':')) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
  }
  return std::nullopt;
}

identity::AuthzKeyList ControlPlaneKeys::key_list(std::uint64_t now) const {
  identity::AuthzKeyList list;
  list.issued_at = now;
  list.not_after = now + 86'400;
  list.entries.push_back(identity::new_key_entry(signer.public_key(), identity::KeyState::Active, now + 86'400));
  return list;
}

identity::Bytes ControlPlaneKeys::signed_key_list(std::uint64_t now) const {
  return identity::encode_key_list_payload(key_list(now), root);
}

OperatorDouble::OperatorDouble(const ControlPlaneKeys& keys, OperatorSettings settings, Bytes16 session_id)
    : keys_(keys), settings_(std::move(settings)), session_id_(session_id) {}

proto::Message OperatorDouble::session_request() const {
  return proto::SessionRequest{session_id_, proto::Scope::Nimbrel, *proto::PublicId::make(settings_.public_id)};
}

proto::Message OperatorDouble::session_end(proto::SessionEndReason reason) const {
  return proto::SessionEnd{session_id_, reason};
}

proto::Message OperatorDouble::ice_candidate(const std::string& candidate, const std::string& mid,
                                             std::uint64_t mline_index) const {
  proto::IceCandidate m;
  m.session_id = session_id_;
  // A text outside the contract's bounds goes as the empty candidate, which the agent drops.
  if (auto text = proto::Candidate::make(candidate)) m.candidate = std::move(*text);
  if (auto text = proto::SdpMid::make(mid)) m.sdp_mid = std::move(*text);
  m.sdp_mline_index = mline_index;
  return m;
}

std::vector<proto::Message> OperatorDouble::on_agent_message(const proto::Message& message, std::uint64_t now) {
  if (const auto* m = std::get_if<proto::AuthorizationChallenge>(&message)) return on_challenge(*m, now);
  if (const auto* m = std::get_if<proto::Pake>(&message)) return on_pake(*m);
  if (const auto* m = std::get_if<proto::PakeResult>(&message)) {
    on_pake_result(*m);
    return {};
  }
  if (std::holds_alternative<proto::PakeFailed>(message)) progress_.pake_failed = true;
  if (const auto* m = std::get_if<proto::Consent>(&message)) return on_consent(*m);
  if (const auto* m = std::get_if<proto::SdpAnswer>(&message)) answer_sdp_ = m->sdp.text();
  if (const auto* m = std::get_if<proto::SessionContext>(&message)) return on_context(*m, now);
  if (const auto* m = std::get_if<proto::SessionEnd>(&message)) progress_.ended = m->reason;
  return {};
}

std::vector<proto::Message> OperatorDouble::on_challenge(const proto::AuthorizationChallenge& m, std::uint64_t now) {
  if (m.session_id != session_id_) return {};
  if (!pake_result_ref_) {
    // First the authorization that admits the code exchange, then its first message.
    identity::PakeAuthz authz;
    authz.public_id = settings_.public_id;
    authz.authz_id = random16();
    authz.session_id = session_id_;
    authz.iat = now;
    authz.exp = now + 90;
    authz.nonce_agent = m.nonce_agent;
    authz.operator_id = settings_.operator_id;
    authz.operator_pk = operator_key_.public_key();
    authz.responsible_tenant_id = settings_.tenant_id;
    authz.agent_pk = settings_.agent_pk;
    auto token = identity::sign_pake_authz(authz, keys_.signer, settings_.audience);
    if (!token) {
      progress_.refusal = "wz-pake-authz: " + token.error().display();
      return {};
    }
    kz::pake::PakeBinding binding{settings_.public_id, settings_.audience, session_id_, m.nonce_agent,
                                  operator_key_.public_key(), settings_.agent_pk};
    auto start = kz::pake::start_operator_pake(binding, settings_.typed_code, random16());
    if (!start) {
      progress_.refusal = std::string("pake: ") + std::string(kz::pake::display(start.error()));
      return {};
    }
    pake_.emplace(std::move(start->state));
    nonce_agent_for_pake_ = m.nonce_agent;
    return {proto::Authorization{session_id_, std::move(*token)}, std::move(start->first)};
  }

  identity::SessionAuthz authz;
  authz.authz_id = random16();
  authz.session_id = session_id_;
  authz.scope = identity::Scope::Nimbrel;
  authz.access_type = identity::AccessType::Nimbrel;
  authz.iat = now;
  authz.exp = now + 120;
  authz.nonce_agent = m.nonce_agent;
  authz.operator_info = {settings_.operator_id, operator_key_.public_key(), settings_.display};
  authz.tenant_id = settings_.tenant_id;
  authz.device = identity::NimbrelDevice{settings_.public_id, settings_.agent_pk};
  authz.permissions_max = settings_.permissions;
  authz.offered_methods = {"pake"};
  authz.min_auth_method = "pake";
  authz.proto_ver_min = 1;
  authz.reservation = {random16(), now + 3600};
  authz.pake_result_ref = pake_result_ref_;
  authz.prev_authz_id = last_authz_id_;
  authz.renew_by = now + settings_.renew_span;
  auto token = identity::sign_session_authz(authz, keys_.signer, settings_.audience);
  if (!token) {
    progress_.refusal = "session-authz: " + token.error().display();
    return {};
  }
  last_authz_id_ = authz.authz_id;
  return {proto::Authorization{session_id_, std::move(*token)}};
}

std::vector<proto::Message> OperatorDouble::on_pake(const proto::Pake& m) {
  if (!pake_ || m.role != proto::Role::Agent) return {};
  auto finish = kz::pake::finish_operator_pake(std::move(*pake_), m);
  pake_.reset();
  if (!finish) {
    // A wrong code: the agent's tag does not check. The operator still
    // answers, with a tag that cannot check either, so the agent counts the
    // failed attempt at once instead of waiting for its deadline.
    progress_.refusal = "pake: resposta do agente não confere";
    std::vector<std::uint8_t> tag(kz::pake::kCpaceTagSize, 0);
    auto bogus = kz::pake::build_pake_message(session_id_, proto::Role::Operator, 2, std::nullopt, tag);
    if (!bogus) return {};
    return {std::move(*bogus)};
  }
  pake_confirm_ = finish->pake_confirm;
  return {std::move(finish->confirmation)};
}

void OperatorDouble::on_pake_result(const proto::PakeResult& m) {
  auto claims = kz::pake::verify_pake_result(m.cose_sign1, settings_.agent_pk, settings_.audience);
  if (!claims) {
    progress_.refusal = "pake_result: " + claims.error().display();
    return;
  }
  if (claims->session_id != session_id_ || claims->public_id != settings_.public_id ||
      claims->nonce_agent != nonce_agent_for_pake_ || !pake_confirm_ || claims->pake_confirm != *pake_confirm_) {
    progress_.refusal = "pake_result: valores divergem da troca";
    return;
  }
  pake_result_ref_ = identity::sha256(m.cose_sign1);
  progress_.pake_ok = true;
}

std::vector<proto::Message> OperatorDouble::on_consent(const proto::Consent& m) {
  if (m.decision == proto::ConsentDecision::Rejected) {
    progress_.consent_rejected = true;
    return {};
  }
  progress_.consent_accepted = true;
  progress_.accepted_permissions.clear();
  for (const auto& p : m.accepted_permissions) progress_.accepted_permissions.push_back(p.text());
  offer_nonce_ = random16();
  return {proto::SdpOffer{session_id_, *proto::Sdp::make(settings_.offer_sdp), offer_nonce_}};
}

std::vector<proto::Message> OperatorDouble::on_context(const proto::SessionContext& m, std::uint64_t now) {
  if (m.role != proto::Role::Agent || !answer_sdp_ || !pake_confirm_) return {};
  auto parsed = identity::parse_signed_context(m.cose_sign1);
  if (!parsed) {
    progress_.refusal = "contexto do agente malformado";
    return {};
  }
  auto verified = identity::verify_session_context(*parsed, identity::Role::Agent, settings_.agent_pk, now);
  if (!verified) {
    progress_.refusal = "contexto do agente: " + verified.error().display();
    return {};
  }
  const auto& c = verified->claims;
  const auto* nimbrel = std::get_if<identity::NimbrelContext>(&c.scope_part);
  bool agrees = c.session_id == session_id_ && c.nonce_operator == offer_nonce_ &&
                c.operator_pk == operator_key_.public_key() && nimbrel && nimbrel->pake_confirm == *pake_confirm_ &&
                c.transcript == identity::transcript_from_context(c, settings_.offer_sdp, *answer_sdp_);
  if (!agrees) {
    progress_.refusal = "contexto do agente diverge da negociação";
    return {};
  }
  // Each side's fingerprint as its SDP announced it, where the SDP has one.
  auto offered = announced_fingerprint(settings_.offer_sdp);
  auto answered = announced_fingerprint(*answer_sdp_);
  if ((offered && c.controller_fingerprint != identity::dtls_fingerprint(*offered)) ||
      (answered && c.controlled_fingerprint != identity::dtls_fingerprint(*answered))) {
    progress_.refusal = "contexto do agente: fingerprint DTLS diverge do SDP";
    return {};
  }
  // The operator signs the very same statement, unless told to name another
  // fingerprint as its own.
  identity::ContextClaims mine = c;
  if (settings_.signed_fingerprint) {
    mine.controller_fingerprint = identity::dtls_fingerprint(*settings_.signed_fingerprint);
    mine.transcript = identity::transcript_from_context(mine, settings_.offer_sdp, *answer_sdp_);
  }
  auto countersigned = identity::sign_session_context(mine, identity::Role::Operator, operator_key_);
  if (!countersigned) {
    progress_.refusal = "contexto do operador: " + countersigned.error().display();
    return {};
  }
  progress_.context_verified = true;
  return {proto::SessionContext{session_id_, proto::Role::Operator, identity::signed_context_bytes(*countersigned)}};
}

}  // namespace kz::tools
