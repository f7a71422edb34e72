// The run's view of the window's bridge: the front end's GuiBridge calls
// handed to the window library's bridge. Defined in the header: the window
// module builds it, and the module cannot see the agent's own symbols.
#pragma once

#include <memory>

#include "front_end.hpp"
#include "kz/gui/bridge.hpp"

namespace kovra_wz {

class WindowBridge final : public GuiBridge {
 public:
  explicit WindowBridge(std::shared_ptr<kz::gui::GuiBridge> bridge) : bridge_(std::move(bridge)) {}

  void set_command_sink(std::function<void()> sink) override { bridge_->set_command_sink(std::move(sink)); }
  void post_notice(std::string_view kind, std::optional<std::string_view> value) override {
    bridge_->post_notice(kind, value);
  }
  void show_offer(std::string_view public_id, std::string_view code_display, std::uint64_t minutes) override {
    bridge_->show_offer(public_id, code_display, minutes);
  }
  void show_session_active(const std::vector<std::string>& permissions) override {
    bridge_->show_session_active(permissions);
  }
  void show_session_ended() override { bridge_->show_session_ended(); }
  void show_finish(std::string_view reason_name, std::uint8_t exit_code,
                   std::optional<std::string_view> error_code) override {
    bridge_->show_finish(reason_name, exit_code, error_code);
  }
  std::optional<std::vector<std::string>> request_consent(const ConsentQuestion& q,
                                                          std::chrono::milliseconds wait_limit) override {
    kz::gui::ConsentRequest request{q.name, q.email, q.company, q.permissions, q.unattended};
    return bridge_->request_consent(request, wait_limit, q.shown_timeout);
  }

  const std::shared_ptr<kz::gui::GuiBridge>& window_side() const noexcept { return bridge_; }

 private:
  std::shared_ptr<kz::gui::GuiBridge> bridge_;
};

}  // namespace kovra_wz
