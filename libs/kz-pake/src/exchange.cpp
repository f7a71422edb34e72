#include "kz/pake/exchange.hpp"

#include "kz/proto/base64url.hpp"
#include "kz/base/sodium.hpp"

namespace kz::pake {

using kz::proto::Pake;
using kz::proto::Role;

static_assert(kz::proto::base64url_encoded_len(kAgentReplySize) <= kPakePayloadMaxChars,
              "payload CPace dentro do limite");

std::expected<AgentRun, PakeError> new_agent_pake(PakeBinding binding, RandomSource& rng) {
  kz::base::ensure_sodium();
  if (auto ok = check_binding_form(binding); !ok) return std::unexpected(ok.error());
  return AgentRun(std::move(binding), rng);
}

void AgentRun::drop_secrets() noexcept {
  isk_.wipe();
  kz::base::wipe(agent_msg_.data(), agent_msg_.size());
  kz::base::wipe(operator_msg_.data(), operator_msg_.size());
}

std::expected<AgentStep, PakeError> AgentRun::on_first(AgentCode& code, const Pake& msg) {
  if (!msg.nonce_operator || msg.session_id != binding_.session_id || msg.role != Role::Operator || msg.seq != 0)
    return std::unexpected(PakeError::Failed);

  const Sid sid = derive_pake_sid(binding_.session_id, *msg.nonce_operator, binding_.nonce_agent);
  if (!code.mark_pake_sid_used(sid)) return std::unexpected(PakeError::Failed);

  auto theirs = parse_cpace_message(msg.payload);
  if (!theirs || theirs->party != kPartyOperator || !kz::base::constant_time_equal(theirs->sid, sid))
    return std::unexpected(PakeError::Failed);

  // From here on every failure is a counted attempt.
  if (auto begun = code.register_code_attempt(); !begun) return std::unexpected(begun.error());

  auto y = draw_scalar(*rng_);
  if (!y) {
    code.release_code_attempt();
    return std::unexpected(y.error());
  }
  const Bytes64 ci = cpace_channel_identifier(binding_);
  Point g = calculate_generator(code.password(), ci, sid);
  auto own_share = public_share(*y, g);
  // The generator depends on the code: it goes as soon as it served.
  kz::base::wipe(g.data(), g.size());
  std::expected<SharedPoint, CpaceError> k = std::unexpected(CpaceError::InvalidSharedKey);
  if (own_share) k = shared_point(*y, theirs->share);
  if (!k) {
    code.release_code_attempt();
    return std::unexpected(PakeError::Failed);
  }

  std::copy(msg.payload.begin(), msg.payload.end(), operator_msg_.begin());
  agent_msg_ = build_cpace_message(kPartyAgent, sid, *own_share);
  isk_ = compute_isk(sid, *k, operator_msg_, agent_msg_);
  const Tag tag = cpace_tag(cpace_mac_key(isk_), agent_msg_);

  Pake reply;
  reply.session_id = binding_.session_id;
  reply.role = Role::Agent;
  reply.seq = 1;
  reply.payload.reserve(kAgentReplySize);
  reply.payload.insert(reply.payload.end(), agent_msg_.begin(), agent_msg_.end());
  reply.payload.insert(reply.payload.end(), tag.begin(), tag.end());

  sid_ = sid;
  nonce_operator_ = *msg.nonce_operator;
  state_ = State::AwaitingConfirmation;
  return AgentStep{std::move(reply)};
}

std::expected<AgentStep, PakeError> AgentRun::on_confirmation(AgentCode& code, const Pake& msg) {
  auto fail = [&] {
    drop_secrets();
    code.release_code_attempt();
    return std::unexpected(PakeError::Failed);
  };
  if (msg.session_id != binding_.session_id || msg.role != Role::Operator || msg.seq != 2 || msg.nonce_operator ||
      msg.payload.size() != kCpaceTagSize)
    return fail();
  const Tag expected = cpace_tag(cpace_mac_key(isk_), operator_msg_);
  if (!check_tag(expected, msg.payload)) return fail();

  PakeOutcome out;
  out.public_id = binding_.public_id;
  out.origin = binding_.origin;
  out.session_id = binding_.session_id;
  out.nonce_agent = binding_.nonce_agent;
  out.nonce_operator = nonce_operator_;
  out.agent_pk = binding_.agent_pk;
  out.sid = sid_;
  out.pake_confirm = derive_confirm_key(sid_, isk_);
  code.consume_code();
  drop_secrets();
  return AgentStep{std::move(out)};
}

std::expected<AgentStep, PakeError> agent_pake_step(AgentRun& run, AgentCode& code, const Pake& msg) {
  const AgentRun::State was = run.state_;
  // Only a successful reply moves the run on.
  run.state_ = AgentRun::State::Finished;
  switch (was) {
    case AgentRun::State::AwaitingFirst: return run.on_first(code, msg);
    case AgentRun::State::AwaitingConfirmation: return run.on_confirmation(code, msg);
    case AgentRun::State::Finished: break;
  }
  return std::unexpected(PakeError::Failed);
}

void abort_agent_pake(AgentRun& run, AgentCode& code) {
  if (run.state_ == AgentRun::State::AwaitingConfirmation) {
    run.drop_secrets();
    code.release_code_attempt();
  }
  run.state_ = AgentRun::State::Finished;
}

}  // namespace kz::pake
