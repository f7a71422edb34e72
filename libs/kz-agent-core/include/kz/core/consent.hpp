// The consent step: the front end's prompt runs on a thread of the run's
// thread owner while the session keeps serving its other sources; the step
// gives up after the consent time-out and discards a later answer. The step
// never joins the prompt: when the step goes, the prompt's stop token is
// requested and the owner joins the thread, within its bound, at the run's
// end, so a stale prompt holds up neither a later session nor the exit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kz/core/clock.hpp"
#include "kz/core/session_events.hpp"
#include "kz/base/channel.hpp"
#include "kz/base/thread_owner.hpp"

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
  ConsentStep(ConsentRequest request, Duration timeout, std::shared_ptr<ConsentPrompt> prompt,
              std::shared_ptr<kz::base::ThreadOwner> threads);
  ConsentStep(const ConsentStep&) = delete;
  ConsentStep& operator=(const ConsentStep&) = delete;
  // Abandons a prompt still open.
  ~ConsentStep();

  // The first poll starts the prompt's thread and sets the deadline from
  // `now`. A finished prompt decides before the deadline is looked at. When
  // no thread can be started (the run is ending) the step times out.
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
  std::shared_ptr<kz::base::ThreadOwner> threads_;
  std::optional<std::stop_source> prompt_stop_;
  kz::base::Receiver<Answer> answer_;
  bool started_ = false;
  bool done_ = false;
  std::optional<Instant> deadline_;
};

}  // namespace kz::core
