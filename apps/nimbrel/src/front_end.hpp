// The run's link to the person at the computer: the offer, the course of a
// session, the finish, the consent question and the end commands typed on
// standard input. Console mode prints and uses desktop pop-ups; window mode
// forwards everything to the window through the bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kz/base/thread_owner.hpp"
#include "outcome.hpp"

namespace kovra_wz {

// Lets another thread close a Yes/No question, as closing its box does (the
// answer is No): one not shown yet is then not shown at all. Defined in the
// header: the pop-up module cannot see the agent's own symbols.
class QuestionCloser {
 public:
  void close() {
    std::function<void()> close_box;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      close_box = std::move(close_box_);
    }
    if (close_box) close_box();
  }
  // For the pop-ups: `close_box` runs at close(), or at once when that came
  // first; false when the question is closed already.
  bool on_close(std::function<void()> close_box) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    close_box_ = std::move(close_box);
    return true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> close_box_;
};

// The desktop pop-ups of console mode.
class SessionIndicator {
 public:
  virtual ~SessionIndicator() = default;
  virtual void hide() = 0;
};

class ConsolePopups {
 public:
  virtual ~ConsolePopups() = default;
  // System-modal Yes/No box, No by default; true for Yes. An error when no box can be shown.
  virtual std::expected<bool, std::string> ask_yes_no(std::string_view text) = 0;
  // The same box, which `closer` can close (its session ended). By default it
  // cannot be closed.
  virtual std::expected<bool, std::string> ask_closable_yes_no(std::string_view text,
                                                               const std::shared_ptr<QuestionCloser>& closer) {
    (void)closer;
    return ask_yes_no(text);
  }
  // Shows the text and returns at once.
  virtual std::expected<void, std::string> show_notice_box(std::string_view text) = 0;
  virtual std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()> on_end) = 0;
};

// Pop-ups when no display can be opened: consent is refused, the rest skipped.
class NoDisplayPopups final : public ConsolePopups {
 public:
  explicit NoDisplayPopups(std::string why) : why_(std::move(why)) {}
  std::expected<bool, std::string> ask_yes_no(std::string_view) override { return std::unexpected(why_); }
  std::expected<void, std::string> show_notice_box(std::string_view) override { return std::unexpected(why_); }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string, std::function<void()>) override {
    return std::unexpected(why_);
  }

 private:
  std::string why_;
};

struct ConsentQuestion {
  std::string name;
  std::string email;
  std::string company;
  std::vector<std::string> permissions;
  bool unattended = false;  // the authorization asks for unattended access
  std::string session_id;   // base64url, as in the session's events
  // What the window's countdown shows: the session's own consent time-out,
  // shorter than the wait so that the session's timer is the one that refuses.
  std::optional<std::chrono::seconds> shown_timeout;
};

// The window side of window mode, as the run and the front end call it.
class GuiBridge {
 public:
  virtual ~GuiBridge() = default;
  virtual void set_command_sink(std::function<void()> sink) = 0;
  virtual void post_notice(std::string_view kind, std::optional<std::string_view> value) = 0;
  virtual void show_offer(std::string_view public_id, std::string_view code_display, std::uint64_t minutes) = 0;
  virtual void show_session_active(const std::vector<std::string>& permissions) = 0;
  virtual void show_session_ended() = 0;
  virtual void show_finish(std::string_view reason_name, std::uint8_t exit_code,
                           std::optional<std::string_view> error_code) = 0;
  // Blocks until the user decides or the limit passes; none means refused.
  virtual std::optional<std::vector<std::string>> request_consent(const ConsentQuestion& question,
                                                                  std::chrono::milliseconds wait_limit) = 0;
};

struct OperatorIdentity {
  std::string name;
  std::string email;
  std::string company;
};

struct ExchangeFlags {
  std::atomic<bool> code_confirmed{false};
  std::atomic<bool> code_locked{false};
};

// Operator texts come from the service: controls and bidirectional overrides
// are removed and the text is cut to `max_chars` characters.
std::string sanitize_display_text(std::string_view text, std::size_t max_chars = 128);
// "123 456 789 0": groups of three from the left.
std::string group_support_id(std::string_view id);

struct FrontEndOptions {
  // Where user texts go (standard output by default).
  std::function<void(std::string_view)> print_line;
  // How long the finish waits for its notice box in console mode.
  std::chrono::milliseconds finish_pause{4000};
  // How long the finish waits for consent boxes still up to go away first.
  std::chrono::milliseconds question_close_wait{1000};
  std::shared_ptr<ConsolePopups> popups;  // console mode; none: no display
};

class FrontEnd {
 public:
  static std::shared_ptr<FrontEnd> create(CommandSender end_sender, std::shared_ptr<GuiBridge> bridge,
                                          FrontEndOptions options = {});

  bool use_popups() const noexcept { return use_popups_; }
  GuiBridge* bridge() const noexcept { return bridge_.get(); }
  const CommandSender& end_sender() const noexcept { return end_sender_; }

  void print_line(std::string_view text) const;
  void front_end_notice(std::string_view kind, std::optional<std::string_view> value = std::nullopt) const;
  void print_offer_screen(std::string_view public_id, std::string_view code_display, std::uint64_t minutes) const;
  void present_finish(std::string_view reason_name, std::uint8_t exit_code, std::string_view user_message,
                      std::optional<std::string_view> error_code) const;

  // Session events the front end acts on.
  void on_consent_rejected();
  void on_consent_timeout();
  void on_revoked();
  void on_pake_succeeded(ExchangeFlags& flags);
  void on_pake_failed(ExchangeFlags& flags, bool code_locked);
  void on_session_active(const std::vector<std::string>& permissions);
  // Also closes the session's consent box when it is still up (console mode);
  // one asked later for that session is not shown.
  void on_session_ended(SessionEndReason reason, std::string_view session_id = {});

  // The consent question; none means refused. Console mode asks with a Yes/No
  // box that waits without limit; window mode asks the window within `wait_limit`.
  // A stop request closes the console's box (the session gave up waiting).
  std::optional<std::vector<std::string>> prompt_consent(const ConsentQuestion& question,
                                                         std::chrono::milliseconds wait_limit = std::chrono::seconds(65),
                                                         std::stop_token stop = {});

  // One line of standard input: true when it ends the engagement.
  bool handle_console_line(std::string_view line);
  // Reads lines from `in` until its end, a read error or `stop`; never sends
  // anything at the end. A stop is seen between lines.
  void console_command_loop(std::FILE* in, std::stop_token stop = {});

 private:
  FrontEnd(CommandSender s, std::shared_ptr<GuiBridge> b, FrontEndOptions o);

  CommandSender end_sender_;
  std::shared_ptr<GuiBridge> bridge_;
  FrontEndOptions options_;
  bool use_popups_;
  std::mutex identity_mutex_;
  std::optional<OperatorIdentity> identity_;
  std::mutex indicator_mutex_;
  std::unique_ptr<SessionIndicator> indicator_;
  std::atomic<bool> session_shown_{false};
  // Consent boxes up (by session) and the sessions that have ended, whose
  // questions are never shown.
  mutable std::mutex questions_mutex_;
  mutable std::condition_variable questions_done_;
  std::vector<std::pair<std::string, std::shared_ptr<QuestionCloser>>> questions_;
  std::vector<std::string> ended_sessions_;
};

// Starts the thread that reads standard input for the engagement's life; the
// run's end stops and joins it.
void start_console_command_thread(kz::base::ThreadOwner& threads, const std::shared_ptr<FrontEnd>& front_end);

// Longest console line kept; every command is a few letters.
inline constexpr std::size_t kConsoleLineLimit = 4096;

// Reads one line (line feed and a carriage return before it removed); none at
// end of input, on a read error or when the line is not valid UTF-8. A line
// longer than kConsoleLineLimit is read to its end but kept as an empty line:
// it is no command, and its first part alone might look like one.
std::optional<std::string> read_console_line(std::FILE* in);
// Unicode white space trimmed, ASCII letters lowered.
std::string normalize_command(std::string_view line);

}  // namespace kovra_wz
