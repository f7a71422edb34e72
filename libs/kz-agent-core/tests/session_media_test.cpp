// Media start, the frame pump and the permission gate on data-channel messages.
#include "session_harness.hpp"

namespace kz::core::test {
namespace {

using kz::transport::ChannelKind;

using B = std::vector<std::uint8_t>;
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class Gate : public ::testing::Test {
 protected:
  World w;
  SessionState s = w.stavel();
  std::shared_ptr<InputRecord> sink;

  void SetUp() override {
    s.phase = SessionPhase::ContextVerified;
    s.granted_permissions = {"keyboard", "view"};
    run(w.io, start_session_media(s));
    sink = w.media->sink;
    ASSERT_NE(sink, nullptr);
    w.observer->clear();
  }
  void TearDown() override { stop_media(s); }
  std::vector<std::string> blocked() {
    std::vector<std::string> out;
    for (const auto& e : w.observer->all<SessionEvent::InputBlocked>()) out.push_back(e.permission);
    return out;
  }
};

TEST_F(Gate, PermissionPerInputKindReportedOncePerStart) {
  struct Row {
    const char* text;
    bool reaches_sink;
  };
  std::vector<Row> rows = {
      {R"({"t":"m","seq":1,"x":0.5,"y":0.5})", false},
      {R"(["m",2,0.1,0.1])", false},
      {R"({"t":"b","down":true,"b":"0"})", false},
      {R"({"t":"w","dx":1,"dy":-1})", false},
      {R"({"t":"k","down":true,"code":"KeyA"})", true},
      {R"({"t":"r"})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto before = sink->applied.size();
    gate_input_message(s, ChannelKind::Ctl, bytes(row.text));
    EXPECT_EQ(sink->applied.size() - before, row.reaches_sink ? 1u : 0u);
  }
  EXPECT_EQ(blocked(), std::vector<std::string>{"mouse"});  // once, for four refused messages

  // A new media start may report it again.
  run(w.io, start_session_media(s));
  w.observer->clear();
  gate_input_message(s, ChannelKind::Ctl, bytes(R"({"t":"m","seq":3,"x":0,"y":0})"));
  EXPECT_EQ(blocked(), std::vector<std::string>{"mouse"});
}

TEST_F(Gate, BulkChannelByFirstByte) {
  gate_input_message(s, ChannelKind::Bulk, {});
  gate_input_message(s, ChannelKind::Bulk, B{3, 9, 9});
  EXPECT_TRUE(w.observer->events().empty());
  gate_input_message(s, ChannelKind::Bulk, B{1, 7});
  gate_input_message(s, ChannelKind::Bulk, B{1, 8});
  gate_input_message(s, ChannelKind::Bulk, B{2, 7});
  EXPECT_EQ(blocked(), (std::vector<std::string>{"clipboard", "files"}));
  EXPECT_TRUE(sink->clipboard.empty());

  s.granted_permissions = {"clipboard", "files"};
  gate_input_message(s, ChannelKind::Bulk, B{1, 0xAA, 0xBB});
  gate_input_message(s, ChannelKind::Bulk, B{2, 0xCC});
  ASSERT_EQ(sink->clipboard.size(), 1u);
  EXPECT_EQ(sink->clipboard[0], (std::vector<std::uint8_t>{0xAA, 0xBB}));
  ASSERT_EQ(sink->files.size(), 1u);
  EXPECT_EQ(sink->files[0], std::vector<std::uint8_t>{0xCC});
}

TEST_F(Gate, DroppedWhilePausedBlockedOrInactive) {
  struct Row {
    const char* name;
    std::function<void(SessionState&)> set;
  };
  std::vector<Row> rows = {
      {"paused", [](SessionState& st) { st.media_paused = true; }},
      {"blocked", [](SessionState& st) { st.input_blocked = true; }},
      {"not active", [](SessionState& st) { st.media_active = false; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.set(s);
    gate_input_message(s, ChannelKind::Ctl, bytes(R"({"t":"r"})"));
    gate_input_message(s, ChannelKind::Ctl, bytes(R"({"t":"m","seq":9,"x":0,"y":0})"));
    gate_input_message(s, ChannelKind::Bulk, B{1, 1});
    EXPECT_TRUE(sink->applied.empty());
    EXPECT_TRUE(w.observer->events().empty());
    s.media_paused = s.input_blocked = false;
    s.media_active = true;
  }
}

TEST_F(Gate, InvalidControlMessagesAreLoggedAndDropped) {
  LogCapture logs;
  for (std::vector<std::uint8_t> data : {std::vector<std::uint8_t>{0xFF, 0xFE}, bytes("{\"t\":\"x\"}"), bytes("nope")}) {
    gate_input_message(s, ChannelKind::Ctl, data);
  }
  EXPECT_TRUE(sink->applied.empty());
  EXPECT_TRUE(w.observer->events().empty());
  EXPECT_EQ(std::ranges::count_if(logs.lines(),
                                  [](const std::string& l) { return l == "mensagem de entrada inválida descartada"; }),
            3);
}

TEST(MediaStart, VideoOnlyWithViewAndPumpReuse) {
  World w;
  auto s = w.stavel();
  s.phase = SessionPhase::ContextVerified;
  s.granted_permissions = {"mouse"};
  run(w.io, start_session_media(s));
  EXPECT_EQ(s.phase, SessionPhase::Active);
  EXPECT_TRUE(s.media_active);
  EXPECT_FALSE(s.pump);
  EXPECT_EQ(w.media->sources_started, 0);
  EXPECT_EQ(w.observer->all<SessionEvent::SessionActive>().at(0).permissions, std::vector<std::string>{"mouse"});

  s.granted_permissions = {"view"};
  run(w.io, start_session_media(s));
  ASSERT_TRUE(s.pump);
  ASSERT_TRUE(s.access_units);
  EXPECT_EQ(w.media->sources_started, 1);
  // Frames arrive through the pump, after one key-frame request.
  ASSERT_TRUE(recv_within(w.io, *s.access_units, 5s));
  EXPECT_GE(w.media->key_requests->load(), 1);

  // A restart with "view" keeps the pump and asks for a key frame.
  auto* pump = s.pump.get();
  run(w.io, start_session_media(s));
  EXPECT_EQ(s.pump.get(), pump);
  EXPECT_EQ(w.media->sources_started, 1);
  EXPECT_TRUE(s.pump->key_frame_request.load() || w.media->key_requests->load() >= 2);

  // A restart without "view" stops it; the pump drops its frame source.
  s.granted_permissions = {"mouse"};
  run(w.io, start_session_media(s));
  EXPECT_FALSE(s.pump);
  EXPECT_FALSE(s.access_units);
  EXPECT_TRUE(w.media->source_alive->wait_for([](bool alive) { return !alive; }, 5s));
}

// One encoded unit from the pump: written only while streaming "view" over a
// transport; a full or too-small path is normal and stays out of the log.
TEST(VideoStep, WrittenOnlyWhileStreamingErrorsLoggedByKind) {
  namespace tr = kz::transport;
  struct Row {
    const char* name;
    bool paused;
    std::vector<std::string> permissions;
    bool transport;
    std::optional<tr::TransportError> error;
    std::size_t written;
    bool logged;
  };
  std::vector<Row> rows = {
      {"sent", false, {"view"}, true, std::nullopt, 1, false},
      {"too large", false, {"view"}, true, tr::TransportError::TooLarge{"vídeo", 10, 5}, 1, false},
      {"backpressure", false, {"view"}, true, tr::TransportError::Backpressure{}, 1, false},
      {"closed", false, {"view"}, true, tr::TransportError::Closed{}, 1, true},
      {"paused", true, {"view"}, true, std::nullopt, 0, false},
      {"without view", false, {"mouse"}, true, std::nullopt, 0, false},
      {"without a transport", false, {"view"}, false, std::nullopt, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    World w;
    w.transport->video_error = row.error;
    auto s = w.stavel();
    s.phase = SessionPhase::Active;
    s.media_active = true;
    s.media_paused = row.paused;
    s.granted_permissions = row.permissions;
    if (row.transport) {
      auto started = w.transport->start_transport(w.io.get_executor(), {});
      ASSERT_TRUE(started);
      s.transport.emplace(std::move(*started));
    }
    std::optional<kz::encode::EncodedFrame> unit = kz::encode::EncodedFrame{{0, 0, 0, 1, 0x65}, 3000, true};
    EXPECT_EQ(run(w.io, video_step(s, unit)), StepResult::Continue());
    EXPECT_EQ(w.transport->log->video_count(), row.written);
    if (row.written) {
      EXPECT_EQ(w.transport->log->video.at(0), (B{0, 0, 0, 1, 0x65}));
    }
    EXPECT_EQ(logs.has("envio de vídeo falhou"), row.logged);
    if (row.logged) {
      EXPECT_TRUE(logs.has(fmt::format("envio de vídeo falhou erro={}", row.error->display())));
    }
  }
}

TEST(VideoStep, KeyFrameRequestFromTheTransportReachesTheSource) {
  World w;
  auto s = w.stavel();
  s.phase = SessionPhase::ContextVerified;
  s.granted_permissions = {"view"};
  run(w.io, start_session_media(s));
  ASSERT_TRUE(s.pump);
  // The pump takes the request made at start (it clears the flag, then asks
  // the source).
  ASSERT_TRUE(w.media->key_requests->wait_for([](int n) { return n >= 1; }, 5s));
  ASSERT_FALSE(s.pump->key_frame_request.load());
  const int before = w.media->key_requests->load();
  std::optional<kz::transport::TransportEvent> e = kz::transport::TransportEvent::KeyFrameRequested{};
  EXPECT_EQ(run(w.io, transport_event_step(s, w.sig, e)), StepResult::Continue());
  EXPECT_TRUE(w.media->key_requests->wait_for([&](int n) { return n != before; }, 5s));
  EXPECT_EQ(w.media->key_requests->load(), before + 1);
  stop_media(s);
}

TEST(MediaStart, FailuresLeaveTheSessionActive) {
  LogCapture logs;
  World w;
  w.media->source_error = kz::encode::MediaError::capture("monitor 5");
  w.media->sink_error = kz::encode::MediaError::monitor_not_found();
  auto s = w.stavel();
  s.phase = SessionPhase::ContextVerified;
  s.granted_permissions = {"view"};
  run(w.io, start_session_media(s));
  EXPECT_TRUE(s.media_active);
  EXPECT_FALSE(s.pump);
  EXPECT_FALSE(s.input_sink);
  EXPECT_TRUE(logs.has("fonte de quadros indisponível erro=captura: monitor 5"));
  EXPECT_TRUE(logs.has("entrada indisponível erro=monitor não encontrado"));
  EXPECT_EQ(w.observer->names(), std::vector<std::string>{"SessionActive"});
}

TEST(FramePump, EndsOnSourceFailureAndOnClosedChannel) {
  LogCapture logs;
  struct Failing final : kz::encode::FrameSource {
    Next next_encoded_frame() override { return kz::encode::MediaError::capture_ended(); }
    void request_key_frame() override {}
  };
  auto flags = std::make_shared<PumpFlags>();
  auto [tx, rx] = kz::base::make_queue<kz::encode::EncodedFrame>(4);
  frame_pump(flags, std::make_unique<Failing>(), std::move(tx));  // returns by itself
  EXPECT_TRUE(logs.has("fonte de quadros falhou erro=captura encerrou"));
  EXPECT_EQ(rx.try_recv().status, kz::base::RecvStatus::Closed);

  // The session dropped its receiver: the pump ends and drops the source.
  auto alive = std::make_shared<kz::tools::Observed<bool>>(false);
  auto source = std::make_unique<FrameSourceDouble>(std::make_shared<kz::tools::Observed<int>>(0), alive);
  auto [tx2, rx2] = kz::base::make_queue<kz::encode::EncodedFrame>(4);
  rx2.reset();
  frame_pump(std::make_shared<PumpFlags>(), std::move(source), std::move(tx2));
  EXPECT_FALSE(alive->load());

  // A full channel drops units instead of waiting: the pump keeps fetching.
  struct Counting final : kz::encode::FrameSource {
    std::shared_ptr<kz::tools::Observed<int>> made;
    explicit Counting(std::shared_ptr<kz::tools::Observed<int>> m) : made(std::move(m)) {}
    Next next_encoded_frame() override {
      ++*made;
      return kz::encode::EncodedFrame{{0, 0, 0, 1, 0x41}, 0, false};
    }
    void request_key_frame() override {}
  };
  auto made = std::make_shared<kz::tools::Observed<int>>(0);
  auto [tx3, rx3] = kz::base::make_queue<kz::encode::EncodedFrame>(4);
  auto flags3 = std::make_shared<PumpFlags>();
  std::thread pump(frame_pump, flags3, std::make_unique<Counting>(made), std::move(tx3));
  EXPECT_TRUE(made->wait_for([](int n) { return n >= 20; }, 5s));
  flags3->stop.store(true);
  pump.join();
  EXPECT_GE(made->load(), 20);
  EXPECT_EQ(rx3.size(), 4u);
}

}  // namespace
}  // namespace kz::core::test
