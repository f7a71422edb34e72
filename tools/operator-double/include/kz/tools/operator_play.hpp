// The operator double's course of play over a signalling link: wait for the
// agent, send a session request, answer every message of the agent until the
// session ends, and start again after a refused code while attempts remain.
// The program plays it over the service double's test control channel, the
// in-process tests straight over the signalling double.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/identity/cose.hpp"
#include "kz/proto/message.hpp"
#include "kz/tools/operator_double.hpp"

namespace kz::tools {

// The agent's signalling as the operator reaches it through the service.
class SignalingLink {
 public:
  virtual ~SignalingLink() = default;
  // Every text the agent sent on its newest connection, in order; none when
  // the link cannot be read.
  virtual std::optional<std::vector<std::string>> received() = 0;
  // One text to the agent's newest connection; false when it was not taken.
  virtual bool send(const std::string& text) = 0;
};

// The operator's WebRTC side, when it has one (the program's is a page in
// headless Chromium): its offer is the settings' `offer_sdp`; the agent's
// answer and candidates go in, its own candidates come out once the offer is
// sent.
struct PeerCandidate {
  std::string candidate;  // "candidate:..."
  std::string mid;
  std::uint64_t mline_index = 0;
};

class OperatorPeer {
 public:
  virtual ~OperatorPeer() = default;
  virtual void on_answer(const std::string& sdp) = 0;
  virtual void on_agent_candidate(const kz::proto::IceCandidate& candidate) = 0;
  // The candidates gathered since the last call.
  virtual std::vector<PeerCandidate> take_candidates() = 0;
  // Called after every step of the play while the session runs.
  virtual void step(const OperatorProgress&) {}
};

struct PlayScript {
  unsigned attempts = 1;  // session requests while the agent refuses the code
  // Asked after every step: true makes the operator end the session itself
  // with `end_reason`.
  std::function<bool(const OperatorProgress&)> end_when;
  kz::proto::SessionEndReason end_reason = kz::proto::SessionEndReason::EndedByOperator;
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds poll{50};
  // One line per step ("operador: pake", "fim: revoked"...); none: quiet.
  std::function<void(const std::string&)> say;
  // Unix seconds for the tokens; none: the system clock.
  std::function<std::uint64_t()> now;
  // None: the offer is the settings' text and no candidate is exchanged.
  OperatorPeer* peer = nullptr;
};

// 0 once a session has ended (the agent's session_end or the operator's) or
// the attempts are used up; 1 on a broken link, an unreadable message or when
// the time-out passes first.
int play_engagement(SignalingLink& link, const ControlPlaneKeys& keys, const OperatorSettings& settings,
                    const PlayScript& script);

// The agent's key from the body of its support-ID request ({"agent_pk":"..."}).
std::optional<kz::identity::PublicKey> agent_key_from_request(std::string_view body);

}  // namespace kz::tools
