#include "session_ui.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kz/base/log.hpp"
#include "kz/base/try.hpp"
#include "kz/proto/base64url.hpp"
#include "popups_module.hpp"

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
  return ask(std::move(request), std::stop_token{});
}

std::optional<std::vector<std::string>> FrontEndPrompt::ask(kz::core::ConsentRequest request, std::stop_token stop) {
  ConsentQuestion q{std::move(request.name), std::move(request.email), std::move(request.company),
                    std::move(request.permissions), request.unattended,
                    kz::proto::encode_base64url(request.session_id), shown_timeout_};
  return front_end_->prompt_consent(q, wait_limit_, std::move(stop));
}

std::expected<void*, std::string> window_module_entry(const char* symbol) {
  static std::mutex mutex;
  static std::optional<std::expected<void*, std::string>> module;
  std::lock_guard lock(mutex);
  if (!module) {
    module = [] -> std::expected<void*, std::string> {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::unexpected(fmt::format("módulo de janelas: {}", ec.message()));
      auto path = exe.parent_path() / kPopupsModuleName;
      // Never closed: the windows' threads and objects live as long as the process.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return std::unexpected(fmt::format("módulo de janelas: {}", ::dlerror()));
      return handle;
    }();
  }
  if (!*module) return std::unexpected(module->error());
  void* entry = ::dlsym(module->value(), symbol);
  if (entry == nullptr) return std::unexpected(fmt::format("módulo de janelas: {}", ::dlerror()));
  return entry;
}

namespace {

// Loads the pop-up module beside the executable on first use; a module that
// cannot be loaded fails each pop-up as a missing display does.
class LazyDesktopPopups final : public ConsolePopups {
 public:
  explicit LazyDesktopPopups(std::shared_ptr<kz::base::ThreadOwner> threads) : threads_(std::move(threads)) {}

  std::expected<bool, std::string> ask_yes_no(std::string_view text) override {
    KZ_TRY_ASSIGN(auto* popups, load());
    return popups->ask_yes_no(text);
  }
  std::expected<bool, std::string> ask_closable_yes_no(std::string_view text,
                                                       const std::shared_ptr<QuestionCloser>& closer) override {
    KZ_TRY_ASSIGN(auto* popups, load());
    return popups->ask_closable_yes_no(text, closer);
  }
  std::expected<void, std::string> show_notice_box(std::string_view text) override {
    KZ_TRY_ASSIGN(auto* popups, load());
    return popups->show_notice_box(text);
  }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()> on_end) override {
    KZ_TRY_ASSIGN(auto* popups, load());
    return popups->show_session_indicator(std::move(label), std::move(on_end));
  }

 private:
  std::expected<ConsolePopups*, std::string> load() {
    std::lock_guard lock(mutex_);
    if (!loaded_) loaded_ = open_module(threads_.get());
    if (!*loaded_) return std::unexpected(loaded_->error());
    return loaded_->value().get();
  }

  static std::expected<std::unique_ptr<ConsolePopups>, std::string> open_module(kz::base::ThreadOwner* threads) {
    KZ_TRY_ASSIGN(void* entry, window_module_entry(kPopupsEntryPoint));
    return std::unique_ptr<ConsolePopups>(reinterpret_cast<KovraWzNewDesktopPopups>(entry)(threads));
  }

  std::shared_ptr<kz::base::ThreadOwner> threads_;
  std::mutex mutex_;
  std::optional<std::expected<std::unique_ptr<ConsolePopups>, std::string>> loaded_;
};

}  // namespace

std::shared_ptr<ConsolePopups> desktop_popups(std::shared_ptr<kz::base::ThreadOwner> threads) {
  return std::make_shared<LazyDesktopPopups>(std::move(threads));
}

}  // namespace kovra_wz
