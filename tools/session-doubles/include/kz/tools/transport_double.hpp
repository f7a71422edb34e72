// A transport without sockets: each started transport gets a driver coroutine
// that answers the session's commands from a script and records them. Tests
// push events (Connected, channel data, Closed...) as the real driver would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kz/transport/handle.hpp"

namespace kz::tools {

struct TransportDoubleLog {
  mutable std::mutex mutex;  // the driver writes on the runtime's thread
  std::vector<std::string> commands;  // command names in arrival order
  std::vector<std::string> candidates;
  std::vector<std::array<std::uint8_t, 32>> bound;
  std::vector<kz::transport::TransportConfig> configs;
  std::vector<std::vector<std::uint8_t>> video;
  int closes = 0;
  int starts = 0;

  std::size_t bound_count() const;
  std::size_t video_count() const;
  int close_count() const;
  std::vector<std::string> command_names() const;
};

class TransportDouble final : public kz::transport::TransportStarter {
 public:
  std::shared_ptr<TransportDoubleLog> log = std::make_shared<TransportDoubleLog>();
  // The script, set before the session starts.
  std::optional<kz::transport::TransportError> start_error;
  std::optional<kz::transport::TransportError> accept_error;
  std::optional<kz::transport::TransportError> bind_error;
  std::optional<kz::transport::TransportError> video_error;  // every WriteVideo is still recorded
  std::optional<std::array<std::uint8_t, 32>> announced = std::array<std::uint8_t, 32>{0xAB};
  std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=agent\r\n";
  kz::transport::DtlsFingerprint local{{0xCD, 0x01}};
  // Report Connected as soon as the remote fingerprint is bound, as a real
  // transport does once its handshake is through.
  bool connect_on_bind = false;

  kz::transport::TransportResult<kz::transport::TransportHandle> start_transport(
      boost::asio::any_io_executor ex, kz::transport::TransportConfig config) override;

  // Queues an event on the newest transport; false before one was started.
  bool push(kz::transport::TransportEvent event);

 private:
  std::mutex mutex_;
  std::optional<kz::base::Sender<kz::transport::TransportEvent>> events_;
};

}  // namespace kz::tools
