// Signalling services that misbehave at the socket, for the peer-fault
// tests: real WebSocket peers over TLS on 127.0.0.1, behind the service
// double's HTTPS listener. Their Beast operations live in two files of their
// own (the opening, and the faults), apart from the tests: each instantiates
// the server side of the TLS WebSocket, the heaviest thing to compile here.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signaling_fixture.hpp"

namespace kz::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

inline constexpr std::string_view kFaultyPath = "/v1/signaling/faulty";
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using FaultyPeer = ws::stream<kz::tools::TlsStream>;

// What a faulty peer saw, for the test to wait on.
struct PeerLog {
  std::mutex mutex;
  std::condition_variable cv;
  int connections = 0;
  bool stalled = false;                      // a write of ours has not completed for a while
  std::optional<std::uint16_t> agent_close;  // the code of the agent's close frame
  bool agent_gone = false;                   // the agent ended its stream
  bool sent_all = false;                     // our whole flood was written

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(*this);
    }
    cv.notify_all();
  }
  template <typename P>
  bool wait(P&& done, std::chrono::milliseconds limit = testing::kWaitLimit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done(*this); });
  }
};

enum class Fault {
  StopsReading,         // floods pings and never reads, so the agent's writes back up
  KeepsStreamAfterClose, // sends invalid UTF-8, answers the agent's close, never ends its stream
  SendsPastTheLimit,    // writes a text far over the limit, all of it, before it reads anything
};

// Upgrade, hello, hello_ack: the opening any service does.
asio::awaitable<bool> open_faulty_peer(FaultyPeer& peer, kz::tools::BeastRequest& request);

class FaultyService {
 public:
  FaultyService(SignalingFixture& f, Fault fault);

  SignalingConfig config(const SignalingFixture& f) const;

  PeerLog& log() { return *log_; }

 private:
  struct Peers {
    std::mutex mutex;
    std::vector<std::shared_ptr<FaultyPeer>> all;
  };
  std::shared_ptr<PeerLog> log_;
  std::shared_ptr<Peers> peers_ = std::make_shared<Peers>();
};

}  // namespace kz::net::testing
