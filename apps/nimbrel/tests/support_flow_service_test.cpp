// The whole flow against the service double: support ID, offer, signalling
// connection, requests pushed by the service, and the end of the engagement
// (code invalidated, connection closed). Sessions are stubs here.
#include <condition_variable>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "support_flow.hpp"

namespace kovra_wz {
namespace {

namespace asio = boost::asio;
namespace core = kz::core;
namespace proto = kz::proto;
using namespace std::chrono_literals;

constexpr std::string_view kPublicId = "123456789";  // what the double grants

std::string request_text(std::uint8_t n, std::string_view public_id) {
  proto::SessionRequest r;
  r.session_id.fill(n);
  r.scope = proto::Scope::Nimbrel;
  r.public_id = *proto::PublicId::make(std::string(public_id));
  return *proto::encode_message(r, kz::net::kSignalingMaxMessageSize);
}

// session_end messages the agent wrote on a connection.
std::vector<proto::SessionEnd> ends_in(const kz::tools::SignalingConnection& c) {
  std::vector<proto::SessionEnd> out;
  for (const auto& t : c.texts) {
    auto m = proto::decode_message(t, kz::net::kSignalingMaxMessageSize);
    if (m)
      if (auto* e = std::get_if<proto::SessionEnd>(&*m)) out.push_back(*e);
  }
  return out;
}

class FlowAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    kz::tools::install_standard_routes(*service);
    connections = kz::tools::install_service_connections(*service);
    auto parsed = parse_settings(R"({"servers":{"api":")" + service->origin() + R"(","auth":")" +
                                 service->origin() + R"("},"trust":{"authz_root_public_key":")" +
                                 connections.root_key_text() + R"("}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    config = std::move(*parsed);

    FrontEndOptions options;
    options.print_line = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    };
    options.popups = std::make_shared<NoDisplayPopups>("sem tela");
    options.finish_pause = 0ms;
    channel = std::make_shared<CommandChannel>(io.get_executor());
    front_end = FrontEnd::create(CommandSender(channel), nullptr, options);

    flow.end_pause = 10ms;
    flow.backoff.initial = 20ms;
    flow.backoff.max = 100ms;
    flow.run_session = [this](core::SessionStart start, core::SessionSignaling) -> asio::awaitable<core::SessionOutcome> {
      {
        std::lock_guard lock(stub_mutex);
        seen_codes.push_back(start.code_context->code);
        stub_seen.notify_all();
        if (start.env->device) seen_device_keys.push_back(start.env->device->key.public_key());
        seen_agent_keys.push_back(start.code_context->agent_key->public_key());
      }
      co_return core::SessionOutcome{proto::SessionEndReason::EndedByOperator, false};
    };
  }

  void TearDown() override {
    if (runner.joinable()) {
      io.stop();
      runner.join();
    }
    EXPECT_TRUE(threads->stop_and_join_for(5s));
    service->stop();
  }

  // Starts the flow on its own thread; the result comes through `done`.
  void start() {
    tls.native_roots = false;
    tls.extra_roots.push_back(service->ca_der());
    ctx.emplace(FlowContext{config, tls, front_end, CommandSender(channel), channel, blocking, support_id, flow, threads});
    asio::co_spawn(io, support_flow(*ctx), [this](std::exception_ptr p, std::expected<RunOutcome, AppError> r) {
      if (p) {
        promise.set_value(std::unexpected(AppError(ErrorKind::Error, "EXC", "exceção")));
      } else {
        promise.set_value(std::move(r));
      }
      io.stop();
    });
    runner = std::thread([this] { io.run(); });
  }

  std::expected<RunOutcome, AppError> result() {
    auto f = promise.get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return std::unexpected(AppError(ErrorKind::Error, "TIMEOUT", ""));
    }
    return f.get();
  }

  // The agent said hello on `n` connections. What a test pushes after this
  // is queued behind the double's hello_ack, so no pause is needed.
  bool wait_open(std::size_t n = 1) {
    return connections.signaling->wait_for(
        [n](const auto& cs) {
          std::size_t open = 0;
          for (const auto& c : cs) open += (c.opened && !c.texts.empty()) ? 1 : 0;
          return open >= n;
        },
        10s);
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }

  std::unique_ptr<kz::tools::ServiceDouble> service;
  kz::tools::ServiceConnections connections;
  Config config;
  kz::net::TlsOptions tls;
  std::shared_ptr<kz::base::ThreadOwner> threads = std::make_shared<kz::base::ThreadOwner>();
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::shared_ptr<CommandChannel> channel;
  std::shared_ptr<FrontEnd> front_end;
  SupportIdSettings support_id;
  FlowSettings flow;
  std::optional<FlowContext> ctx;
  std::promise<std::expected<RunOutcome, AppError>> promise;
  std::thread runner;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::mutex stub_mutex;
  std::condition_variable stub_seen;
  std::vector<std::shared_ptr<core::SharedAgentCode>> seen_codes;
  std::vector<kz::identity::PublicKey> seen_device_keys, seen_agent_keys;
};

TEST_F(FlowAgainstService, RequestsThenCloseEndWithTheCodeSpent) {
  start();
  ASSERT_TRUE(wait_open());
  // Ours reaches the session; the foreign one is answered with session_end.
  ASSERT_TRUE(connections.signaling->send_text(request_text(1, kPublicId)));
  // One frame at a time: the double writes them from its own thread.
  {
    std::unique_lock lock(stub_mutex);
    ASSERT_TRUE(stub_seen.wait_for(lock, 10s, [&] { return !seen_codes.empty(); }));
  }
  ASSERT_TRUE(connections.signaling->send_text(request_text(2, "987654321")));
  ASSERT_TRUE(connections.signaling->wait_for(
      [](const auto& cs) { return !cs.empty() && !ends_in(cs.back()).empty(); }, 10s));
  channel->send(RunCommand::Close);
  auto r = result();
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(*r, RunOutcome::UserClosed);
  EXPECT_EQ(end_entry(*r).user_message, "Nimbrel encerrado.");

  {
    std::lock_guard lock(stub_mutex);
    ASSERT_EQ(seen_codes.size(), 1U);
    // The counter record reads 255 once the engagement is over.
    auto& code = seen_codes[0]->code;
    auto count = code.store()->get(code.counter_key());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->value_or(0), 255);
    EXPECT_FALSE(code.code_usable());
    // The session's device identity is the run's agent key.
    ASSERT_EQ(seen_device_keys.size(), 1U);
    EXPECT_EQ(seen_device_keys, seen_agent_keys);
  }

  auto cs = connections.signaling->connections();
  ASSERT_FALSE(cs.empty());
  auto ends = ends_in(cs.back());
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].session_id[0], 2);
  EXPECT_EQ(ends[0].reason, proto::SessionEndReason::EndedByAgent);
  ASSERT_TRUE(connections.signaling->wait_for([](const auto& v) { return v.back().ended; }, 5s));
  EXPECT_EQ(connections.signaling->connections().back().close_code, std::optional<std::uint16_t>(1000));

  auto out = printed();
  EXPECT_NE(std::find(out.begin(), out.end(), "  ID:      123 456 789"), out.end());
  // The offer shows the minutes of the double's 30-minute grant, capped at 10.
  bool minutes = false;
  for (const auto& l : out) minutes = minutes || l.find("por até 10 min ") != std::string::npos;
  EXPECT_TRUE(minutes);
}

TEST_F(FlowAgainstService, AStoppedConnectionEndsAsLost) {
  flow.reconnect = false;
  start();
  ASSERT_TRUE(wait_open());
  ASSERT_TRUE(connections.signaling->run_actions({kz::tools::SignalingAction::close(1000)}));
  auto r = result();
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(*r, RunOutcome::ConnectionLost);
  EXPECT_EQ(end_entry(*r).exit_code, 1);
}

TEST_F(FlowAgainstService, ACodeAlreadyExpiredEndsTheEngagementAtOnce) {
  auto route = kz::tools::PublicIdsRoute::install(*service);
  route->set_default(kz::tools::valid_public_id_reply(std::string(kPublicId), -10s));
  start();
  auto r = result();
  ASSERT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(*r, RunOutcome::CodeExpired);
  EXPECT_EQ(end_entry(*r).exit_code, 12);
  bool zero = false;
  for (const auto& l : printed()) zero = zero || l.find("por até 0 min ") != std::string::npos;
  EXPECT_TRUE(zero);
}

TEST_F(FlowAgainstService, AMissingTrustRootFailsBeforeTheWait) {
  config.trust.authz_root_public_key = "curta";
  start();
  auto r = result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "WZ-INIT");
}

}  // namespace
}  // namespace kovra_wz
