// The consent step: the front end's prompt runs on a thread of its own (never
// joined, so a stale prompt holds up neither a later session nor the process
// exit) while the session keeps serving its other sources; the step gives up
// after the consent time-out and discards a later answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kz/core/clock.hpp"
#include "kz/core/session_events.hpp"
#include "kz/base/channel.hpp"

namespace kz::core {

struct ConsentOutcome {
  struct Accepted { std::vector<std::string> permissions; };
  struct Rejected {};
  struct TimedOut {};
  using Value = std::variant<Accepted, Rejected, TimedOut>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  ConsentOutcome(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant
  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const noexcept { return std::get_if<T>(&value); }
};

class ConsentStep {
 public:
  // Nothing runs until the first poll.
  ConsentStep(ConsentRequest request, Duration timeout, std::shared_ptr<ConsentPrompt> prompt);
  ConsentStep(const ConsentStep&) = delete;
  ConsentStep& operator=(const ConsentStep&) = delete;

  // The first poll starts the prompt's thread and sets the deadline from
  // `now`. A finished prompt decides before the deadline is looked at.
  std::optional<ConsentOutcome> poll(Instant now);
  bool started() const noexcept { return started_; }
  std::optional<Instant> deadline() const noexcept { return deadline_; }
  // The prompt's answer queue, so a waiting session wakes when it answers.
  kz::base::Subscription subscribe(const std::shared_ptr<kz::base::Waker>& waker) const;

 private:
  using Answer = std::optional<std::vector<std::string>>;

  std::optional<ConsentRequest> request_;
  Duration timeout_;
  std::shared_ptr<ConsentPrompt> prompt_;
  kz::base::Receiver<Answer> answer_;
  bool started_ = false;
  bool done_ = false;
  std::optional<Instant> deadline_;
};

}  // namespace kz::core
