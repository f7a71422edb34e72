#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <netinet/udp.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h; glibc's header may lack it
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kz/base/log.hpp"
#include "kz/transport/driver.hpp"
#include "kz/transport/transport.hpp"

namespace kz::transport {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using SteadyClock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = base::logger("kz_transport::driver");
  return logger;
}

std::string printed(const Endpoint& e) { return to_rtc(e).to_string(); }

constexpr int kSocketBufferBytes = 1 << 20;

// One accepted ICE-server URL with copies of its server's credentials.
struct IceServerEntry {
  IceServerUrl url;
  std::optional<std::string> username;
  std::optional<kz::base::SecretString> credential;
};

// The transport's sockets, shared by the driver (sends) and the receive
// tasks; every use is on the transport's strand.
class AsioSockets final : public DatagramSockets {
 public:
  void add(Endpoint local, std::shared_ptr<udp::socket> socket) {
    order_.push_back(local);
    sockets_.emplace(local, std::move(socket));
  }
  std::vector<Endpoint> locals() const override { return order_; }
  bool has(const Endpoint& local) const override { return sockets_.contains(local); }
  std::error_code send(const Endpoint& local, const Endpoint& destination,
                       std::span<const std::uint8_t> data) override {
    auto found = sockets_.find(local);
    if (found == sockets_.end()) return std::make_error_code(std::errc::bad_address);
    boost::system::error_code ec;
    found->second->send_to(asio::buffer(data.data(), data.size()), destination, 0, ec);
    return ec;
  }
  // Runs of equal-sized datagrams (the last may be shorter) go out as one
  // segmented send (UDP GSO): the kernel cuts them, which costs far less
  // than one system call per datagram. Without GSO, one send each.
  void send_many(const Endpoint& local, const Endpoint& destination,
                 std::span<const std::span<const std::uint8_t>> datagrams,
                 const std::function<void(std::size_t, std::error_code)>& failed) override {
    auto found = sockets_.find(local);
    const std::size_t n = datagrams.size();
    if (found == sockets_.end()) {
      for (std::size_t i = 0; i < n; ++i) failed(i, std::make_error_code(std::errc::bad_address));
      return;
    }
    std::size_t i = 0;
    while (i < n) {
      const std::size_t segment = datagrams[i].size();
      std::size_t j = i + 1;
      std::size_t total = segment;
      if (gso_ && segment > 0) {
        while (j < n && j - i < kMaxSegments && datagrams[j].size() > 0 && datagrams[j].size() <= segment &&
               total + datagrams[j].size() <= kMaxSegmentedBytes) {
          total += datagrams[j].size();
          ++j;
          if (datagrams[j - 1].size() < segment) break;  // only the last may be shorter
        }
      }
      if (j - i < 2) {
        if (auto ec = send(local, destination, datagrams[i])) failed(i, ec);
        ++i;
        continue;
      }
      if (auto ec = send_segmented(found->second->native_handle(), destination, datagrams.subspan(i, j - i), segment)) {
        if (ec == std::errc::io_error || ec == std::errc::invalid_argument || ec == std::errc::no_protocol_option ||
            ec == std::errc::operation_not_supported) {
          gso_ = false;  // this system cannot segment: send this run again one by one
          continue;
        }
        for (std::size_t k = i; k < j; ++k) failed(k, ec);
      }
      i = j;
    }
  }
  const std::map<Endpoint, std::shared_ptr<udp::socket>>& all() const { return sockets_; }
  // Ends the receive tasks' waits.
  void close_all() {
    for (auto& [local, socket] : sockets_) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }

 private:
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65'000;

  static std::error_code send_segmented(int fd, const Endpoint& destination,
                                        std::span<const std::span<const std::uint8_t>> run, std::size_t segment) {
    std::array<iovec, kMaxSegments> parts{};
    for (std::size_t k = 0; k < run.size(); ++k)
      parts[k] = iovec{const_cast<std::uint8_t*>(run[k].data()), run[k].size()};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(destination.data());
    h.msg_namelen = static_cast<socklen_t>(destination.size());
    h.msg_iov = parts.data();
    h.msg_iovlen = run.size();
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    if (::sendmsg(fd, &h, MSG_DONTWAIT) < 0) return std::error_code(errno, std::system_category());
    return {};
  }

  std::vector<Endpoint> order_;
  std::map<Endpoint, std::shared_ptr<udp::socket>> sockets_;
  bool gso_ = true;
};

asio::awaitable<void> udp_recv_task(std::shared_ptr<udp::socket> socket, Endpoint local,
                                    kz::base::Sender<InboundDatagram> datagrams) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize, 0);
  for (;;) {
    boost::system::error_code ec;
    co_await socket->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed socket (the driver ended) or a failed wait: nothing more comes.
      if (!datagrams.receiver_alive() || !socket->is_open()) co_return;
      log()->debug("recv_from {}: {}", printed(local), ec.message());
      continue;
    }
    Endpoint source;
    // MSG_TRUNC makes the kernel report a datagram's whole length, so one
    // longer than the buffer is told apart from one that fits exactly.
    const std::size_t n = socket->receive_from(asio::buffer(buffer), source, MSG_TRUNC, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!ec && n > buffer.size()) ec = make_error_code(boost::system::errc::message_size);
    if (ec) {
      if (!datagrams.receiver_alive()) co_return;
      log()->debug("recv_from {}: {}", printed(local), ec.message());
      continue;
    }
    InboundDatagram d{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), local, source};
    if (datagrams.try_send(d) == kz::base::SendStatus::Closed) co_return;  // a full queue drops it
  }
}

asio::awaitable<void> resolve_servers_task(std::vector<IceServerEntry> entries,
                                           kz::base::Sender<TransportCommand> commands) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  std::vector<ResolvedIceServer> resolved;
  for (const auto& entry : entries) {
    std::vector<Endpoint> addresses;
    boost::system::error_code ec;
    const auto literal = ip::make_address(entry.url.host, ec);
    if (!ec) {
      addresses.emplace_back(literal, entry.url.port);
    } else {
      // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
      const std::string port = std::to_string(entry.url.port);
      auto results =
          co_await resolver.async_resolve(entry.url.host, port, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        log()->warn("DNS do servidor ICE {}: {}", entry.url.host, ec.message());
        continue;
      }
      for (const auto& r : results) addresses.push_back(r.endpoint());
    }
    for (const auto& address : addresses) {
      ResolvedIceServer server{address, std::nullopt};
      if (entry.url.kind == IceUrlKind::Turn) {
        server.credentials = ResolvedIceServer::Credentials{
            entry.username.value_or(""),
            entry.credential ? entry.credential->clone() : kz::base::SecretString(std::string_view())};
      }
      resolved.push_back(std::move(server));
    }
  }
  TransportCommand command = TransportCommand::AddIceServers{std::move(resolved)};
  const bool queued = co_await commands.send(std::move(command));
  (void)queued;  // a closed queue: the driver has ended
}

asio::awaitable<void> transport_driver_loop(std::unique_ptr<Driver> driver,
                                            kz::base::Receiver<TransportCommand> commands,
                                            kz::base::Receiver<InboundDatagram> datagrams,
                                            std::shared_ptr<AsioSockets> sockets,
                                            std::chrono::nanoseconds closed_event_wait) {
  auto waker = std::make_shared<kz::base::Waker>(co_await asio::this_coro::executor);
  auto on_commands = commands.subscribe(waker);
  auto on_datagrams = datagrams.subscribe(waker);

  struct Command { TransportCommand command; };
  struct CommandsClosed {};
  struct Datagram { InboundDatagram datagram; };
  struct Tick {};
  using Input = std::variant<Command, CommandsClosed, Datagram, Tick>;
  using Take = kz::base::FairTake<Input>;
  const std::array<Take, 3> takes = {
      Take([&]() -> std::optional<Input> {
        if (driver->commands_closed()) return std::nullopt;
        auto r = commands.try_recv();
        if (r.status == kz::base::RecvStatus::Item) return Input{Command{std::move(*r.item)}};
        if (r.status == kz::base::RecvStatus::Closed) return Input{CommandsClosed{}};
        return std::nullopt;
      }),
      Take([&]() -> std::optional<Input> {
        auto r = datagrams.try_recv();
        if (r.status == kz::base::RecvStatus::Item) return Input{Datagram{std::move(*r.item)}};
        return std::nullopt;
      }),
      Take([&]() -> std::optional<Input> {
        const auto at = driver->wake_at();
        if (at && SteadyClock::now() >= *at) return Input{Tick{}};
        return std::nullopt;
      }),
  };

  driver->finish_step(SteadyClock::now());
  while (!driver->engine_closed()) {
    const auto deadline = driver->wake_at().value_or(SteadyClock::time_point::max());
    Input input = co_await kz::base::wait_fair<Input>(*waker, takes, deadline);
    const auto now = SteadyClock::now();
    if (auto* c = std::get_if<Command>(&input)) {
      driver->handle_command(std::move(c->command), now);
    } else if (std::holds_alternative<CommandsClosed>(input)) {
      driver->handle_commands_closed(now);
    } else if (auto* d = std::get_if<Datagram>(&input)) {
      driver->handle_datagram(std::move(d->datagram), now);
    } else {
      driver->handle_timeout(now);
    }
    driver->finish_step(now);
  }

  const auto ended = SteadyClock::now();
  TransportEvent last = TransportEvent::Closed{driver->end(ended)};
  auto& events = driver->events();
  auto on_events = events.subscribe(waker);
  const auto give_up = ended + closed_event_wait;
  for (;;) {
    const auto sent = events.try_send(last);
    if (sent != kz::base::SendStatus::Full || SteadyClock::now() >= give_up) break;
    co_await waker->wait_until(give_up);
  }
  sockets->close_all();
  // The engine, the sockets and the queue ends go with the driver.
}

bool is_multicast(const ip::address& a) { return a.is_multicast(); }

}  // namespace

rtc::EngineConfig engine_config_for(const TransportConfig& config) {
  const auto& limits = config.limits;
  rtc::EngineConfig engine_config;
  engine_config.stats_interval = std::chrono::duration_cast<rtc::Duration>(config.stats_interval);
  engine_config.initial_bitrate_bps = config.initial_bitrate_bps;
  engine_config.data_channels.buffered_amount_low = 4'096;
  engine_config.data_channels.buffer_bytes =
      static_cast<std::size_t>(std::max<std::uint64_t>(2 * limits.max_bulk_message, 1'048'576));
  // The engine cuts longer messages and drops longer units one byte past
  // these, so the driver's own limits still see what is too long.
  engine_config.data_channels.max_message =
      static_cast<std::size_t>(std::max(limits.max_ctl_message, limits.max_bulk_message));
  engine_config.max_access_unit = static_cast<std::size_t>(limits.max_access_unit + 1);
  return engine_config;
}

TransportResult<ip::address> discover_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(TransportError::Io{std::error_code(errno, std::system_category())});
  auto fail = [fd](int err) -> TransportResult<ip::address> {
    ::close(fd);
    // Without a default route the kernel refuses the connect rather than
    // reporting the unspecified address.
    if (err == ENETUNREACH || err == EHOSTUNREACH)
      return std::unexpected(TransportError::Config{"sem rota padrão para descobrir o IP local"});
    return std::unexpected(TransportError::Io{std::error_code(err, std::system_category())});
  };
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(TransportError::Io{std::error_code(err, std::system_category())});
  }
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &discard.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&discard), sizeof discard) != 0) return fail(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(TransportError::Io{std::error_code(err, std::system_category())});
  }
  ::close(fd);
  if (bound.sin_addr.s_addr == htonl(INADDR_ANY))
    return std::unexpected(TransportError::Config{"sem rota padrão para descobrir o IP local"});
  return ip::address(ip::address_v4(ntohl(bound.sin_addr.s_addr)));
}

TransportResult<TransportHandle> start_transport(asio::any_io_executor executor, TransportConfig config,
                                                 StartOptions options) {
  const auto& limits = config.limits;
  if (limits.max_ctl_message == 0 || limits.max_bulk_message == 0 || limits.max_access_unit == 0 ||
      limits.max_sdp == 0 || limits.max_candidate == 0 || limits.event_queue == 0 ||
      limits.max_events_before_binding == 0)
    return std::unexpected(TransportError::Config{"limites precisam ser maiores que zero"});

  std::vector<IceServerEntry> servers;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_server_url(url);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (parsed->kind == IceUrlKind::Turn &&
          (!server.username || server.username->empty() || !server.credential || server.credential->empty()))
        return std::unexpected(TransportError::Config{fmt::format("TURN sem credenciais: {}", url)});
      servers.push_back(IceServerEntry{std::move(*parsed), server.username,
                                       server.credential ? std::optional(server.credential->clone()) : std::nullopt});
    }
  }
  if (config.relay_only) {
    std::erase_if(servers, [](const IceServerEntry& e) { return e.url.kind != IceUrlKind::Turn; });
    if (servers.empty()) return std::unexpected(TransportError::Config{"force_relay sem servidor turn: configurado"});
  }

  std::vector<ip::address> local_ips = config.local_ips;
  if (local_ips.empty()) {
    auto found = discover_local_ip();
    if (!found) return std::unexpected(std::move(found.error()));
    local_ips.push_back(*found);
  }

  auto engine = rtc::Engine::create(engine_config_for(config));
  if (!engine) return std::unexpected(engine_error(std::move(engine.error())));

  auto strand = asio::make_strand(executor);
  auto sockets = std::make_shared<AsioSockets>();
  for (const auto& address : local_ips) {
    if (address.is_unspecified() || is_multicast(address))
      return std::unexpected(TransportError::Config{fmt::format("IP local inválido: {}", address.to_string())});
    auto socket = std::make_shared<udp::socket>(strand);
    boost::system::error_code ec;
    socket->open(address.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) socket->bind(Endpoint(address, 0), ec);
    if (!ec) socket->non_blocking(true, ec);
    // Room for a key frame's burst of datagrams (the system may cap it).
    if (!ec) socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    if (!ec) socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    Endpoint bound;
    if (!ec) bound = socket->local_endpoint(ec);
    if (ec) return std::unexpected(TransportError::Io{std::error_code(ec.value(), std::system_category())});
    if (!config.relay_only) {
      auto host = rtc::make_host_candidate(to_rtc(bound), "udp");
      if (!host) return std::unexpected(TransportError::IceCandidate{host.error().display()});
      (void)engine->add_local_candidate(std::move(*host));
    }
    sockets->add(bound, std::move(socket));
  }

  const auto& own = engine->local_fingerprint();
  auto local_fingerprint = parse_dtls_fingerprint(own.algorithm, own.digest);
  if (!local_fingerprint) return std::unexpected(std::move(local_fingerprint.error()));

  auto [datagram_tx, datagram_rx] = kz::base::make_queue<InboundDatagram>(kDatagramQueueCapacity);
  auto [event_tx, event_rx] = kz::base::make_queue<TransportEvent>(static_cast<std::size_t>(limits.event_queue));
  auto [command_tx, command_rx] = kz::base::make_queue<TransportCommand>(kCommandQueueCapacity);

  for (const auto& [local, socket] : sockets->all())
    asio::co_spawn(strand, udp_recv_task(socket, local, datagram_tx), asio::detached);
  datagram_tx.reset();
  if (!servers.empty()) asio::co_spawn(strand, resolve_servers_task(std::move(servers), command_tx), asio::detached);

  DriverSetup setup{limits,
                    *local_fingerprint,
                    config.gathering_timeout,
                    config.disconnect_grace,
                    config.offer_video,
                    std::move(*engine),
                    sockets,
                    std::move(event_tx),
                    options.turn};
  auto driver = std::make_unique<Driver>(std::move(setup));
  asio::co_spawn(strand,
                 transport_driver_loop(std::move(driver), std::move(command_rx), std::move(datagram_rx), sockets,
                                       options.closed_event_wait),
                 asio::detached);
  return TransportHandle(std::move(command_tx), std::move(event_rx), limits, *local_fingerprint);
}

TransportResult<TransportHandle> WebRtcTransportStarter::start_transport(asio::any_io_executor executor,
                                                                         TransportConfig config) {
  return kz::transport::start_transport(std::move(executor), std::move(config), options_);
}

}  // namespace kz::transport
