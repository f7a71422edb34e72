// The operator's WebRTC side played by the peer page in headless Chromium:
// the page's offer, the agent's answer and candidates handed to the page, the
// page's candidates handed back, and a short script of page commands, each
// carried out once the page has reached a state:
//   open            both "kz-ctl" and "kz-bulk" open on the page
//   connected       the page's DTLS transport connected
//   frames:N        at least N video frames decoded
//   keyframes:N     at least N key frames decoded
//   keyframe-answered  a key frame arrived after the page's last key-frame request
// Conditions can be joined with commas ("open,frames:30"): all must hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/browser/browser_peer.hpp"
#include "kz/tools/operator_play.hpp"

namespace kz::tools {

struct PageCondition {
  enum class Kind : std::uint8_t { ChannelsOpen, Connected, Frames, KeyFrames, KeyFrameAnswered };
  Kind kind = Kind::ChannelsOpen;
  std::uint64_t n = 0;
};

// "open,frames:30" -> the conditions; nothing when a part is not one.
std::optional<std::vector<PageCondition>> parse_page_conditions(std::string_view text);
bool conditions_hold(const std::vector<PageCondition>& conditions, const kz::browser::BrowserStats& stats);

struct PageAction {
  std::vector<PageCondition> when;
  std::string command;  // a command line of the page (BrowserPeer::command)
};

// "open:send kz-ctl bytes 65537" -> {when open, "send kz-ctl bytes 65537"}.
std::optional<PageAction> parse_page_action(std::string_view text);

class BrowserOperator final : public OperatorPeer {
 public:
  // `say` gets one line per page event ("página: channel-open=kz-ctl").
  BrowserOperator(kz::browser::BrowserPeer& page, std::vector<PageAction> actions,
                  std::function<void(const std::string&)> say);

  void on_answer(const std::string& sdp) override;
  void on_agent_candidate(const kz::proto::IceCandidate& candidate) override;
  std::vector<PeerCandidate> take_candidates() override;
  void step(const OperatorProgress& progress) override;

  // Whether the page's latest report satisfies every condition.
  bool holds(const std::vector<PageCondition>& conditions) const;
  // Passes on the page's log lines not yet told.
  void tell_logs();
  // The page's latest report, one "página: estado key=value" line each.
  void tell_final_report();

 private:
  kz::browser::BrowserPeer& page_;
  std::vector<PageAction> actions_;
  std::function<void(const std::string&)> say_;
  std::size_t next_action_ = 0;
  std::size_t candidates_taken_ = 0;
  std::size_t logs_told_ = 0;
};

}  // namespace kz::tools
