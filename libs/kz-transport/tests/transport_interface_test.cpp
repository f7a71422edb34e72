// ICE-server URLs, the handle's own checks and its request pattern against a
// scripted driver, and the error texts.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kz/transport/handle.hpp"
#include "kz/transport/ice_server.hpp"

namespace kz::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(IceServerUrl, Table) {
  struct Row {
    const char* url;
    std::optional<IceServerUrl> parsed;
    const char* reason;
  };
  std::vector<Row> rows = {
      {"stun:relay1", IceServerUrl{IceUrlKind::Stun, "relay1", 3478}, nullptr},
      {"turn:relay1:5349?transport=udp", IceServerUrl{IceUrlKind::Turn, "relay1", 5349}, nullptr},
      {"turn:relay1?transport=UDP", std::nullopt, "só TURN sobre UDP é suportado"},
      {"turn:relay1?", std::nullopt, "só TURN sobre UDP é suportado"},
      {"turn:[2001:db8::1]:3479", IceServerUrl{IceUrlKind::Turn, "2001:db8::1", 3479}, nullptr},
      {"turn:[2001:db8::1]", IceServerUrl{IceUrlKind::Turn, "2001:db8::1", 3478}, nullptr},
      {"turn:2001:db8::1", std::nullopt, "host/porta"},
      {"turn:[2001:db8::1", std::nullopt, "host/porta"},
      {"turn:[2001:db8::1]x", std::nullopt, "host/porta"},
      {"stun:relay1:+3478", IceServerUrl{IceUrlKind::Stun, "relay1", 3478}, nullptr},
      {"stun:relay1:65536", std::nullopt, "host/porta"},
      {"stun:relay1:-1", std::nullopt, "host/porta"},
      {"stun:relay1:", std::nullopt, "host/porta"},
      {"stun:relay1:3478x", std::nullopt, "host/porta"},
      {"stun:relay1:0", IceServerUrl{IceUrlKind::Stun, "relay1", 0}, nullptr},
      {"stun::3478", IceServerUrl{IceUrlKind::Stun, "", 3478}, nullptr},
      {"stun://relay1", std::nullopt, "host/porta"},
      {"turn:user@relay1", std::nullopt, "host/porta"},
      {"stun:", std::nullopt, "host/porta"},
      {"foo:", std::nullopt, "host/porta"},
      {"stun:relay1?x", std::nullopt, "stun não aceita parâmetros"},
      {"turns:relay1", std::nullopt, "turns: (TLS) ainda não suportado"},
      {"STUN:relay1", std::nullopt, "esquema desconhecido"},
      {"stuns:relay1", std::nullopt, "esquema desconhecido"},
      {"relay1", std::nullopt, "sem esquema"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto r = parse_ice_server_url(row.url);
    EXPECT_EQ(is_valid_ice_server_url(row.url), row.parsed.has_value());
    if (row.parsed) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *row.parsed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), fmt::format("configuração: URL ICE inválida ({}): {}", row.reason, row.url));
    }
  }
}

TEST(IceServer, DebugFormHidesTheCredential) {
  IceServer s({"turn:h"}, "u", kz::base::SecretString("segredo"));
  EXPECT_EQ(s.debug_string(), R"(IceServer { urls: ["turn:h"], username: Some("u"), credential: Some("<redacted>") })");
  IceServer copy = s;
  EXPECT_EQ(copy.credential->view(), "segredo");
}

TEST(TransportErrorText, Displays) {
  EXPECT_EQ(TransportError(TransportError::TooLarge{"sdp", 70000, 65536}).display(),
            "sdp com 70000 bytes excede o limite de 65536");
  EXPECT_EQ(TransportError(TransportError::Closed{}).display(), "sessão encerrada");
  EXPECT_EQ(TransportError(TransportError::InvalidState{"unidade de acesso vazia"}).display(),
            "estado inválido: unidade de acesso vazia");
  DtlsFingerprint f{{0xAB, 0xCD, 0x01}};
  EXPECT_EQ(f.text().substr(0, 9), "AB:CD:01:");
  EXPECT_EQ(f.text().size(), 95u);
  EXPECT_EQ(f.debug_string().substr(0, 16), "DtlsFingerprint(");
}

class HandleTest : public ::testing::Test {
 protected:
  asio::io_context io;
  kz::base::Receiver<TransportCommand> commands;
  std::optional<TransportHandle> handle;
  int commands_seen = 0;

  void SetUp() override {
    auto [tx, rx] = kz::base::make_queue<TransportCommand>(kCommandQueueCapacity);
    auto [etx, erx] = kz::base::make_queue<TransportEvent>(16);
    commands = std::move(rx);
    handle.emplace(std::move(tx), std::move(erx), TransportLimits{}, DtlsFingerprint{});
  }
  template <typename T>
  T run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    return f.get();
  }
  // Answers every queued command once: AcceptOffer with "answer", others with success.
  void answer_all(bool drop = false) {
    for (;;) {
      auto r = commands.try_recv();
      if (r.status != kz::base::RecvStatus::Item) return;
      ++commands_seen;
      if (drop) continue;
      if (auto* c = std::get_if<TransportCommand::AcceptOffer>(&r.item->value)) c->reply.try_send(std::string("answer"));
      if (auto* c = std::get_if<TransportCommand::Close>(&r.item->value)) c->reply.try_send({});
    }
  }
  asio::awaitable<TransportResult<std::string>> accept_with_driver(std::string sdp, bool drop) {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [this, drop]() -> asio::awaitable<void> {
          auto waker = std::make_shared<kz::base::Waker>(co_await asio::this_coro::executor);
          auto sub = commands.subscribe(waker);
          while (commands_seen == 0) {
            answer_all(drop);
            if (commands_seen == 0) co_await waker->wait();
          }
        },
        asio::detached);
    co_return co_await handle->accept_offer(sdp);
  }
};

TEST_F(HandleTest, SizeChecksBeforeAnythingIsSent) {
  auto big = run(handle->accept_offer(std::string(65'537, 'a')));
  ASSERT_FALSE(big);
  const auto* too_large = big.error().get<TransportError::TooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->what, "sdp");
  EXPECT_EQ(too_large->size, 65'537u);
  EXPECT_EQ(too_large->limit, 65'536u);
  auto cand = run(handle->add_remote_candidate(std::string(1'025, 'c')));
  ASSERT_FALSE(cand);
  EXPECT_EQ(cand.error().get<TransportError::TooLarge>()->what, "candidate");
  auto empty = run(handle->write_video(0, {}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<TransportError::InvalidState>());
  std::vector<std::uint8_t> unit(4'194'305, 1);
  auto huge = run(handle->write_video(0, unit));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().get<TransportError::TooLarge>()->what, "access unit");
  EXPECT_EQ(commands.size(), 0u);
}

TEST_F(HandleTest, RepliesAndClosedDriver) {
  auto ok = run(accept_with_driver(std::string(65'536, 'a'), false));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, "answer");

  commands_seen = 0;
  auto dropped = run(accept_with_driver("v=0", true));  // reply slot dropped unanswered
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is<TransportError::Closed>());

  commands.reset();  // the driver is gone
  auto gone = run(handle->close());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<TransportError::Closed>());
}

}  // namespace
}  // namespace kz::transport
