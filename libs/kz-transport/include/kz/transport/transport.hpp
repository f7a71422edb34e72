// The real transport: start_transport binds the UDP sockets, builds the
// engine and spawns the driver with its receive and server-resolution tasks
// on one strand of the given executor; the handle is the only way in.
//
//   kz::transport::TransportConfig config;
//   config.local_ips = {boost::asio::ip::make_address("127.0.0.1")};
//   auto handle = kz::transport::start_transport(executor, std::move(config));
//   auto answer = co_await handle->accept_offer(offer_sdp);
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "kz/rtc/engine.hpp"
#include "kz/rtc/turn.hpp"
#include "kz/transport/handle.hpp"

namespace kz::transport {

// Beyond the settings record: what tests shorten.
struct StartOptions {
  // How long the driver's last event may wait for room in a full queue.
  std::chrono::nanoseconds closed_event_wait = std::chrono::seconds(5);
  rtc::turn::Settings turn;
};

[[nodiscard]] TransportResult<TransportHandle> start_transport(boost::asio::any_io_executor executor,
                                                               TransportConfig config, StartOptions options = {});

// The engine's settings for a transport of these settings.
[[nodiscard]] rtc::EngineConfig engine_config_for(const TransportConfig& config);

// The local address of the interface holding the default route, found by
// connecting a UDP socket (which sends nothing) to a documentation address.
[[nodiscard]] TransportResult<boost::asio::ip::address> discover_local_ip();

// The session's starter over the real transport.
class WebRtcTransportStarter final : public TransportStarter {
 public:
  explicit WebRtcTransportStarter(StartOptions options = {}) : options_(std::move(options)) {}
  TransportResult<TransportHandle> start_transport(boost::asio::any_io_executor executor,
                                                   TransportConfig config) override;

 private:
  StartOptions options_;
};

}  // namespace kz::transport
