// Whole engagements across processes with a real WebRTC peer: kovra-wz
// --console on the test display, the service double, and the operator double
// whose peer is the page in headless Chromium (plus coturn where a row says).
// The user's Yes is a click on the consent box; the screen changes all the
// time, so the agent's capture has frames to send. Each row checks the exit
// code, the agent's log and what the page saw. The binary runs in a private
// network namespace with only lo (browser_main.cpp).
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "consent_box.hpp"
#include "kz/browser/browser_peer.hpp"

namespace kz::tools::e2e {
namespace {

// What the operator double printed of the page: its events and its last report.
struct PageView {
  std::vector<std::string> events;         // "channel-open=kz-ctl", "done=keyframe"...
  std::map<std::string, std::string> state;  // the last report, key by key

  static PageView of(const std::string& operator_out) {
    PageView v;
    std::istringstream in(operator_out);
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kState = "página: estado ";
      constexpr std::string_view kEvent = "página: ";
      if (line.starts_with(kState)) {
        auto rest = line.substr(kState.size());
        auto eq = rest.find('=');
        if (eq != std::string::npos) v.state[rest.substr(0, eq)] = rest.substr(eq + 1);
      } else if (line.starts_with(kEvent)) {
        v.events.push_back(line.substr(kEvent.size()));
      }
    }
    return v;
  }
  bool saw(std::string_view event) const {
    for (const auto& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  std::uint64_t number(const std::string& key) const {
    auto it = state.find(key);
    if (it == state.end() || it->second.empty() ||
        it->second.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    return std::stoull(it->second);
  }
  std::string get(const std::string& key) const {
    auto it = state.find(key);
    return it == state.end() ? std::string() : it->second;
  }
};

constexpr std::uint16_t kTurnPort = 3478;  // the namespace is the test's own

// Video: frames of the screen decoded; Nothing: not one frame arrived;
// Unchecked: the row ends the session while the first frames may be on their way.
enum class Streams : std::uint8_t { Video, Nothing, Unchecked };

struct Row {
  const char* name;
  bool relay = false;  // coturn runs; the agent has it and the page relays only
  std::vector<std::string> operator_args;
  int exit_code = 0;
  std::string ended;                    // the operator's "fim: ..." line
  std::vector<std::string> agent_logs;  // texts the agent's log holds
  Streams streams = Streams::Video;
  bool channels_open = true;            // both channels opened on the page
  std::vector<std::string> page_events;
  std::function<void(const PageView&)> page_check;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// A small window in a corner of the test display whose colour flips about
// fifty times a second, so that the capture always has a new frame to encode.
// It is small on purpose: a change of the whole screen makes the encoder
// start a new key frame by itself, which would hide the requested ones.
class ChangingPatch {
 public:
  ChangingPatch() : display_(XOpenDisplay(kz::test::shared_display().c_str())) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, 160, 90, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(display_, window_);
    XFlush(display_);
    painter_ = std::jthread([this](std::stop_token stop) {
      GC gc = XCreateGC(display_, window_, 0, nullptr);
      const unsigned long colours[] = {0x203040, 0x60a0c0};
      std::mutex m;
      std::condition_variable_any tick;
      for (unsigned n = 0; !stop.stop_requested(); ++n) {
        XSetForeground(display_, gc, colours[n % 2]);
        XFillRectangle(display_, window_, gc, 0, 0, 160, 90);
        XFlush(display_);
        std::unique_lock lock(m);
        tick.wait_for(lock, stop, 20ms, [] { return false; });
      }
      XFreeGC(display_, gc);
    });
  }
  ~ChangingPatch() {
    painter_ = {};
    if (display_) XCloseDisplay(display_);
  }
  bool running() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
  std::jthread painter_;
};

bool start_coturn(Child& child, const std::filesystem::path& dir) {
  return child.start("/usr/bin/turnserver",
                     {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                      "--listening-port=" + std::to_string(kTurnPort), "--lt-cred-mech", "--user=kz:kzpass",
                      "--realm=kz", "--no-tls", "--no-dtls", "--no-tcp-relay", "--allow-loopback-peers", "--no-cli",
                      "--min-port=49160", "--max-port=49200", "--log-file=stdout", "--no-stdout-log"},
                     {}, dir / "coturn.out", dir / "coturn.err");
}

std::string screen_size() {
  std::istringstream in(xdotool("getdisplaygeometry"));
  std::string w, h;
  in >> w >> h;
  return w + "x" + h;
}

class BrowserEngagement : public ::testing::TestWithParam<Row> {};

TEST_P(BrowserEngagement, RunsAsTheRowSays) {
  if (auto skip = kz::browser::browser_unavailable()) GTEST_SKIP() << *skip;
  ASSERT_FALSE(kz::test::shared_display().empty()) << "no X display";
  const Row& row = GetParam();
  Engagement e;
  Child coturn;
  const std::string turn = "turn:127.0.0.1:" + std::to_string(kTurnPort);
  std::string network = R"({"host_ips":["127.0.0.1"])";
  if (row.relay) {
    ASSERT_TRUE(start_coturn(coturn, e.dir()));
    network += R"(,"ice_servers":[{"urls":[")" + turn + R"("],"username":"kz","credential":"kzpass"}])";
  }
  network += "}";
  ChangingPatch patch;
  ASSERT_TRUE(patch.running()) << "no X display for the changing patch";
  ASSERT_TRUE(e.start_service(network)) << e.transcript();
  ASSERT_TRUE(e.start_agent(kz::test::shared_display())) << e.transcript();
  OperatorScript script;
  script.extra = {"--browser"};
  if (row.relay) {
    for (std::string a : {"--page-turn", turn.c_str(), "--page-turn-user", "kz", "--page-turn-credential", "kzpass"}) {
      script.extra.push_back(a);
    }
  }
  script.extra.insert(script.extra.end(), row.operator_args.begin(), row.operator_args.end());
  ASSERT_TRUE(e.start_operator(script)) << e.transcript();

  auto box = consent_box();
  ASSERT_TRUE(box.has_value()) << e.transcript();
  click(*box, true);

  EXPECT_EQ(e.op.wait_exit(90s), 0) << e.transcript();
  auto rc = e.agent.wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << e.transcript();
  EXPECT_EQ(*rc, row.exit_code) << e.transcript();
  EXPECT_NE(e.op.out().find("fim: " + row.ended), std::string::npos) << e.transcript();
  EXPECT_TRUE(e.agent.out().ends_with(row.exit_code == 0 ? "Atendimento encerrado.\n" : "A sessão foi encerrada.\n"))
      << e.transcript();
  const std::string log = e.agent_log();
  EXPECT_NE(log.find("motivo=" + row.ended), std::string::npos) << e.transcript();
  for (const auto& line : row.agent_logs) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << e.transcript();

  const auto page = PageView::of(e.op.out());
  ASSERT_FALSE(page.state.empty()) << e.transcript();
  if (row.streams == Streams::Video) {
    EXPECT_GE(page.number("framesDecoded"), 1u) << e.transcript();
    EXPECT_EQ(page.get("frameSize"), screen_size()) << e.transcript();
    EXPECT_EQ(page.get("dtlsState"), "connected") << e.transcript();
  } else if (row.streams == Streams::Nothing) {
    EXPECT_EQ(page.number("framesDecoded"), 0u) << e.transcript();
    EXPECT_EQ(page.number("encodedFrames"), 0u) << e.transcript();
  }
  if (row.channels_open) {
    EXPECT_TRUE(page.saw("channel-open=kz-ctl")) << e.transcript();
    EXPECT_TRUE(page.saw("channel-open=kz-bulk")) << e.transcript();
  }
  for (const auto& event : row.page_events) EXPECT_TRUE(page.saw(event)) << event << "\n" << e.transcript();
  if (row.page_check) row.page_check(page);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BrowserEngagement,
    ::testing::Values(
        Row{.name = "HostCandidatesStreamUntilTheOperatorEnds",
            .operator_args = {"--end-after", "open,frames:30"},
            .exit_code = 0,
            .ended = "ended_by_operator",
            .page_check =
                [](const PageView& p) {
                  EXPECT_GE(p.number("framesDecoded"), 30u);
                  EXPECT_EQ(p.get("selectedLocalType"), "host");
                  EXPECT_EQ(p.get("selectedRemoteType"), "host");
                }},
        Row{.name = "RelayOnlyThroughCoturn",
            .relay = true,
            .operator_args = {"--end-after", "open,frames:30"},
            .exit_code = 0,
            .ended = "ended_by_operator",
            .page_check =
                [](const PageView& p) {
                  EXPECT_EQ(p.get("selectedLocalType"), "relay");
                  // The page's relayed address is coturn's, on its relay ports.
                  const auto pair = p.get("selectedPair");
                  const auto port = std::stoi(pair.substr(pair.find(':') + 1));
                  EXPECT_TRUE(port >= 49160 && port <= 49200) << pair;
                }},
        Row{.name = "ForeignFingerprintInTheSignedContextStreamsNothing",
            .operator_args = {"--foreign-fingerprint"},
            .exit_code = 14,
            .ended = "negotiation_failed",
            .agent_logs = {"sessão encerrada: FingerprintMismatch"},
            .streams = Streams::Nothing,
            .channels_open = false},
        Row{.name = "MessageAboveTheControlLimitEndsTheSession",
            .operator_args = {"--page-do", "open:send kz-ctl bytes 65537"},
            .exit_code = 14,
            .ended = "negotiation_failed",
            .agent_logs = {R"(sessão encerrada: ProtocolViolation("mensagem de 65537 bytes acima do limite de 65536 em kz-ctl"))"},
            .streams = Streams::Unchecked,
            .page_events = {"done=send kz-ctl bytes 65537"}},
        Row{.name = "ChannelWithAForeignLabelEndsTheSession",
            .operator_args = {"--page-do", "open:open kz-extra"},
            .exit_code = 14,
            .ended = "negotiation_failed",
            .agent_logs = {R"(sessão encerrada: ProtocolViolation("DataChannel não permitido: kz-extra"))"},
            .streams = Streams::Unchecked,
            .page_events = {"done=open kz-extra"}},
        Row{.name = "KeyFrameRequestOfThePageIsAnswered",
            .operator_args = {"--page-do", "frames:30:keyframe", "--end-after", "keyframe-answered"},
            .exit_code = 0,
            .ended = "ended_by_operator",
            .page_events = {"done=keyframe"},
            .page_check =
                [](const PageView& p) {
                  // The encoder's own key frames come every 300 frames: the
                  // request is answered within a few frames.
                  const auto asked = p.number("framesAtRequest");
                  const auto answered = p.number("firstKeyFrameAfterRequest");
                  EXPECT_GE(asked, 30u);
                  EXPECT_GT(answered, asked);
                  EXPECT_LE(answered, asked + 10) << asked;
                  EXPECT_GT(p.number("encodedKeyFrames"), p.number("keyFramesAtRequest"));
                }}),
    [](const ::testing::TestParamInfo<Row>& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kz::tools::e2e
