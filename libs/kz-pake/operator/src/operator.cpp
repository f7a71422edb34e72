#include "kz/pake/operator.hpp"

#include "kz/base/sodium.hpp"
#include "kz/pake/exchange.hpp"
#include "kz/proto/base64url.hpp"

namespace kz::pake {

using kz::proto::Pake;
using kz::proto::Role;

struct OperatorAccess {
  static OperatorAwaitAgent make() { return OperatorAwaitAgent(); }
  static OperatorAwaitAgent& self(OperatorAwaitAgent& s) { return s; }
  static PakeBinding& binding(OperatorAwaitAgent& s) { return s.binding_; }
  static Sid& sid(OperatorAwaitAgent& s) { return s.sid_; }
  static Bytes16& nonce(OperatorAwaitAgent& s) { return s.nonce_operator_; }
  static Scalar& y(OperatorAwaitAgent& s) { return s.y_; }
  static CpaceMessageBytes& msg(OperatorAwaitAgent& s) { return s.operator_msg_; }
};

std::expected<Pake, std::string> build_pake_message(const Bytes16& session_id, Role role, std::uint64_t seq,
                                                    std::optional<Bytes16> nonce_operator,
                                                    std::span<const std::uint8_t> payload) {
  if (seq > 7) return std::unexpected(std::string("seq fora de 0..=7"));
  if (kz::proto::base64url_encoded_len(payload.size()) > kPakePayloadMaxChars)
    return std::unexpected(std::string("tamanho base64url fora dos limites"));
  Pake m;
  m.session_id = session_id;
  m.role = role;
  m.seq = static_cast<std::uint8_t>(seq);
  m.nonce_operator = nonce_operator;
  m.payload.assign(payload.begin(), payload.end());
  return m;
}

std::expected<OperatorStart, PakeError> start_operator_pake(const PakeBinding& binding, std::string_view typed_code,
                                                            const Bytes16& nonce_operator, RandomSource& rng) {
  if (auto ok = check_binding_form(binding); !ok) return std::unexpected(ok.error());
  auto code = parse_access_code(typed_code);
  if (!code) return std::unexpected(code.error());
  const auto* prs = reinterpret_cast<const std::uint8_t*>(code->data());

  OperatorAwaitAgent state = OperatorAccess::make();
  OperatorAccess::binding(state) = binding;
  OperatorAccess::nonce(state) = nonce_operator;
  const Sid sid = derive_pake_sid(binding.session_id, nonce_operator, binding.nonce_agent);
  OperatorAccess::sid(state) = sid;

  auto y = draw_scalar(rng);
  if (!y) return std::unexpected(y.error());
  Point g = calculate_generator({prs, code->size()}, cpace_channel_identifier(binding), sid);
  auto share = public_share(*y, g);
  kz::base::wipe(g.data(), g.size());
  if (!share) return std::unexpected(PakeError::Failed);
  OperatorAccess::y(state) = std::move(*y);
  OperatorAccess::msg(state) = build_cpace_message(kPartyOperator, sid, *share);

  auto first = build_pake_message(binding.session_id, Role::Operator, 0, nonce_operator, OperatorAccess::msg(state));
  if (!first) return std::unexpected(PakeError::Failed);
  return OperatorStart{std::move(state), std::move(*first)};
}

std::expected<OperatorFinish, PakeError> finish_operator_pake(OperatorAwaitAgent&& moved, const Pake& reply) {
  OperatorAwaitAgent state = std::move(moved);
  const PakeBinding& b = OperatorAccess::binding(state);
  const Sid& sid = OperatorAccess::sid(state);
  if (reply.session_id != b.session_id || reply.role != Role::Agent || reply.seq != 1 || reply.nonce_operator ||
      reply.payload.size() != kAgentReplySize)
    return std::unexpected(PakeError::Failed);
  std::span<const std::uint8_t> payload(reply.payload);
  auto agent_msg = payload.first(kCpaceMessageSize);
  auto agent_tag = payload.subspan(kCpaceMessageSize);
  auto theirs = parse_cpace_message(agent_msg);
  if (!theirs || theirs->party != kPartyAgent || !kz::base::constant_time_equal(theirs->sid, sid)) return std::unexpected(PakeError::Failed);

  auto k = shared_point(OperatorAccess::y(state), theirs->share);
  if (!k) return std::unexpected(PakeError::Failed);
  const Isk isk = compute_isk(sid, *k, OperatorAccess::msg(state), agent_msg);
  const MacKey mac_key = cpace_mac_key(isk);
  if (!check_tag(cpace_tag(mac_key, agent_msg), agent_tag)) return std::unexpected(PakeError::Failed);

  const Tag own_tag = cpace_tag(mac_key, OperatorAccess::msg(state));
  auto confirmation = build_pake_message(b.session_id, Role::Operator, 2, std::nullopt, own_tag);
  if (!confirmation) return std::unexpected(PakeError::Failed);
  return OperatorFinish{std::move(*confirmation), sid, derive_confirm_key(sid, isk)};
}

}  // namespace kz::pake
