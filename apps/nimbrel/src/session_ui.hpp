// The two front-end interfaces the agent session calls, over the FrontEnd:
// the observer of session events and the consent prompt.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "front_end.hpp"
#include "kz/core/session_events.hpp"

namespace kovra_wz {

class FrontEndObserver final : public kz::core::SessionObserver {
 public:
  FrontEndObserver(std::shared_ptr<FrontEnd> front_end, std::shared_ptr<ExchangeFlags> flags)
      : front_end_(std::move(front_end)), flags_(std::move(flags)) {}
  void on_event(kz::core::SessionEvent event) override;

 private:
  std::shared_ptr<FrontEnd> front_end_;
  std::shared_ptr<ExchangeFlags> flags_;
};

class FrontEndPrompt final : public kz::core::ConsentPrompt {
 public:
  // `wait_limit`: how long the window may take to answer (the session's own
  // time-out plus 5 s); `shown_timeout`: the session's own, which the window counts down.
  FrontEndPrompt(std::shared_ptr<FrontEnd> front_end, std::chrono::milliseconds wait_limit,
                 std::optional<std::chrono::seconds> shown_timeout = std::nullopt)
      : front_end_(std::move(front_end)), wait_limit_(wait_limit), shown_timeout_(shown_timeout) {}
  std::optional<std::vector<std::string>> ask(kz::core::ConsentRequest request) override;
  // A session that stops waiting closes its box.
  std::optional<std::vector<std::string>> ask(kz::core::ConsentRequest request, std::stop_token stop) override;

 private:
  std::shared_ptr<FrontEnd> front_end_;
  std::chrono::milliseconds wait_limit_;
  std::optional<std::chrono::seconds> shown_timeout_;
};

// The console pop-ups on the desktop; each call fails when no display can be
// opened. Their own threads (notice box, indicator) run on `threads`.
std::shared_ptr<ConsolePopups> desktop_popups(std::shared_ptr<kz::base::ThreadOwner> threads);

// An entry point of the window module beside the executable, loaded on first use.
std::expected<void*, std::string> window_module_entry(const char* symbol);

}  // namespace kovra_wz
