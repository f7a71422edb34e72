// The signalling endpoint of the service double: a WebSocket behind the
// double's upgrade hook that answers hello with hello_ack, plays a script per
// connection (refused upgrades, wrong subprotocol, binary or oversized frames,
// closes with and without a code, silence without pongs, TCP reset), and lets
// tests push texts to the agent and read what the agent sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/tools/service_double.hpp"

namespace kz::tools {

inline constexpr std::string_view kSignalingPath = "/v1/signaling/agent";

// {"type":"hello_ack","protocol_version":<v>}
std::string hello_ack_text(std::uint64_t version = 1);

struct SignalingAction {
  enum class Kind {
    Text,              // a text frame with `payload`
    Binary,            // a binary frame with `payload`
    Close,             // a close frame with `code`
    CloseWithoutCode,  // a close frame with no payload
    EndStream,         // TCP closed without a close frame
    Reset,             // TCP reset
    Silence,           // from now on read without answering pings (no pongs, nothing written)
    Pause,             // wait `pause` before the next action
  };
  Kind kind = Kind::Text;
  std::string payload;
  std::uint16_t code = 1000;
  std::chrono::milliseconds pause{0};

  static SignalingAction text(std::string payload) { return {Kind::Text, std::move(payload)}; }
  static SignalingAction binary(std::string payload) { return {Kind::Binary, std::move(payload)}; }
  static SignalingAction close(std::uint16_t code) { return {Kind::Close, {}, code}; }
  static SignalingAction close_without_code() { return {Kind::CloseWithoutCode}; }
  static SignalingAction end_stream() { return {Kind::EndStream}; }
  static SignalingAction reset() { return {Kind::Reset}; }
  static SignalingAction silence() { return {Kind::Silence}; }
  static SignalingAction wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, 0, d}; }
};

// How one connection goes. The defaults make a well-behaved service.
struct SignalingScript {
  unsigned refuse_status = 0;          // not 0: answer the upgrade with this HTTP status
  std::vector<Header> refuse_headers;  // sent with a refusal
  std::optional<std::string> subprotocol = std::string("kovra-zolt.f5.v1");  // none: no header
  std::optional<std::string> hello_reply = hello_ack_text(1);                 // none: never answer hello
  bool hello_reply_binary = false;
  std::vector<SignalingAction> after_hello;  // run once hello is answered
};

// What one connection saw of the agent.
struct SignalingConnection {
  std::string target;
  std::vector<Header> request_headers;  // as received
  bool refused = false;
  bool opened = false;                  // the upgrade was accepted
  std::vector<std::string> texts;       // text frames from the agent, hello first
  std::size_t binary_frames = 0;
  std::size_t pings = 0;
  std::optional<std::uint16_t> close_code;  // the agent's close frame (1005 when it had no code)
  bool ended = false;

  std::optional<std::string> header(std::string_view name) const;
};

class SignalingDouble : public std::enable_shared_from_this<SignalingDouble> {
 public:
  // Hooks the double's upgrades on `path`.
  static std::shared_ptr<SignalingDouble> install(ServiceDouble& service, std::string path = std::string(kSignalingPath));

  // Scripts are used once each, in order, then the default.
  void push_script(SignalingScript script);
  void set_default_script(SignalingScript script);

  // Queues a text frame to the newest open connection; false when none is open.
  bool send_text(std::string text);
  // Runs actions on the newest open connection (close, reset, ...).
  bool run_actions(std::vector<SignalingAction> actions);

  std::vector<SignalingConnection> connections() const;
  // Waits (at most `limit`) until `done` holds for the connections seen so far.
  bool wait_for(const std::function<bool(const std::vector<SignalingConnection>&)>& done,
                std::chrono::milliseconds limit) const;

  struct Conn;

 private:
  SignalingDouble() = default;
  void accept(TlsStream stream, BeastRequest request);
  void changed();
  friend struct Conn;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<SignalingScript> scripts_;
  SignalingScript default_;
  std::vector<SignalingConnection> log_;
  // Weak: a connection owns its double, never the other way round.
  std::vector<std::weak_ptr<Conn>> live_;
};

}  // namespace kz::tools
