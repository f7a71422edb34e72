#include "session_ui.hpp"

#include "kz/base/log.hpp"
#include "kz/gui/console_popups.hpp"
#include "kz/proto/base64url.hpp"

namespace kovra_wz {

void FrontEndObserver::on_event(kz::core::SessionEvent event) {
  kz::base::logger("kovra_wz::ui")->debug("auditoria local evento={}", event.debug_string());
  using E = kz::core::SessionEvent;
  if (event.is<E::ConsentRejected>()) {
    front_end_->on_consent_rejected();
  } else if (event.is<E::ConsentTimeout>()) {
    front_end_->on_consent_timeout();
  } else if (event.is<E::Revoked>()) {
    front_end_->on_revoked();
  } else if (event.is<E::PakeSucceeded>()) {
    front_end_->on_pake_succeeded(*flags_);
  } else if (const auto* failed = event.get<E::PakeFailed>()) {
    front_end_->on_pake_failed(*flags_, failed->code_locked);
  } else if (const auto* active = event.get<E::SessionActive>()) {
    front_end_->on_session_active(active->permissions);
  } else if (const auto* ended = event.get<E::SessionEnded>()) {
    front_end_->on_session_ended(ended->reason, ended->session_id);
  }
}

std::optional<std::vector<std::string>> FrontEndPrompt::ask(kz::core::ConsentRequest request) {
  ConsentQuestion q{std::move(request.name), std::move(request.email), std::move(request.company),
                    std::move(request.permissions), request.unattended,
                    kz::proto::encode_base64url(request.session_id)};
  return front_end_->prompt_consent(q, wait_limit_);
}

namespace {

class DesktopIndicator final : public SessionIndicator {
 public:
  explicit DesktopIndicator(kz::gui::IndicatorHandle handle) : handle_(std::move(handle)) {}
  void hide() override { kz::gui::hide_session_indicator(handle_); }

 private:
  kz::gui::IndicatorHandle handle_;
};

class DesktopPopups final : public ConsolePopups {
 public:
  std::expected<bool, std::string> ask_yes_no(std::string_view text) override {
    auto r = kz::gui::ask_yes_no(text);
    if (!r) return std::unexpected(r.error().text);
    return *r;
  }
  std::expected<bool, std::string> ask_closable_yes_no(std::string_view text,
                                                       const std::shared_ptr<QuestionCloser>& closer) override {
    kz::gui::BoxCloser box;
    if (!closer->on_close([box] { box.close(); })) return false;
    kz::gui::PopupOptions options;
    options.closer = box;
    auto r = kz::gui::ask_yes_no(text, options);
    if (!r) return std::unexpected(r.error().text);
    return *r;
  }
  std::expected<void, std::string> show_notice_box(std::string_view text) override {
    auto r = kz::gui::show_notice_box(std::string(text));
    if (!r) return std::unexpected(r.error().text);
    return {};
  }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()> on_end) override {
    auto r = kz::gui::show_session_indicator(std::move(label), std::move(on_end));
    if (!r) return std::unexpected(r.error().text);
    return std::make_unique<DesktopIndicator>(std::move(*r));
  }
};

}  // namespace

std::shared_ptr<ConsolePopups> desktop_popups() { return std::make_shared<DesktopPopups>(); }

}  // namespace kovra_wz
