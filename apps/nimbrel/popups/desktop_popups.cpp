// The desktop pop-ups of console mode and the whole of window mode on the X11
// desktop, built as a module of their own so that X11, Cairo, Pango and GLib
// are loaded (and their constructors run) only when the agent first paints.
#include "kz/gui/console_popups.hpp"
#include "kz/gui/window_mode.hpp"
#include "popups_module.hpp"
#include "window_bridge.hpp"

namespace kovra_wz {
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
  explicit DesktopPopups(kz::base::ThreadOwner* threads) : threads_(threads) {}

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
    kz::gui::PopupOptions options;
    options.threads = threads_;
    auto r = kz::gui::show_notice_box(std::string(text), options);
    if (!r) return std::unexpected(r.error().text);
    return {};
  }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()> on_end) override {
    kz::gui::IndicatorOptions options;
    options.popup.threads = threads_;
    auto r = kz::gui::show_session_indicator(std::move(label), std::move(on_end), options);
    if (!r) return std::unexpected(r.error().text);
    return std::make_unique<DesktopIndicator>(std::move(*r));
  }

 private:
  kz::base::ThreadOwner* threads_;
};

}  // namespace
}  // namespace kovra_wz

extern "C" __attribute__((visibility("default"))) kovra_wz::ConsolePopups* kovra_wz_new_desktop_popups(
    kz::base::ThreadOwner* threads) {
  return new kovra_wz::DesktopPopups(threads);
}

// Window mode lives in the module too: it is the one mode that always paints.
extern "C" __attribute__((visibility("default"))) std::uint8_t kovra_wz_run_window_mode(
    const kovra_wz::WindowModeEntry& entry) {
  kz::gui::WindowModeHooks hooks;
  hooks.run_worker = [run = entry.run_agent](std::shared_ptr<kz::gui::GuiBridge> bridge) {
    run(std::make_shared<kovra_wz::WindowBridge>(std::move(bridge)));
  };
  hooks.write_log_line = entry.write_log_line;
  hooks.shell.language = kz::gui::ui_language();
  return kz::gui::run_gui_mode(std::move(hooks));
}
