// The one object through which the agent's run and the window thread talk in
// window mode. The agent side writes view facts (offer, notices, a consent
// request, session start and end, the finish); the window side reads
// snapshots, answers consent requests and asks for the session to end.
//
//   auto bridge = kz::gui::create_bridge(false);
//   bridge->attach_window([h](const BridgeSnapshot&) { h.post(kRenderMessage); });
//   bridge->show_offer("123456789", "1234 5678 90", 10);   // agent side
//   auto snap = bridge->snapshot();                          // window side
//   snap.offer->support_id_display == "123 456 789"
//
// Three locks, never held together: the view lock (views, pending consent
// requests), the wake lock (the window's callback) and the sink lock (the
// run's end command). No callable and no channel operation runs under any of
// them, so the callback may take a snapshot and the sink may call back in.
// Only request_consent blocks; nothing a window calls waits for the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kz::gui {

struct OfferView {
  std::string support_id_display;  // grouped for display
  std::string code_display;
  std::uint64_t validity_minutes = 0;
  friend bool operator==(const OfferView&, const OfferView&) = default;
};

struct ConsentView {
  std::string name;
  std::string email;
  std::string company;
  std::vector<std::string> permissions;  // as requested
  std::uint64_t request_id = 0;
  std::uint64_t timeout_secs = 0;  // what the countdown starts from
  bool unattended = false;
  // The whole seconds the request waits; longer than timeout_secs when the
  // session's own timer is to report the time-out.
  std::uint64_t wait_secs = 0;
  friend bool operator==(const ConsentView&, const ConsentView&) = default;
};

struct OperatorIdentity {
  std::string name;
  std::string email;
  std::string company;
  friend bool operator==(const OperatorIdentity&, const OperatorIdentity&) = default;
};

struct SessionView {
  std::vector<std::string> permissions;  // the granted ones
  std::optional<OperatorIdentity> op;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

struct StavelView {
  std::string device;
  std::optional<std::string> company;
  std::optional<std::string> device_id;
  std::uint8_t online = 0;
  std::uint8_t service = 0;
  friend bool operator==(const StavelView&, const StavelView&) = default;
};

struct Notice {
  std::string kind;
  std::optional<std::string> value;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct Finish {
  std::string reason;  // a finish reason name: "ended", "refused", "clock"...
  std::optional<std::string> error_code;
  std::uint8_t exit_code = 0;
  friend bool operator==(const Finish&, const Finish&) = default;
};

struct BridgeSnapshot {
  std::optional<OfferView> offer;
  std::optional<ConsentView> consent;
  std::optional<SessionView> session;
  std::optional<StavelView> stavel;
  std::optional<Notice> notice;
  std::optional<Finish> finish;
  std::uint64_t revision = 0;
  bool stavel_mode = false;
  friend bool operator==(const BridgeSnapshot&, const BridgeSnapshot&) = default;
};

enum class ConsentChoice : std::uint8_t { Allow = 0, ViewOnly = 1, Deny = 2 };

enum class GuiError : std::uint8_t { InvalidDecision = 0, NoSuchRequest = 1, NothingToEnd = 2 };
std::string_view display(GuiError e) noexcept;

// What the bridge reads of the session's consent request.
struct ConsentRequest {
  std::string name;
  std::string email;
  std::string company;
  std::vector<std::string> permissions;
  bool unattended = false;
};

using WakeCallback = std::function<void(const BridgeSnapshot&)>;
using CommandSink = std::function<void()>;

// Display grouping of the offer: white space dropped, groups of three
// characters; only digits of the code, 4 4 2 for ten of them, else fours.
std::string group_support_id_display(std::string_view support_id);
std::string group_code_display(std::string_view code);

class GuiBridge;
std::shared_ptr<GuiBridge> create_bridge(bool stavel_mode);

class GuiBridge {
 public:
  explicit GuiBridge(bool stavel_mode);
  GuiBridge(const GuiBridge&) = delete;
  GuiBridge& operator=(const GuiBridge&) = delete;
  ~GuiBridge();

  // ---- agent side ----
  void show_offer(std::string_view support_id, std::string_view code, std::uint64_t validity_minutes);
  void post_notice(std::string_view kind, std::optional<std::string_view> value);
  // Blocks until the window decides, the wait ends or the finish drops the
  // request. `shown_timeout` is what the countdown shows (the session's own
  // time-out, shorter than the wait so that the session's timer reports it);
  // none shows the wait itself. Absent means refused.
  [[nodiscard]] std::optional<std::vector<std::string>> request_consent(
      const ConsentRequest& request, std::chrono::milliseconds timeout,
      std::optional<std::chrono::seconds> shown_timeout = std::nullopt);
  void show_session_active(const std::vector<std::string>& permissions);
  void show_session_ended();
  void show_finish(std::string_view reason, std::uint8_t exit_code, std::optional<std::string_view> error_code);
  void set_command_sink(CommandSink sink);
  void set_stavel_info(StavelView info);

  // ---- window side ----
  void attach_window(WakeCallback callback);
  [[nodiscard]] BridgeSnapshot snapshot() const;
  [[nodiscard]] std::expected<void, GuiError> apply_consent_decision(std::uint64_t request_id,
                                                                     std::string_view decision);
  [[nodiscard]] std::expected<void, GuiError> request_end_session();
  void end_pending_consents();
  void notify_window();

  class ReplySender;  // one end of a consent request's one-shot reply channel

 private:
  struct Pending {
    std::unique_ptr<ReplySender> sender;  // dropping it ends the wait without a decision
    OperatorIdentity who;
  };
  template <typename F>
  void change_and_wake(F&& change);

  mutable std::mutex view_mutex_;
  BridgeSnapshot view_;  // revision and stavel_mode live in it
  std::optional<OperatorIdentity> accepted_operator_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_request_id_ = 1;

  std::mutex wake_mutex_;
  std::shared_ptr<WakeCallback> wake_;

  std::mutex sink_mutex_;
  std::shared_ptr<CommandSink> sink_;
};

// The finish's exit code, or 0 without a finish.
std::uint8_t gui_exit_code(const BridgeSnapshot& snapshot) noexcept;

}  // namespace kz::gui
