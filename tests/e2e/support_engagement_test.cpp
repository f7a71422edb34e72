// One engagement end to end in this process: kovra-wz's own run (settings
// file, support ID, offer, signalling, sessions, finish) against the service
// double on 127.0.0.1, the operator double playing the technician through
// the double's signalling, a consent box answered by script, and transport
// and media doubles where the network and the screen would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kz/encode/h264_encoder.hpp"
#include "kz/tools/media_double.hpp"
#include "kz/tools/operator_play.hpp"
#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "kz/tools/transport_double.hpp"
#include "media_backend.hpp"
#include "run.hpp"

namespace kovra_wz {
namespace {

namespace asio = boost::asio;
using kz::proto::SessionEndReason;
using kz::tools::OperatorProgress;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The person at the computer: answers the Yes/No box by script and keeps
// what the pop-ups showed.
class ScriptedPopups final : public ConsolePopups {
 public:
  explicit ScriptedPopups(bool yes) : yes_(yes) {}

  std::expected<bool, std::string> ask_yes_no(std::string_view text) override {
    std::lock_guard lock(mutex_);
    questions_.emplace_back(text);
    return yes_;
  }
  std::expected<void, std::string> show_notice_box(std::string_view text) override {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(text);
    return {};
  }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()>) override {
    std::lock_guard lock(mutex_);
    indicators_.push_back(std::move(label));
    return std::make_unique<Indicator>(hidden_);
  }

  std::vector<std::string> questions() const { return copy(questions_); }
  std::vector<std::string> notices() const { return copy(notices_); }
  std::vector<std::string> indicators() const { return copy(indicators_); }
  int hidden() const { return hidden_->load(); }

 private:
  class Indicator final : public SessionIndicator {
   public:
    explicit Indicator(std::shared_ptr<std::atomic<int>> hidden) : hidden_(std::move(hidden)) {}
    void hide() override { ++*hidden_; }

   private:
    std::shared_ptr<std::atomic<int>> hidden_;
  };
  std::vector<std::string> copy(const std::vector<std::string>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  bool yes_;
  mutable std::mutex mutex_;
  std::vector<std::string> questions_, notices_, indicators_;
  std::shared_ptr<std::atomic<int>> hidden_ = std::make_shared<std::atomic<int>>(0);
};

// The operator's way to the agent: straight through the signalling double.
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

class Engagement : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kz-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0700);
    // The log file and the attempt counter go to this private directory.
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
    settings.flow.end_pause = 10ms;
    settings.flow.transport = transport;
    settings.flow.media = media;
  }

  void TearDown() override {
    if (operator_thread.joinable()) operator_thread.join();
    if (io_thread.joinable()) {
      io.stop();
      io_thread.join();
    }
    // Nothing the run started outlives it.
    EXPECT_TRUE(threads->stop_and_join_for(5s));
    if (service) service->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Starts the run with a consent box that answers `yes`, and the operator
  // once the offer is on the screen.
  void start(bool yes, kz::tools::PlayScript script, bool wrong_code = false) {
    popups = std::make_shared<ScriptedPopups>(yes);
    settings.front_end.popups = popups;
    LaunchArgs args{config_path.string(), true};
    asio::co_spawn(io, run_agent(args, nullptr, blocking, threads, settings), [this](std::exception_ptr e, int code) {
      exit_code.set_value(e ? -1 : code);
    });
    io_thread = std::thread([this] { io.run(); });

    ASSERT_TRUE(wait_until([&] { return !shown_code().empty() && agent_key(); }, 10s)) << "no offer";
    kz::tools::OperatorSettings op;
    op.audience = service->origin();
    op.public_id = "123456789";
    op.agent_pk = *agent_key();
    op.typed_code = shown_code();
    if (wrong_code) op.typed_code[0] = op.typed_code[0] == '9' ? '0' : static_cast<char>(op.typed_code[0] + 1);
    script.timeout = 30s;
    script.poll = 10ms;
    script.say = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex);
      operator_lines.push_back(line);
    };
    operator_thread = std::thread([this, op, script] {
      DoubleLink link(connections.signaling);
      operator_result = kz::tools::play_engagement(link, keys(), op, script);
    });
  }

  // The control-plane keys the double's key list names.
  kz::tools::ControlPlaneKeys& keys() {
    if (!control) {
      control.emplace();
      control->root = connections.keys->root_key().clone();
      control->signer = connections.keys->control_key().clone();
    }
    return *control;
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

  // The code as the offer screen shows it, digits only.
  std::string shown_code() {
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) {
      auto at = l.find("Código:");
      if (at == std::string::npos) continue;
      std::string digits;
      for (char c : l.substr(at)) if (c >= '0' && c <= '9') digits += c;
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
  bool printed(std::string_view text) {
    std::lock_guard lock(lines_mutex);
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  bool operator_said(std::string_view text) {
    std::lock_guard lock(lines_mutex);
    return std::ranges::find(operator_lines, text) != operator_lines.end();
  }
  std::string log_text() { return slurp(dir / "KOVRA" / "wz.log"); }

  // Feeds the operator's input on the control channel once the session runs.
  std::function<bool(const OperatorProgress&)> end_after_input() {
    return [this](const OperatorProgress& p) {
      if (!p.context_verified) return false;
      auto sink = media->last_sink();
      if (!sink) return false;
      if (!input_sent) {
        input_sent = true;
        std::string move = R"({"t":"m","seq":1,"x":0.25,"y":0.75})";
        std::string key = R"({"t":"k","down":true,"code":"KeyA"})";
        using kz::transport::TransportEvent;
        transport->push(TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl, {move.begin(), move.end()}});
        transport->push(TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl, {key.begin(), key.end()}});
      }
      return sink->applied_copy().size() >= 2 && transport->log->video_count() > 0;
    };
  }

  std::filesystem::path dir;
  std::filesystem::path config_path;
  std::unique_ptr<kz::tools::ServiceDouble> service;
  kz::tools::ServiceConnections connections;
  std::optional<kz::tools::ControlPlaneKeys> control;
  std::shared_ptr<kz::tools::TransportDouble> transport = std::make_shared<kz::tools::TransportDouble>();
  std::shared_ptr<kz::tools::MediaDouble> media = std::make_shared<kz::tools::MediaDouble>();
  std::shared_ptr<ScriptedPopups> popups;
  RunSettings settings;
  std::shared_ptr<kz::base::ThreadOwner> threads = std::make_shared<kz::base::ThreadOwner>();
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::thread io_thread, operator_thread;
  std::promise<int> exit_code;
  int operator_result = -1;
  bool input_sent = false;  // the operator's thread only
  std::mutex lines_mutex;
  std::vector<std::string> lines, operator_lines;
};

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

struct EndRow {
  SessionEndReason reason;
  int exit_code;
  const char* message;
  const char* log_line;
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << kz::proto::to_string(row.reason); }

std::string row_name(const ::testing::TestParamInfo<EndRow>& row) {
  return row.param.reason == SessionEndReason::Revoked ? "Revoked" : "EndedByOperator";
}

class RunningSessionEnd : public Engagement, public ::testing::WithParamInterface<EndRow> {};

// The operator ends the running session, or the service revokes it: the
// session streamed and took input first, then the run ends with that
// reason's code and nothing of the session is left running.
TEST_P(RunningSessionEnd, StreamsTakesInputThenEndsWithTheReasonsCode) {
  const auto& row = GetParam();
  kz::tools::PlayScript script;
  script.end_when = end_after_input();
  script.end_reason = row.reason;
  start(true, script);
  const auto code = shown_code();
  EXPECT_EQ(finish(), row.exit_code);
  EXPECT_EQ(operator_result, 0);

  // The code exchange, the consent and both contexts went through.
  EXPECT_TRUE(operator_said("consentimento aceito: keyboard,mouse,view"));
  ASSERT_EQ(popups->questions().size(), 1u);
  EXPECT_NE(popups->questions()[0].find("Operador: Técnico de Teste\nE-mail: tecnico@example.com"), std::string::npos);
  EXPECT_TRUE(printed("Código confirmado pelo técnico."));

  // The offer reached the transport, the operator's fingerprint was bound,
  // "Connected" started the media: video went out, input came in.
  auto commands = transport->log->command_names();
  for (const char* c : {"AcceptOffer", "SdpFingerprint", "BindRemoteFingerprint", "Close"}) {
    EXPECT_EQ(count(commands, c), 1u) << c;
  }
  EXPECT_GT(transport->log->video_count(), 0u);
  auto sink = media->last_sink();
  ASSERT_NE(sink, nullptr);
  auto applied = sink->applied_copy();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_TRUE(applied[0].is<kz::input::InputMsg::Move>());
  EXPECT_TRUE(applied[1].is<kz::input::InputMsg::Key>());
  EXPECT_GE(sink->release_count(), 1);  // held keys let go at the end
  EXPECT_TRUE(wait_until([&] { return !media->source_alive->load(); }, 5s));  // capture stopped

  // The person saw the session and its end.
  auto indicators = popups->indicators();
  ASSERT_EQ(indicators.size(), 1u);
  EXPECT_NE(indicators[0].find("Permissões: keyboard, mouse, view"), std::string::npos);
  EXPECT_EQ(popups->hidden(), 1);
  EXPECT_TRUE(printed(row.message));
  EXPECT_EQ(popups->notices(), std::vector<std::string>{row.message});

  auto log = log_text();
  EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
  ASSERT_EQ(code.size(), 10u);
  EXPECT_EQ(log.find(code), std::string::npos);  // the access code never reaches the log
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RunningSessionEnd,
    ::testing::Values(EndRow{SessionEndReason::EndedByOperator, 0, "Atendimento encerrado.", "fim ended saída=0"},
                      EndRow{SessionEndReason::Revoked, 13, "Acesso revogado.", "fim revoked saída=13"}),
    row_name);

TEST_F(Engagement, WrongCodeThreeTimesLocksTheCodeAndEnds) {
  kz::tools::PlayScript script;
  script.attempts = 3;
  start(true, script, /*wrong_code=*/true);
  EXPECT_EQ(finish(), 11);
  std::vector<std::string> said;
  {
    std::lock_guard lock(lines_mutex);
    said = operator_lines;
  }
  EXPECT_EQ(count(said, "agente: pake_failed"), 3u);
  EXPECT_EQ(count(said, "tentativas esgotadas"), 1u);
  EXPECT_TRUE(printed("Código bloqueado depois de 3 tentativas erradas."));
  // Nobody was asked and nothing was started.
  EXPECT_TRUE(popups->questions().empty());
  EXPECT_EQ(transport->log->command_names(), std::vector<std::string>{});
  EXPECT_EQ(media->started_sources(), 0);
  EXPECT_NE(log_text().find("fim locked saída=11"), std::string::npos);
}

TEST_F(Engagement, RefusedConsentTransmitsNothing) {
  start(false, {});
  EXPECT_EQ(finish(), 10);
  EXPECT_EQ(operator_result, 0);
  EXPECT_TRUE(operator_said("consentimento recusado"));
  EXPECT_TRUE(operator_said("fim: consent_rejected"));
  EXPECT_EQ(popups->questions().size(), 1u);
  EXPECT_TRUE(printed("Acesso não permitido. Nada foi transmitido."));
  EXPECT_EQ(transport->log->command_names(), std::vector<std::string>{});
  EXPECT_EQ(media->started_sources(), 0);
  EXPECT_EQ(media->last_sink(), nullptr);
}

}  // namespace
}  // namespace kovra_wz
extern char** environ;
namespace kovra_wz {
namespace {

// An Xvfb of the test's own, started with -displayfd so that it is ready when
// its number arrives.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // -noreset: capture and the monitor list each open a connection of their own.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp",
                                     "-screen", "0", "1280x720x24"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) pid_ = 0;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 10'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// The same engagement with the app's own media backend on an X display:
// the monitor is captured and encoded, and its units reach the transport.
TEST_F(Engagement, RealMediaBackendStreamsTheScreen) {
  PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  settings.flow.media = make_media_backend(Video{});

  kz::tools::PlayScript script;
  script.end_when = [this](const OperatorProgress& p) { return p.context_verified && transport->log->video_count() > 0; };
  script.end_reason = SessionEndReason::EndedByOperator;
  start(true, script);
  EXPECT_EQ(finish(), 0);
  ASSERT_GT(transport->log->video_count(), 0u);
  std::vector<std::uint8_t> first;
  {
    std::lock_guard lock(transport->log->mutex);
    first = transport->log->video.front();
  }
  const auto types = kz::encode::nal_unit_types(first);
  EXPECT_NE(std::ranges::find(types, std::uint8_t{5}), types.end()) << "the first unit holds an IDR picture";
  EXPECT_EQ(types.front(), 7) << "led by the sequence parameter set";
  ::unsetenv("DISPLAY");
}

// Its start on a monitor the display does not have reports the capture
// thread's own text.
TEST(MediaConfig, AMissingMonitorIsTheCaptureThreadsError) {
  PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  Video video;
  video.monitor = 5;
  auto source = make_media_backend(video)->start_frame_source();
  ::unsetenv("DISPLAY");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().display(),
            "captura: erro do Windows: captura indisponível: principal: erro do Windows: monitor 5 não encontrado; "
            "recuo: erro do Windows: monitor 5 não encontrado");
}

}  // namespace
}  // namespace kovra_wz
