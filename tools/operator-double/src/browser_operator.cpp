#include "kz/tools/browser_operator.hpp"

#include <charconv>

namespace kz::tools {

namespace {

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<PageCondition> parse_condition(std::string_view text) {
  using Kind = PageCondition::Kind;
  if (text == "open") return PageCondition{Kind::ChannelsOpen, 0};
  if (text == "connected") return PageCondition{Kind::Connected, 0};
  if (text == "keyframe-answered") return PageCondition{Kind::KeyFrameAnswered, 0};
  if (auto n = number_after(text, "frames:")) return PageCondition{Kind::Frames, *n};
  if (auto n = number_after(text, "keyframes:")) return PageCondition{Kind::KeyFrames, *n};
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PageCondition>> parse_page_conditions(std::string_view text) {
  std::vector<PageCondition> out;
  while (true) {
    auto comma = text.find(',');
    auto c = parse_condition(text.substr(0, comma));
    if (!c) return std::nullopt;
    out.push_back(*c);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool conditions_hold(const std::vector<PageCondition>& conditions, const kz::browser::BrowserStats& stats) {
  using Kind = PageCondition::Kind;
  for (const auto& c : conditions) {
    bool ok = false;
    switch (c.kind) {
      case Kind::ChannelsOpen:
        ok = stats.get("channel.kz-ctl.state") == "open" && stats.get("channel.kz-bulk.state") == "open";
        break;
      case Kind::Connected: ok = stats.get("dtlsState") == "connected"; break;
      case Kind::Frames: ok = stats.number("framesDecoded") >= c.n; break;
      case Kind::KeyFrames: ok = stats.number("keyFramesDecoded") >= c.n; break;
      case Kind::KeyFrameAnswered: ok = !stats.get("firstKeyFrameAfterRequest").empty(); break;
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<PageAction> parse_page_action(std::string_view text) {
  // The condition ends at the first colon that is not part of "frames:N".
  for (std::size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':', at + 1)) {
    auto when = parse_page_conditions(text.substr(0, at));
    auto command = text.substr(at + 1);
    if (when && !command.empty()) return PageAction{std::move(*when), std::string(command)};
  }
  return std::nullopt;
}

BrowserOperator::BrowserOperator(kz::browser::BrowserPeer& page, std::vector<PageAction> actions,
                                 std::function<void(const std::string&)> say)
    : page_(page), actions_(std::move(actions)), say_(std::move(say)) {}

void BrowserOperator::on_answer(const std::string& sdp) { page_.post_answer(sdp); }

void BrowserOperator::on_agent_candidate(const kz::proto::IceCandidate& candidate) {
  // The page adds every candidate to the bundle's first section.
  std::string mid = candidate.sdp_mid ? candidate.sdp_mid->text() : "0";
  page_.add_remote_candidate(std::move(mid), candidate.candidate.text());
}

std::vector<PeerCandidate> BrowserOperator::take_candidates() {
  auto all = page_.candidates();
  std::vector<PeerCandidate> out;
  for (; candidates_taken_ < all.size(); ++candidates_taken_) {
    const auto& c = all[candidates_taken_];
    out.push_back({c.candidate, c.mid, static_cast<std::uint64_t>(c.mline_index)});
  }
  return out;
}

void BrowserOperator::step(const OperatorProgress&) {
  tell_logs();
  auto stats = page_.last_stats();
  // In order: each command waits for the one before it.
  while (stats && next_action_ < actions_.size() && conditions_hold(actions_[next_action_].when, *stats)) {
    const auto& a = actions_[next_action_++];
    if (say_) say_("página <- " + a.command);
    page_.command(a.command);
  }
}

bool BrowserOperator::holds(const std::vector<PageCondition>& conditions) const {
  auto stats = page_.last_stats();
  return stats && conditions_hold(conditions, *stats);
}

void BrowserOperator::tell_logs() {
  auto logs = page_.logs();
  for (; logs_told_ < logs.size(); ++logs_told_) {
    if (say_) say_("página: " + logs[logs_told_]);
  }
}

void BrowserOperator::tell_final_report() {
  tell_logs();
  auto stats = page_.last_stats();
  if (!stats || !say_) return;
  for (const auto& [key, value] : stats->values) say_("página: estado " + key + "=" + value);
}

}  // namespace kz::tools
