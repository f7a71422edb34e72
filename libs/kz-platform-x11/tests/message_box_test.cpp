#include <gtest/gtest.h>

#include <future>

#include "kz/platform/message_box.hpp"
#include "x11_test_support.hpp"

namespace kz::platform {
namespace {

using namespace std::chrono_literals;
using kz::test::Probe;
using kz::test::wait_until;
using kz::test::XvfbServer;

Size geometry(const Probe& probe, ::Window w) {
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XGetGeometry(probe.get(), w, &root, &x, &y, &width, &height, &border, &depth);
  return {static_cast<int>(width), static_cast<int>(height)};
}

TEST(MessageBox, LaysItselfOutAgainWhenTheDpiChanges) {
  auto server = XvfbServer::start("1280x1024x24");
  ASSERT_TRUE(server);
  Probe probe(server->display());
  ASSERT_TRUE(probe);
  std::promise<MessageBoxShown> shown;
  auto shown_future = shown.get_future();
  MessageBoxSpec spec;
  spec.text = "Acesso não permitido. Nada foi transmitido.";
  spec.caption = "KOVRA ZOLT — Nimbrel";
  spec.icon = BoxIcon::Information;
  auto answer = std::async(std::launch::async, [&] {
    return message_box(spec, MessageBoxOptions{server->display(), [&](const MessageBoxShown& s) { shown.set_value(s); }});
  });
  ASSERT_EQ(shown_future.wait_for(10s), std::future_status::ready);
  const MessageBoxShown box = shown_future.get();
  const Size at96 = geometry(probe, box.window);
  const std::string resources = "Xft.dpi:\t144\n";
  XChangeProperty(probe.get(), DefaultRootWindow(probe.get()), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(probe.get(), False);
  EXPECT_TRUE(wait_until([&] { return geometry(probe, box.window).width > at96.width * 13 / 10; }))
      << "still " << geometry(probe, box.window).width << " wide, was " << at96.width;
  const Size at144 = geometry(probe, box.window);
  EXPECT_GT(at144.height, at96.height * 13 / 10);
  const std::pair<int, int> centred{(1280 - at144.width) / 2, (1024 - at144.height) / 2};
  EXPECT_TRUE(wait_until([&] { return probe.origin(box.window) == centred; }))
      << "not centred again: at " << probe.origin(box.window).first << "," << probe.origin(box.window).second;
  probe.send_delete(box.window);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, kIdOk) << "closing an OK box answers OK";
}

TEST(MessageBox, ALostDisplayEndsTheBoxWithAnError) {
  auto server = XvfbServer::start("800x600x24");
  ASSERT_TRUE(server);
  std::promise<void> shown;
  auto shown_future = shown.get_future();
  MessageBoxSpec spec;
  spec.text = "Permitir o acesso?";
  spec.buttons = BoxButtons::YesNo;
  auto answer = std::async(std::launch::async, [&] {
    return message_box(spec, MessageBoxOptions{server->display(), [&](const MessageBoxShown&) { shown.set_value(); }});
  });
  ASSERT_EQ(shown_future.wait_for(10s), std::future_status::ready);
  server->stop();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result) << "a box that lost its screen has no answer";
  EXPECT_EQ(result.error().kind, WsErrorKind::ConnectionLost);
}

}  // namespace
}  // namespace kz::platform
