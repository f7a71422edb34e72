#include "kz/gui/bridge.hpp"

#include "kz/base/utf8.hpp"

namespace kz::gui {

// The consent request's reply: one choice at most, from a sender that may go
// away without one (the request was dropped) to a receiver that may stop
// waiting (timed out).
struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ConsentChoice> choice;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class GuiBridge::ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> s) : state_(std::move(s)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
  }
  // false when the waiting side is gone.
  bool send(ConsentChoice c) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->choice) return false;
      state_->choice = c;
    }
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ReplyState> state_;
};

std::string_view display(GuiError e) noexcept {
  switch (e) {
    case GuiError::InvalidDecision: return "decisão inválida";
    case GuiError::NoSuchRequest: return "pedido de acesso inexistente ou já encerrado";
    case GuiError::NothingToEnd: return "nada a encerrar";
  }
  return "erro";
}

std::string group_support_id_display(std::string_view support_id) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < support_id.size();) {
    char32_t cp = 0;
    std::size_t n = kz::base::decode_utf8(support_id, i, cp);
    if (n == 0) {
      chars.push_back(support_id.substr(i, 1));  // kept as it came; the painter shows a replacement
      ++i;
      continue;
    }
    if (!kz::base::is_unicode_white_space(cp)) chars.push_back(support_id.substr(i, n));
    i += n;
  }
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % 3 == 0) out += ' ';
    out += chars[i];
  }
  return out;
}

std::string group_code_display(std::string_view code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out;
  if (digits.size() == 10) return digits.substr(0, 4) + ' ' + digits.substr(4, 4) + ' ' + digits.substr(8, 2);
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    if (i > 0) out += ' ';
    out += digits.substr(i, 4);
  }
  return out;
}

std::shared_ptr<GuiBridge> create_bridge(bool stavel_mode) { return std::make_shared<GuiBridge>(stavel_mode); }

GuiBridge::GuiBridge(bool stavel_mode) { view_.stavel_mode = stavel_mode; }
GuiBridge::~GuiBridge() = default;

template <typename F>
void GuiBridge::change_and_wake(F&& change) {
  {
    std::lock_guard lock(view_mutex_);
    change();
    ++view_.revision;
  }
  notify_window();
}

void GuiBridge::show_offer(std::string_view support_id, std::string_view code, std::uint64_t validity_minutes) {
  OfferView offer{group_support_id_display(support_id), group_code_display(code), validity_minutes};
  change_and_wake([&] { view_.offer = std::move(offer); });
}

void GuiBridge::post_notice(std::string_view kind, std::optional<std::string_view> value) {
  Notice n{std::string(kind), value ? std::optional<std::string>(std::string(*value)) : std::nullopt};
  change_and_wake([&] { view_.notice = std::move(n); });
}

std::optional<std::vector<std::string>> GuiBridge::request_consent(const ConsentRequest& request,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::optional<std::chrono::seconds> shown_timeout) {
  auto state = std::make_shared<ReplyState>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(view_mutex_);
    id = next_request_id_++;
    pending_.emplace(id, Pending{std::make_unique<ReplySender>(state),
                                 OperatorIdentity{request.name, request.email, request.company}});
    auto secs = shown_timeout ? shown_timeout->count()
                              : std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    view_.consent = ConsentView{request.name,
                                request.email,
                                request.company,
                                request.permissions,
                                id,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs)),
                                request.unattended,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    0, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()))};
    view_.notice.reset();
    ++view_.revision;
  }
  notify_window();

  std::optional<ConsentChoice> choice;
  {
    std::unique_lock lock(state->mutex);
    auto ready = [&] { return state->choice.has_value() || state->sender_gone; };
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
      state->cv.wait(lock, ready);  // too far to add to the clock: no limit
    } else {
      state->cv.wait_until(lock, now + timeout, ready);
    }
    choice = state->choice;
    state->receiver_gone = true;
  }

  {
    std::unique_ptr<ReplySender> dropped;  // destroyed after the lock
    {
      std::lock_guard lock(view_mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        dropped = std::move(it->second.sender);
        pending_.erase(it);
      }
      if (view_.consent && view_.consent->request_id == id) view_.consent.reset();
      if (!choice && !view_.finish) view_.notice = Notice{"consent_timeout", std::nullopt};
      ++view_.revision;
    }
  }
  notify_window();

  if (!choice) return std::nullopt;
  switch (*choice) {
    case ConsentChoice::Allow:
      if (request.permissions.empty()) return std::nullopt;
      return request.permissions;
    case ConsentChoice::ViewOnly:
      for (const auto& p : request.permissions) {
        if (p == "view") return std::vector<std::string>{"view"};
      }
      return std::nullopt;
    case ConsentChoice::Deny:
      return std::nullopt;
  }
  return std::nullopt;
}

void GuiBridge::show_session_active(const std::vector<std::string>& permissions) {
  change_and_wake([&] {
    view_.session = SessionView{permissions, accepted_operator_};
    view_.notice.reset();
  });
}

void GuiBridge::show_session_ended() {
  change_and_wake([&] {
    if (view_.session) view_.notice = Notice{"session_ended", std::nullopt};
    view_.session.reset();
    accepted_operator_.reset();
  });
}

void GuiBridge::show_finish(std::string_view reason, std::uint8_t exit_code,
                            std::optional<std::string_view> error_code) {
  std::unordered_map<std::uint64_t, Pending> dropped;  // senders go after the lock: each waiter returns
  change_and_wake([&] {
    view_.finish = Finish{std::string(reason),
                          error_code ? std::optional<std::string>(std::string(*error_code)) : std::nullopt, exit_code};
    view_.consent.reset();
    view_.session.reset();
    view_.offer.reset();
    dropped = std::move(pending_);
    pending_.clear();
  });
  dropped.clear();
}

void GuiBridge::set_command_sink(CommandSink sink) {
  auto shared = std::make_shared<CommandSink>(std::move(sink));
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(shared);
}

void GuiBridge::set_stavel_info(StavelView info) {
  change_and_wake([&] { view_.stavel = std::move(info); });
}

void GuiBridge::attach_window(WakeCallback callback) {
  auto shared = std::make_shared<WakeCallback>(std::move(callback));
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = std::move(shared);
  }
  notify_window();
}

BridgeSnapshot GuiBridge::snapshot() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

std::expected<void, GuiError> GuiBridge::apply_consent_decision(std::uint64_t request_id, std::string_view decision) {
  ConsentChoice choice;
  if (decision == "allow") {
    choice = ConsentChoice::Allow;
  } else if (decision == "view_only") {
    choice = ConsentChoice::ViewOnly;
  } else if (decision == "deny") {
    choice = ConsentChoice::Deny;
  } else {
    return std::unexpected(GuiError::InvalidDecision);
  }
  std::unique_ptr<ReplySender> sender;
  {
    std::lock_guard lock(view_mutex_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::unexpected(GuiError::NoSuchRequest);
    sender = std::move(it->second.sender);
    if (choice == ConsentChoice::Deny) {
      view_.notice = Notice{"consent_rejected", std::nullopt};
    } else {
      accepted_operator_ = it->second.who;
    }
    pending_.erase(it);
  }
  if (!sender->send(choice)) return std::unexpected(GuiError::NoSuchRequest);
  return {};
}

std::expected<void, GuiError> GuiBridge::request_end_session() {
  std::shared_ptr<CommandSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  if (!sink || !*sink) return std::unexpected(GuiError::NothingToEnd);
  end_pending_consents();
  (*sink)();
  return {};
}

void GuiBridge::end_pending_consents() {
  std::unordered_map<std::uint64_t, Pending> taken;
  {
    std::lock_guard lock(view_mutex_);
    taken = std::move(pending_);
    pending_.clear();
  }
  for (auto& [id, p] : taken) (void)p.sender->send(ConsentChoice::Deny);
}

void GuiBridge::notify_window() {
  BridgeSnapshot snap = snapshot();
  std::shared_ptr<WakeCallback> cb;
  {
    std::lock_guard lock(wake_mutex_);
    cb = wake_;
  }
  if (cb && *cb) (*cb)(snap);
}

std::uint8_t gui_exit_code(const BridgeSnapshot& snapshot) noexcept {
  return snapshot.finish ? snapshot.finish->exit_code : 0;
}

}  // namespace kz::gui
