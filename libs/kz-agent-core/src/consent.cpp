#include "kz/core/consent.hpp"

namespace kz::core {

ConsentStep::ConsentStep(ConsentRequest request, Duration timeout, std::shared_ptr<ConsentPrompt> prompt,
                         std::shared_ptr<kz::base::ThreadOwner> threads)
    : request_(std::move(request)), timeout_(timeout), prompt_(std::move(prompt)), threads_(std::move(threads)) {}

ConsentStep::~ConsentStep() {
  if (prompt_stop_) prompt_stop_->request_stop();
}

std::optional<ConsentOutcome> ConsentStep::poll(Instant now) {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    auto [sender, receiver] = kz::base::make_queue<Answer>(1);
    answer_ = std::move(receiver);
    // The thread owns the request and a share of the prompt; it answers into
    // a queue that may already be gone. A prompt that fails (throws) ends
    // without an answer: its sender goes and the step reads a time-out.
    prompt_stop_ = threads_->start([prompt = prompt_, request = std::move(*request_),
                                    sender = std::move(sender)](std::stop_token stop) mutable {
      sender.try_send(prompt->ask(std::move(request), stop));
    });
    request_.reset();
    if (now <= Instant::max() - timeout_) deadline_ = now + timeout_;
  }
  auto answer = answer_.try_recv();
  if (answer.status == kz::base::RecvStatus::Item) {
    done_ = true;
    if (*answer.item) return ConsentOutcome::Accepted{std::move(**answer.item)};
    return ConsentOutcome::Rejected{};
  }
  if (answer.status == kz::base::RecvStatus::Closed || (deadline_ && now >= *deadline_)) {
    done_ = true;
    answer_.reset();
    return ConsentOutcome::TimedOut{};
  }
  return std::nullopt;
}

kz::base::Subscription ConsentStep::subscribe(const std::shared_ptr<kz::base::Waker>& waker) const {
  return answer_.subscribe(waker);
}

}  // namespace kz::core
