#include "support_flow.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kz/core/trust_store.hpp"
#include "kz/core/turn.hpp"
#include "kz/net/key_list_client.hpp"
#include "kz/net/turn_client.hpp"
#include "kz/pake/access_code.hpp"
#include "kz/pake/counter_file.hpp"
#include "kz/pake/random.hpp"
#include "kz/platform/console_events.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/transport/transport.hpp"
#include "media_backend.hpp"
#include "session_ui.hpp"

namespace kovra_wz {

namespace asio = boost::asio;
namespace core = kz::core;
namespace proto = kz::proto;

CodeValidity code_validity(std::int64_t expires_at, std::uint64_t now, std::chrono::seconds max_validity) noexcept {
  const auto cap = std::max<std::int64_t>(0, max_validity.count());
  std::int64_t left = 0;
  if (now <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto signed_now = static_cast<std::int64_t>(now);
    // Compared before subtracting, so extreme times cannot overflow.
    if (expires_at > signed_now) left = (expires_at - signed_now > cap) ? cap : expires_at - signed_now;
  }
  const auto seconds = static_cast<std::uint64_t>(left);
  return {seconds, (seconds + 59) / 60};
}

void FlowObserver::on_event(core::SessionEvent event) {
  using E = core::SessionEvent;
  if (event.is<E::PakeFailed>()) code_failed_.store(true);
  if (const auto* rejected = event.get<E::KeyListRejected>()) spdlog::warn("lista de chaves recusada: {}", rejected->why);
  if (inner_) inner_->on_event(std::move(event));
}

namespace {

// What one wait of the loop gives: an event, the end of the event stream, or
// an end command.
struct LoopInput {
  std::optional<kz::net::SignalingEvent> event;
  std::optional<core::EndCommand> command;
  bool stream_ended = false;
};

// Both sources are tried fairly (kz::base::wait_fair) before waiting on one
// shared wake-up, so an item is never taken unless it is returned.
asio::awaitable<LoopInput> next_input(core::SessionSignaling& sig) {
  auto waker = std::make_shared<kz::base::Waker>(co_await asio::this_coro::executor);
  auto event_sub = sig.port.events->subscribe(waker);
  kz::base::Subscription command_sub;
  if (sig.end_commands) command_sub = sig.end_commands->subscribe(waker);
  const std::array<kz::base::FairTake<LoopInput>, 2> takes = {
      [&]() -> std::optional<LoopInput> {
        auto r = sig.port.events->try_recv();
        if (r.status == kz::base::RecvStatus::Item) return LoopInput{std::move(r.item), std::nullopt, false};
        if (r.status == kz::base::RecvStatus::Closed) return LoopInput{std::nullopt, std::nullopt, true};
        return std::nullopt;
      },
      [&]() -> std::optional<LoopInput> {
        if (!sig.end_commands) return std::nullopt;
        auto r = sig.end_commands->try_recv();
        if (r.status != kz::base::RecvStatus::Item) return std::nullopt;
        return LoopInput{std::nullopt, *r.item, false};
      },
  };
  co_return co_await kz::base::wait_fair<LoopInput>(*waker, takes);
}

asio::awaitable<void> send_session_end(core::SessionSignaling& sig, const core::SessionId& id) {
  proto::Message end = proto::SessionEnd{id, proto::SessionEndReason::EndedByAgent};
  auto sent = co_await core::send_signal_message(sig.port, *sig.tracker, end);
  if (!sent) spdlog::warn("session_end não enviado: {}", sent.error().display());
}

// None: the engagement waits again.
std::optional<RunOutcome> decide(Engagement& e, const std::optional<core::SessionOutcome>& session, bool lost) {
  bool usable = false;
  {
    std::lock_guard lock(e.code->mutex);
    usable = e.code->code.code_usable();
  }
  const auto command = e.signaling.tracker->end_command();
  const auto& flags = *e.observer->flags();
  if (command == kEndExpireCode) return RunOutcome::CodeExpired;
  if (command)
    return session ? outcome_of(session->reason) : RunOutcome::UserClosed;
  if (lost) return RunOutcome::ConnectionLost;
  if (flags.code_locked.load()) return RunOutcome::CodeLocked;
  if (!usable) {
    if (flags.code_confirmed.load() && session) return outcome_of(session->reason);
    return RunOutcome::CodeLocked;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<RunOutcome> waiting_loop(Engagement& e) {
  auto& sig = e.signaling;
  for (;;) {
    if (e.key_list) co_await e.key_list->ensure_key_list_fresh(*e.env->clock, *e.observer);

    std::optional<core::SessionOutcome> session;
    bool lost = false;
    bool code_failed = false;
    for (;;) {
      if (sig.tracker->end_command()) break;
      auto input = co_await next_input(sig);
      if (input.command) {
        sig.tracker->record_end_command(*input.command);
        if (auto active = sig.tracker->take_active()) co_await send_session_end(sig, *active);
        break;
      }
      if (input.stream_ended) {
        lost = true;
        break;
      }
      auto& event = *input.event;
      if (event.is<kz::net::SignalingEvent::Stopped>()) {
        lost = true;
        break;
      }
      auto* received = std::get_if<kz::net::SignalingEvent::Received>(&event.value);
      if (!received) continue;  // Connected, Disconnected: the task reconnects by itself
      core::update_session_tracker(*sig.tracker, received->message);
      const auto* request = std::get_if<proto::SessionRequest>(&received->message);
      if (!request) continue;

      const auto id_text = proto::encode_base64url(request->session_id);
      const bool ours = request->scope == proto::Scope::Nimbrel && request->public_id &&
                        request->public_id->view() == e.public_id;
      if (!ours) {
        // A stavel request would admit an operator without the access code.
        e.observer->on_event(core::SessionEvent::UnsupportedScope{id_text});
        co_await send_session_end(sig, request->session_id);
        continue;
      }
      spdlog::info("pedido de sessão sessao={}", id_text);
      core::CodeExchangeContext context{e.public_id, e.agent_key, e.code};
      core::SessionStart start{e.env, e.key_list, request->session_id, std::move(context)};
      (void)e.observer->take_code_failed();
      auto runner = e.run_session ? e.run_session : SessionRunner(core::session_task);
      session = co_await runner(std::move(start), sig);
      code_failed = e.observer->take_code_failed();
      // A session that is over is never ended again by a later end command.
      (void)sig.tracker->take_active();
      break;
    }

    if (auto outcome = decide(e, session, lost)) co_return *outcome;
    if (session && session->reason == proto::SessionEndReason::AuthorizationInvalid && code_failed) {
      std::uint8_t remaining = 0;
      {
        std::lock_guard lock(e.code->mutex);
        remaining = e.code->code.remaining_attempts();
      }
      e.front_end->print_line(
          fmt::format("O técnico informou um código incorreto. Tentativas restantes: {}.", remaining));
      e.front_end->front_end_notice("wrong_code", std::to_string(remaining));
    }
  }
}

namespace {

asio::awaitable<void> code_expiry_timer(std::chrono::nanoseconds after, std::shared_ptr<core::SharedAgentCode> code,
                                        CommandSender sender) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(after));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  bool usable = false;
  {
    std::lock_guard lock(code->mutex);
    usable = code->code.code_usable();
  }
  if (usable) sender.send(RunCommand::ExpireCode);
}

// Ctrl+C, a closed terminal, a logout or a service stop: each ends the
// engagement as the user's own end does.
asio::awaitable<void> interrupt_watcher(CommandSender sender) {
  auto event = co_await kz::platform::wait_console_event();
  if (event) sender.send(RunCommand::Close);
}

asio::awaitable<void> command_forwarder(std::shared_ptr<CommandChannel> commands,
                                        kz::base::Sender<core::EndCommand> into) {
  for (;;) {
    auto command = co_await commands->receive();
    if (into.try_send(static_cast<core::EndCommand>(command)) == kz::base::SendStatus::Closed) co_return;
  }
}

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(d));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::vector<kz::transport::IceServer> ice_servers_of(const std::vector<IceServerCfg>& servers) {
  std::vector<kz::transport::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    std::optional<std::string> user;
    if (s.username) user = std::string(s.username->view());
    std::optional<kz::base::SecretString> credential;
    if (s.credential) credential = s.credential->clone();
    out.emplace_back(s.urls, std::move(user), std::move(credential));
  }
  return out;
}

}  // namespace

void start_code_expiry_timer(asio::any_io_executor executor, std::chrono::nanoseconds after,
                             std::shared_ptr<core::SharedAgentCode> code, CommandSender sender) {
  asio::co_spawn(executor, code_expiry_timer(after, std::move(code), std::move(sender)), asio::detached);
}

void start_interrupt_watcher(asio::any_io_executor executor, CommandSender sender) {
  asio::co_spawn(executor, interrupt_watcher(std::move(sender)), asio::detached);
}

void start_command_forwarder(asio::any_io_executor executor, std::shared_ptr<CommandChannel> commands,
                             kz::base::Sender<core::EndCommand> into) {
  asio::co_spawn(executor, command_forwarder(std::move(commands), std::move(into)), asio::detached);
}

std::shared_ptr<const kz::identity::SigningKey> signing_key_of(const AgentKeyPair& keys) {
  // libsodium's secret key starts with the 32-byte seed.
  std::span<const std::uint8_t, 32> seed(keys.secret_key().data(), 32);
  return std::make_shared<const kz::identity::SigningKey>(kz::identity::SigningKey::from_seed(seed));
}

namespace {

// The access code of this engagement, its counter file made first. Neither
// needs the reply, so both are made while the request is on its way; a
// failure counts only once the request has succeeded.
std::expected<kz::pake::AgentCode, AppError> make_access_code() {
  auto store = kz::pake::create_counter_file(kz::pake::system_random());
  if (!store) return std::unexpected(init_error(store.error()));
  auto generated = kz::pake::generate_access_code(kz::pake::system_random(), *store);
  if (!generated) return std::unexpected(init_error(fmt::format("código: {}", kz::pake::display(generated.error()))));
  return std::move(*generated);
}

// The offer screen shows the code once; its display text is wiped right after.
std::shared_ptr<core::SharedAgentCode> offer_access_code(FlowContext& ctx, kz::pake::AgentCode code,
                                                         const std::string& public_id, const CodeValidity& validity) {
  {
    auto display = kz::pake::format_access_code(code);
    ctx.front_end->print_offer_screen(public_id, display.view(), validity.minutes);
  }
  return std::make_shared<core::SharedAgentCode>(std::move(code));
}

std::expected<kz::net::SignalingConfig, AppError> signalling_config_of(const FlowContext& ctx) {
  auto url_text = signalling_url(ctx.config);
  if (!url_text) return std::unexpected(init_error(url_text.error().display()));
  auto url = boost::urls::parse_uri(*url_text);
  if (!url) return std::unexpected(init_error(url.error().message()));
  const auto& flow = ctx.flow;
  kz::net::SignalingConfig sconfig;
  sconfig.url = boost::urls::url(*url);
  sconfig.tls = ctx.tls;
  sconfig.connect_timeout = flow.connect_timeout;
  sconfig.heartbeat_interval = flow.heartbeat_interval;
  sconfig.idle_timeout = flow.idle_timeout;
  sconfig.backoff = flow.backoff;
  sconfig.stable_after = flow.stable_after;
  sconfig.reconnect = flow.reconnect;
  sconfig.stop_after_session_end = false;
  return sconfig;
}

// The sessions' settings: the API's origin as their audience, the configured
// local addresses and ICE servers, and the TURN-credential client.
core::SessionSettings session_settings_of(FlowContext& ctx, const std::string& origin) {
  auto settings = core::session_settings_default(origin);
  for (const auto& ip : ctx.config.network.host_ips) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (!ec) settings.local_addresses.push_back(address);
  }
  settings.ice_servers = ice_servers_of(ctx.config.network.ice_servers);
  auto turn_config = kz::net::turn_client_config_default(origin);
  turn_config.tls = ctx.tls;
  auto turn = kz::net::turn_client_new(turn_config, ctx.blocking);
  if (turn) settings.turn_client = core::make_turn_client(std::move(*turn));
  if (ctx.flow.adjust_session) ctx.flow.adjust_session(settings);
  return settings;
}

// What every session of the engagement shares: its clock, consent prompt,
// media, observer, transport and the run's threads.
std::shared_ptr<core::SessionEnv> session_env_of(FlowContext& ctx, core::SessionSettings settings, Engagement& e) {
  const auto& flow = ctx.flow;
  auto flags = std::make_shared<ExchangeFlags>();
  auto env = std::make_shared<core::SessionEnv>();
  env->settings = std::move(settings);
  env->clock = flow.clock ? flow.clock : std::make_shared<core::SystemClock>();
  const auto consent_timeout = core::consent_timeout(env->settings.policy);
  env->consent_prompt = std::make_shared<FrontEndPrompt>(
      ctx.front_end, std::chrono::duration_cast<std::chrono::milliseconds>(consent_timeout + flow.consent_prompt_extra),
      std::chrono::duration_cast<std::chrono::seconds>(consent_timeout));
  env->media = flow.media ? flow.media : make_media_backend(ctx.config.video);
  e.observer = std::make_shared<FlowObserver>(std::make_shared<FrontEndObserver>(ctx.front_end, flags), flags);
  env->observer = e.observer;
  env->epoch_store = std::make_shared<core::MemoryEpochStore>();
  // Only nimbrel sessions start here; a device identity is still there for
  // the checks that read it: the agent key, with no device or tenant.
  env->device = std::make_shared<core::DeviceIdentity>(core::DeviceIdentity{e.agent_key->clone(), {}, {}});
  env->transport = flow.transport ? flow.transport : std::make_shared<kz::transport::WebRtcTransportStarter>();
  env->threads = ctx.threads;
  env->blocking = ctx.blocking.get_executor();
  return env;
}

}  // namespace

asio::awaitable<std::expected<RunOutcome, AppError>> support_flow(FlowContext& ctx) {
  const auto& flow = ctx.flow;
  auto keys = AgentKeyPair::generate();
  ctx.front_end->print_line("Pedindo um ID de atendimento...");
  ctx.front_end->front_end_notice("requesting_id");
  auto pending = start_support_id_request(ctx.blocking, co_await asio::this_coro::executor, ctx.config, ctx.tls,
                                          *keys, ctx.support_id);
  if (ctx.while_requesting) ctx.while_requesting();
  if (!pending) co_return std::unexpected(pending.error());
  auto made = make_access_code();
  auto reply = co_await pending->result();
  if (!reply) co_return std::unexpected(reply.error());
  if (!made) co_return std::unexpected(made.error());

  const auto validity = code_validity(reply->expires_at, unix_now(), flow.max_validity);
  auto code = offer_access_code(ctx, std::move(*made), reply->public_id, validity);

  // A code that is never offered to anyone is withdrawn at once.
  auto withdraw = [&code] {
    std::lock_guard lock(code->mutex);
    code->code.invalidate_code();
  };
  auto sconfig = signalling_config_of(ctx);
  if (!sconfig) {
    withdraw();
    co_return std::unexpected(sconfig.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto handle = kz::net::spawn_signalling_connection(ex, std::move(*sconfig), std::move(reply->agent_token));
  if (!handle) {
    withdraw();
    co_return std::unexpected(init_error(handle.error().display()));
  }

  // From here on every way out passes the end below.
  auto [end_sender, end_receiver] = kz::base::make_queue<core::EndCommand>(0);
  start_command_forwarder(ex, ctx.commands, std::move(end_sender));

  Engagement e;
  e.public_id = reply->public_id;
  e.signaling.port = core::SignalingPort::of(*handle);
  e.signaling.end_commands = &end_receiver;
  e.signaling.tracker = std::make_shared<core::SessionTracker>(reply->public_id);
  e.code = code;
  e.front_end = ctx.front_end;
  e.agent_key = signing_key_of(*keys);
  e.run_session = flow.run_session;

  auto finish = [&](std::expected<RunOutcome, AppError> result)
      -> asio::awaitable<std::expected<RunOutcome, AppError>> {
    withdraw();
    co_await pause(flow.end_pause);
    co_await handle->shutdown();
    co_return result;
  };

  auto origin = api_origin(ctx.config);
  if (!origin) co_return co_await finish(std::unexpected(init_error(origin.error().display())));
  e.env = session_env_of(ctx, session_settings_of(ctx, *origin), e);

  auto keys_client = kz::net::authz_keys_client_new(ctx.config.servers.auth.buffer(), ctx.tls,
                                                    flow.key_list_timeout, ctx.blocking);
  if (!keys_client) co_return co_await finish(std::unexpected(init_error(keys_client.error().display())));
  auto root = trust_root_key(ctx.config);
  if (!root) co_return co_await finish(std::unexpected(init_error(root.error().display())));
  e.key_list = std::make_shared<core::TrustStore>(*root, *keys_client);

  start_code_expiry_timer(ex, std::chrono::seconds(validity.seconds), code, ctx.sender);
  start_interrupt_watcher(ex, ctx.sender);

  auto outcome = co_await waiting_loop(e);
  co_return co_await finish(outcome);
}

}  // namespace kovra_wz
