// The session's input gate end to end with the agent's real input sink on an
// X display: kovra-wz's own run against the service double, the operator
// double playing the technician, a transport double carrying the operator's
// control messages, a frame-source double for the video, and a separate X
// client recording what reaches the desktop.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop_input.hpp"
#include "kz/base/thread_owner.hpp"
#include "kz/core/session.hpp"
#include "kz/platform/x11_input.hpp"
#include "kz/tools/media_double.hpp"
#include "kz/tools/operator_play.hpp"
#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "kz/tools/transport_double.hpp"
#include "run.hpp"
#include "x11_input_recorder.hpp"
#include "x11_test_support.hpp"

namespace kovra_wz {
namespace {

namespace asio = boost::asio;
using kz::test::SeenEvent;
using namespace std::chrono_literals;

class YesPopups final : public ConsolePopups {
 public:
  std::expected<bool, std::string> ask_yes_no(std::string_view) override { return true; }
  std::expected<void, std::string> show_notice_box(std::string_view) override { return {}; }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string, std::function<void()>) override {
    return std::make_unique<Quiet>();
  }

 private:
  struct Quiet final : SessionIndicator {
    void hide() override {}
  };
};

// Video from the double, input into the desktop of $DISPLAY (monitor 0).
class DesktopMedia final : public kz::encode::MediaBackend {
 public:
  std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> start_frame_source() override {
    return frames.start_frame_source();
  }
  std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> open_input_sink() override {
    auto sink = open_desktop_input_sink(0);
    if (sink) ++sinks;
    return sink;
  }
  kz::tools::MediaDouble frames;
  std::atomic<int> sinks{0};
};

// Passes every event on and keeps the permissions of the InputBlocked ones.
class BlockedRecorder final : public kz::core::SessionObserver {
 public:
  explicit BlockedRecorder(std::shared_ptr<kz::core::SessionObserver> inner) : inner_(std::move(inner)) {}
  void on_event(kz::core::SessionEvent event) override {
    if (const auto* b = event.get<kz::core::SessionEvent::InputBlocked>()) {
      std::lock_guard lock(mutex_);
      blocked_.push_back(b->permission);
    }
    if (inner_) inner_->on_event(std::move(event));
  }
  std::vector<std::string> blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

 private:
  std::shared_ptr<kz::core::SessionObserver> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> blocked_;
};

class DoubleLink final : public kz::tools::SignalingLink {
 public:
  explicit DoubleLink(std::shared_ptr<kz::tools::SignalingDouble> signaling) : signaling_(std::move(signaling)) {}
  std::optional<std::vector<std::string>> received() override {
    auto connections = signaling_->connections();
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      if (it->opened) return it->texts;
    }
    return std::vector<std::string>{};
  }
  bool send(const std::string& text) override { return signaling_->send_text(text); }

 private:
  std::shared_ptr<kz::tools::SignalingDouble> signaling_;
};

class InputGateOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    display = kz::test::shared_display();
    ASSERT_FALSE(display.empty()) << "no X display";
    ::setenv("DISPLAY", display.c_str(), 1);
    recorder.emplace(display);
    ASSERT_TRUE(recorder->ready());

    char tmpl[] = "/tmp/kz-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    kz::tools::install_standard_routes(*service);
    connections = kz::tools::install_service_connections(*service);
    config_path = dir / "kovra-wz.json";
    std::ofstream(config_path) << R"({"servers":{"api":")" << service->origin() << R"(","auth":")"
                               << service->origin() << R"("},"trust":{"authz_root_public_key":")"
                               << connections.root_key_text() << R"("}})";

    transport->connect_on_bind = true;
    settings.tls = {false, {service->ca_der()}};
    settings.front_end.print_line = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    };
    settings.front_end.finish_pause = 0ms;
    settings.front_end.popups = std::make_shared<YesPopups>();
    settings.flow.end_pause = 10ms;
    settings.flow.transport = transport;
    settings.flow.media = media;
    // The session's events pass a recorder on their way to the front end.
    settings.flow.run_session = [this](kz::core::SessionStart start, kz::core::SessionSignaling signaling) {
      auto env = std::make_shared<kz::core::SessionEnv>(*start.env);
      observer = std::make_shared<BlockedRecorder>(env->observer);
      env->observer = observer;
      start.env = env;
      return kz::core::session_task(std::move(start), std::move(signaling));
    };
  }

  void TearDown() override {
    if (operator_thread.joinable()) operator_thread.join();
    if (io_thread.joinable()) {
      io.stop();
      io_thread.join();
    }
    // Nothing the run started outlives it.
    EXPECT_TRUE(threads->stop_and_join_for(5s));
    // The recorder holds the run's front end, whose command channel has a
    // timer on `io`: it goes before `io` does.
    observer.reset();
    if (service) service->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs the engagement; once the session streams, the operator sends
  // `texts` on the control channel and then a horizontal wheel notch to the
  // left, the marker the recorder reads up to. The operator ends the session
  // when the test has read its events.
  void play(std::vector<std::string> texts) {
    texts.push_back(R"({"t":"w","dx":-1,"dy":0})");
    LaunchArgs args{config_path.string(), true};
    asio::co_spawn(io, run_agent(args, nullptr, blocking, threads, settings),
                   [this](std::exception_ptr e, int code) { exit_code.set_value(e ? -1 : code); });
    io_thread = std::thread([this] { io.run(); });
    ASSERT_TRUE(kz::test::wait_until([&] { return !shown_code().empty() && agent_key(); }, 10s)) << "no offer";

    kz::tools::OperatorSettings op;
    op.audience = service->origin();
    op.public_id = "123456789";
    op.agent_pk = *agent_key();
    op.typed_code = shown_code();
    kz::tools::PlayScript script;
    script.timeout = 30s;
    script.poll = 10ms;
    script.end_when = [this, texts, sent = false](const kz::tools::OperatorProgress& p) mutable {
      if (!p.context_verified || media->sinks.load() == 0) return false;
      if (!sent) {
        sent = true;
        for (const auto& t : texts) {
          (void)transport->push(kz::transport::TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl,
                                                                     {t.begin(), t.end()}});
        }
      }
      return read_done.load();
    };
    kz::tools::ControlPlaneKeys keys;
    keys.root = connections.keys->root_key().clone();
    keys.signer = connections.keys->control_key().clone();
    operator_thread = std::thread([this, op, script, keys = std::move(keys)] {
      DoubleLink link(connections.signaling);
      operator_result = kz::tools::play_engagement(link, keys, op, script);
    });
  }

  // What reached the desktop before the operator's marker.
  std::vector<SeenEvent> seen_on_desktop() {
    std::vector<SeenEvent> out;
    EXPECT_TRUE(recorder->take_until_marker(out, 30s)) << "the operator's marker never arrived";
    read_done = true;
    return out;
  }

  int finish() {
    auto f = exit_code.get_future();
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      return -1;
    }
    operator_thread.join();
    return f.get();
  }

  std::string shown_code() {
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) {
      auto at = l.find("Código:");
      if (at == std::string::npos) continue;
      std::string digits;
      for (char c : l.substr(at)) {
        if (c >= '0' && c <= '9') digits += c;
      }
      return digits;
    }
    return {};
  }
  std::optional<kz::identity::PublicKey> agent_key() {
    for (const auto& r : service->requests()) {
      if (r.method == "POST" && r.path == "/v1/wz/public-ids") return kz::tools::agent_key_from_request(r.body);
    }
    return std::nullopt;
  }

  std::string display;
  std::optional<kz::test::InputRecorder> recorder;
  std::filesystem::path dir, config_path;
  std::unique_ptr<kz::tools::ServiceDouble> service;
  kz::tools::ServiceConnections connections;
  std::shared_ptr<kz::tools::TransportDouble> transport = std::make_shared<kz::tools::TransportDouble>();
  std::shared_ptr<DesktopMedia> media = std::make_shared<DesktopMedia>();
  std::shared_ptr<BlockedRecorder> observer;  // written by the session's thread before the session runs
  RunSettings settings;
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::shared_ptr<kz::base::ThreadOwner> threads = std::make_shared<kz::base::ThreadOwner>();
  std::thread io_thread, operator_thread;
  std::promise<int> exit_code;
  int operator_result = -1;
  std::atomic<bool> read_done{false};
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

TEST_F(InputGateOnTheDesktop, TheOperatorsKeysReachTheDesktopAndAHeldKeyGoesUpAtTheEnd) {
  play({R"({"t":"k","down":true,"code":"KeyA"})", R"({"t":"k","down":false,"code":"KeyA"})",
        R"({"t":"k","down":true,"code":"ShiftRight"})"});
  EXPECT_EQ(seen_on_desktop(), (std::vector<SeenEvent>{kz::test::key_down(38, XK_a), kz::test::key_up(38, XK_a),
                                                       kz::test::key_down(62, XK_Shift_R)}));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(operator_result, 0);
  ASSERT_NE(observer, nullptr);
  EXPECT_TRUE(observer->blocked().empty());

  // The session's end let go of the Shift key the operator still held.
  auto marker_side = kz::platform::X11Input::open(display);
  ASSERT_TRUE(marker_side.has_value());
  auto marker = kz::platform::Input::mouse({0, 0, static_cast<std::uint32_t>(-120), kz::platform::MOUSEEVENTF_HWHEEL, 0, 0});
  ASSERT_EQ((*marker_side)->send_input(1, &marker, sizeof marker), 1u);
  std::vector<SeenEvent> after;
  ASSERT_TRUE(recorder->take_until_marker(after));
  EXPECT_EQ(after, (std::vector<SeenEvent>{kz::test::key_up(62, XK_Shift_R)}));
  EXPECT_TRUE(recorder->keys_down().empty());
}

TEST_F(InputGateOnTheDesktop, WithTheKeyboardRefusedNothingArrivesAndTheBlockIsReportedOnce) {
  settings.flow.adjust_session = [](kz::core::SessionSettings& s) {
    s.policy.allowed_permissions = std::vector<std::string>{"mouse", "view"};
  };
  play({R"({"t":"k","down":true,"code":"KeyA"})", R"({"t":"k","down":false,"code":"KeyA"})",
        R"({"t":"k","down":true,"code":"Enter"})"});
  EXPECT_EQ(seen_on_desktop(), std::vector<SeenEvent>{});
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(operator_result, 0);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(observer->blocked(), std::vector<std::string>{"keyboard"});
  EXPECT_TRUE(recorder->keys_down().empty());
}

}  // namespace
}  // namespace kovra_wz
