// The service double's test control channel over HTTPS (trusting only the
// double's test CA), and the operator's signalling link over it: how a
// program in another process plays the operator against an agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kz/identity/cose.hpp"
#include "kz/tools/operator_play.hpp"

namespace kz::tools {

class ControlChannel {
 public:
  struct Reply {
    long status = 0;  // 0: no answer
    std::string body;
  };

  ControlChannel(std::string origin, std::string ca_file);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  Reply get(const std::string& path) { return call(path, nullptr); }
  Reply post(const std::string& path, const std::string& body) { return call(path, &body); }

 private:
  Reply call(const std::string& path, const std::string* body);
  std::string origin_;
  std::string ca_file_;
  void* curl_ = nullptr;
};

// The texts the agent sent on its latest signalling connection; none when the
// channel gave no usable answer.
std::optional<std::vector<std::string>> received_texts(ControlChannel& channel);

// The key the agent named in its support-ID request, once it made one.
std::optional<kz::identity::PublicKey> requesting_agent_key(ControlChannel& channel);

class ControlChannelLink final : public SignalingLink {
 public:
  explicit ControlChannelLink(ControlChannel& channel) : channel_(channel) {}
  std::optional<std::vector<std::string>> received() override { return received_texts(channel_); }
  bool send(const std::string& text) override { return channel_.post("/test/signaling/send", text).status == 204; }

 private:
  ControlChannel& channel_;
};

}  // namespace kz::tools
