// The agent's input sink over a recording SendInput: one call per message,
// nothing for a message that translates to nothing, everything held let go
// at release_all and when the sink goes away, and the monitor's rectangle
// taken again after a screen change.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "kz/base/log.hpp"
#include "kz/input/input_sink_state.hpp"
#include "record_api.hpp"

namespace kz::input {
namespace {

namespace p = kz::platform;
using M = InputMsg;
using test::RecordApi;

p::Input key_record(std::uint16_t scan, std::uint32_t flags) {
  return p::Input::keyboard({0, scan, flags, 0, kInjectionTag});
}
p::Input mouse_record(std::uint32_t flags) { return p::Input::mouse({0, 0, 0, flags, 0, kInjectionTag}); }

TEST(InputSinkState, EachMessageIsOneCallAndEmptyTranslationsCallNothing) {
  auto api = std::make_shared<RecordApi>();
  InputSinkState sink(api, {0, 0, 1920, 1080});
  sink.apply_input(M::Move{4, 1.0, 0.0});
  sink.apply_input(M::Move{2, 0.5, 0.5});  // stale
  sink.apply_input(M::Key{false, "KeyA"});  // not held
  sink.apply_input(M::Key{true, "NoSuchKey"});
  sink.apply_input(M::ButtonMsg{true, Button::Main});
  sink.apply_input(M::Key{true, "ShiftLeft"});
  ASSERT_EQ(api->calls.size(), 3u);
  EXPECT_EQ(api->calls[0].records[0].mi.dx, 65535);
  EXPECT_EQ(api->calls[0].records[0].mi.dy, 0);
  EXPECT_EQ(sink.state().last_seq, 4u);  // the stale move left it alone
  EXPECT_TRUE(api->calls[1].records[0] == mouse_record(0x0002));
  EXPECT_TRUE(api->calls[2].records[0] == key_record(0x2A, 0x0008));

  // Everything held goes in one call; then nothing is held and nothing more is sent.
  sink.release_all();
  ASSERT_EQ(api->calls.size(), 4u);
  ASSERT_EQ(api->calls[3].records.size(), 2u);
  EXPECT_TRUE(api->calls[3].records[0] == key_record(0x2A, 0x000A));
  EXPECT_TRUE(api->calls[3].records[1] == mouse_record(0x0004));
  sink.release_all();
  EXPECT_EQ(api->calls.size(), 4u);
}

TEST(InputSinkState, DroppingTheSinkLetsGoOfWhatIsHeld) {
  auto api = std::make_shared<RecordApi>();
  {
    InputSinkState sink(api, {0, 0, 1920, 1080});
    sink.apply_input(M::Key{true, "ControlRight"});
    sink.apply_input(M::ButtonMsg{true, Button::Secondary});
  }
  ASSERT_EQ(api->calls.size(), 3u);
  ASSERT_EQ(api->calls[2].records.size(), 2u);
  EXPECT_TRUE(api->calls[2].records[0] == key_record(0x1D, 0x000B));
  EXPECT_TRUE(api->calls[2].records[1] == mouse_record(0x0010));

  { InputSinkState idle(api, {0, 0, 1920, 1080}); }
  EXPECT_EQ(api->calls.size(), 3u);  // a sink holding nothing sends nothing at its end
}

TEST(InputSinkState, TheMonitorIsReadAgainAfterAScreenChange) {
  auto api = std::make_shared<RecordApi>();
  api->vwidth = 3840;
  std::optional<MonitorRect> changed;
  int asked = 0;
  InputSinkState sink(api, {1920, 0, 1920, 1080}, [&] {
    ++asked;
    return std::exchange(changed, std::nullopt);
  });
  sink.apply_input(M::Move{1, 0.0, 0.0});
  EXPECT_EQ(api->calls.back().records[0].mi.dx, 32776);  // 1920 of 0..3839

  // The second monitor became 1280 x 720 at the same place, the desktop 3200 wide.
  changed = MonitorRect{1920, 0, 1280, 720};
  api->vwidth = 3200;
  sink.apply_input(M::Move{2, 1.0, 1.0});
  EXPECT_EQ(sink.monitor(), (MonitorRect{1920, 0, 1280, 720}));
  EXPECT_EQ(api->calls.back().records[0].mi.dx, 65535);
  EXPECT_EQ(api->calls.back().records[0].mi.dy, 43670);  // row 719 of 0..1079

  // Batches without a move do not need the rectangle.
  const int before = asked;
  sink.apply_input(M::Key{true, "KeyA"});
  sink.apply_input(M::Wheel{0, 1});
  EXPECT_EQ(asked, before);
}

TEST(InputSinkState, ClipboardAndFilesAreOnlyLogged) {
  auto sink_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink_log->set_pattern("%l %v");
  auto log = kz::base::logger("kovra_wz::media::win");
  log->sinks().push_back(sink_log);
  auto api = std::make_shared<RecordApi>();
  {
    InputSinkState sink(api, {0, 0, 1920, 1080});
    const std::vector<std::uint8_t> ten(10, 0x41), three(3, 0);
    sink.clipboard_received(ten);
    sink.file_received(three);
  }
  std::erase(log->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_log));
  EXPECT_EQ(sink_log->last_formatted(), (std::vector<std::string>{
                                            "info clipboard recebido (aplicação PENDENTE, M05) bytes=10\n",
                                            "info arquivo recebido (aplicação PENDENTE, M05) bytes=3\n"}));
  EXPECT_TRUE(api->calls.empty());
}

}  // namespace
}  // namespace kz::input
