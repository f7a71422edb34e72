// The operator double's WebRTC side as the page in headless Chromium: its
// script of page states and commands, the fingerprint it reads from the
// page's offer, and the page against our own engine in the agent's place,
// with the engine's candidates trickled only through the operator's path.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kz/rtc/sdp.hpp"
#include "kz/tools/browser_operator.hpp"
#include "kz/tools/operator_double.hpp"
#include "udp_engine.hpp"

namespace kz::tools {
namespace {

using namespace std::chrono_literals;
using Kind = PageCondition::Kind;

TEST(PageScript, ConditionsAndActionsReadAsWritten) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::pair<Kind, std::uint64_t>>> when;
    std::string command;
  };
  const Case cases[] = {
      {"open:send kz-ctl bytes 65537", {{{Kind::ChannelsOpen, 0}}}, "send kz-ctl bytes 65537"},
      {"frames:5:keyframe", {{{Kind::Frames, 5}}}, "keyframe"},
      {"keyframe-answered:close", {{{Kind::KeyFrameAnswered, 0}}}, "close"},
      {"open,keyframes:2:open kz-extra", {{{Kind::ChannelsOpen, 0}, {Kind::KeyFrames, 2}}}, "open kz-extra"},
      // The command keeps its own colons.
      {"connected:send kz-ctl text {\"a\":1}", {{{Kind::Connected, 0}}}, "send kz-ctl text {\"a\":1}"},
      {"open:", std::nullopt, ""},
      {"frames:x:keyframe", std::nullopt, ""},
      {"frames:-1:keyframe", std::nullopt, ""},
      {"later:keyframe", std::nullopt, ""},
      {"keyframe", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto action = parse_page_action(c.text);
    ASSERT_EQ(action.has_value(), c.when.has_value());
    if (!action) continue;
    EXPECT_EQ(action->command, c.command);
    ASSERT_EQ(action->when.size(), c.when->size());
    for (std::size_t i = 0; i < c.when->size(); ++i) {
      EXPECT_EQ(action->when[i].kind, (*c.when)[i].first);
      EXPECT_EQ(action->when[i].n, (*c.when)[i].second);
    }
  }
  EXPECT_FALSE(parse_page_conditions("open,").has_value());
  EXPECT_FALSE(parse_page_conditions("").has_value());
}

TEST(PageScript, EveryConditionMustHoldOnTheLatestReport) {
  auto report = kz::browser::BrowserStats::parse(
      "channel.kz-ctl.state=open\nchannel.kz-bulk.state=connecting\ndtlsState=connected\n"
      "framesDecoded=30\nkeyFramesDecoded=1\n");
  struct Case {
    std::string_view when;
    bool holds;
  };
  for (const auto& c : {Case{"connected", true}, Case{"frames:30", true}, Case{"frames:31", false},
                        Case{"keyframes:1", true}, Case{"keyframes:2", false}, Case{"open", false},
                        Case{"connected,frames:30", true}, Case{"connected,open", false},
                        Case{"keyframe-answered", false}}) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(conditions_hold(*parse_page_conditions(c.when), report), c.holds);
  }
}

TEST(OfferFingerprint, IsTheSha256LineOfTheOffer) {
  const std::string hex =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  Bytes32 value{};
  for (std::size_t i = 0; i < value.size(); i += 4) value[i] = 0xAB, value[i + 1] = 0xCD, value[i + 2] = 0xEF, value[i + 3] = 0x01;
  for (std::size_t i = 4; i < value.size(); i += 8) value[i] = 0x23, value[i + 1] = 0x45, value[i + 2] = 0x67, value[i + 3] = 0x89;
  struct Case {
    std::string sdp;
    std::optional<Bytes32> expected;
  };
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 " + hex + "\r\n", value},
      {"v=0\na=fingerprint:sha-256 " + hex + "\n", value},
      // Another algorithm first: the sha-256 line still counts.
      {"a=fingerprint:sha-1 AB:CD\r\na=fingerprint:sha-256 " + hex + "\r\n", value},
      {"a=fingerprint:sha-256 " + hex.substr(3) + "\r\n", std::nullopt},
      {"a=fingerprint:sha-256 " + hex.substr(0, hex.size() - 1) + "G\r\n", std::nullopt},
      {"v=0\r\ns=-\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp);
    EXPECT_EQ(announced_fingerprint(c.sdp), c.expected);
  }
}

std::string without_candidates(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("a=candidate:")) out += line + "\n";
  }
  return out;
}

TEST(BrowserOperator, ThePageMeetsOurEngineThroughTheOperatorsCandidatePath) {
  if (auto skip = kz::browser::browser_unavailable()) GTEST_SKIP() << *skip;
  kz::browser::BrowserPeer page;
  ASSERT_TRUE(page.start()) << page.failure();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> said;
  // The second command waits for video that this engine never sends.
  BrowserOperator op(page,
                     {*parse_page_action("connected:open kz-extra"), *parse_page_action("frames:1:close")},
                     [&](const std::string& line) { said.push_back(line); });

  auto offer_text = page.wait_offer(deadline);
  ASSERT_TRUE(offer_text) << page.browser_output();
  auto signed_value = announced_fingerprint(*offer_text);
  ASSERT_TRUE(signed_value) << *offer_text;
  auto offer = kz::rtc::parse_sdp(*offer_text);
  ASSERT_TRUE(offer) << offer.error().display();
  kz::rtc::UdpEngine agent;
  auto answer = agent.engine.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().display();
  // The agent's candidates reach the page only as trickled messages, without a media id.
  op.on_answer(without_candidates(kz::rtc::write_sdp(*answer)));
  for (const auto& c : agent.engine.local_candidates()) {
    kz::proto::IceCandidate m;
    m.candidate = *kz::proto::Candidate::make(kz::rtc::render_candidate(c));
    op.on_agent_candidate(m);
  }

  // The page's candidates are not handed to the engine: it learns the page
  // from its checks, so the page can only have found the engine through the
  // trickled candidates.
  std::vector<PeerCandidate> page_candidates;
  bool connected = false;
  OperatorProgress progress;
  while (std::chrono::steady_clock::now() < deadline && !connected) {
    agent.step(20ms);
    for (auto& c : op.take_candidates()) page_candidates.push_back(std::move(c));
    op.step(progress);
    connected = op.holds(*parse_page_conditions("connected")) &&
                agent.engine.dtls_state() == kz::rtc::DtlsState::Connected;
  }
  ASSERT_TRUE(connected) << ::testing::PrintToString(page.logs()) << page.browser_output();
  // The certificate the page presents is the one the operator reads from its offer and signs.
  auto presented = agent.engine.peer_fingerprint();
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->algorithm, "sha-256");
  EXPECT_TRUE(std::ranges::equal(presented->digest, *signed_value));

  ASSERT_TRUE(page.wait_log(deadline, "done=open kz-extra")) << ::testing::PrintToString(page.logs());
  op.step(progress);
  op.tell_final_report();
  auto told = [&](std::string_view line) { return std::ranges::find(said, line) != said.end(); };
  EXPECT_TRUE(told("página <- open kz-extra"));
  EXPECT_TRUE(told("página: done=open kz-extra"));
  EXPECT_FALSE(told("página <- close"));
  EXPECT_TRUE(told("página: estado dtlsState=connected"));
  EXPECT_TRUE(told("página: estado selectedRemoteType=host")) << ::testing::PrintToString(said);
  // What the operator would send the agent: the page's own candidates, each with its media id.
  op.step(progress);
  for (auto& c : op.take_candidates()) page_candidates.push_back(std::move(c));
  ASSERT_FALSE(page_candidates.empty());
  EXPECT_EQ(page_candidates.size(), page.candidates().size());
  for (const auto& c : page_candidates) {
    EXPECT_FALSE(c.mid.empty()) << c.candidate;
    EXPECT_TRUE(kz::rtc::parse_candidate(c.candidate).has_value()) << c.candidate;
  }
}

}  // namespace
}  // namespace kz::tools
