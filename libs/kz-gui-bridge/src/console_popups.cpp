#include "kz/gui/console_popups.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kz/base/log.hpp"
#include "kz/platform/message_box.hpp"
#include "kz/platform/window_system.hpp"

namespace kz::gui {

namespace pf = kz::platform;

struct BoxCloser::State {
  std::mutex mutex;
  bool closed = false;
  pf::WindowHandle window;  // empty until the box exists
};

struct IndicatorHandle::Cell {
  std::uint64_t generation = 0;
  mutable std::mutex mutex;
  pf::WindowHandle window;  // empty until the window exists
};

namespace {

// The process-wide close-callback slot. It remembers which indicator put the
// callback there, so that hiding an older indicator cannot disarm the end
// button of a newer one.
struct Slot {
  std::mutex mutex;
  CloseCallback callback;
  std::uint64_t owner = 0;
};

Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

std::atomic<std::uint64_t> next_generation{1};

void put_callback(CloseCallback cb, std::uint64_t owner) {
  CloseCallback old;
  {
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().callback, std::move(cb));
    slot().owner = owner;
  }
  // `old` is dropped here, unrun and outside the lock.
}

void drop_callback_of(std::uint64_t owner) {
  CloseCallback old;
  {
    std::lock_guard lock(slot().mutex);
    if (slot().owner != owner) return;
    old = std::exchange(slot().callback, nullptr);
    slot().owner = 0;
  }
}

PopupError to_popup_error(const pf::WsError& e) { return PopupError{e.display()}; }

kz::base::ThreadOwner& owner_of(const PopupOptions& options) {
  static kz::base::ThreadOwner process_wide;
  return options.threads != nullptr ? *options.threads : process_wide;
}

// The window a closer closes, once it exists; a close that came first posts
// itself to the new window.
std::function<void(const pf::WindowHandle&)> closed_by(const BoxCloser& closer) {
  return [state = closer.state()](const pf::WindowHandle& window) {
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      state->window = window;
      closed = state->closed;
    }
    if (closed) window.post(pf::wm::kClose);
  };
}

ShownPopup to_shown(const pf::MessageBoxShown& s) {
  ShownPopup p;
  p.window = s.window;
  p.text_rect = s.text_rect;
  for (const auto& b : s.buttons) p.buttons.push_back({b.label, b.rect});
  return p;
}

struct IndicatorLayout {
  pf::Size client;
  pf::Rect label;
  pf::Rect button;
  pf::FontSpec font;
};

// Geometry at 96 DPI: the label at (12, 10), 404 x 74, the button at
// (155, 90), 110 x 30; each length scaled to the screen's DPI.
IndicatorLayout indicator_layout(int dpi) {
  auto px = [dpi](int n) { return pf::scale_px(n, dpi); };
  IndicatorLayout l;
  l.client = {px(428), px(132)};
  l.label = {px(12), px(10), px(12) + px(404), px(10) + px(74)};
  l.button = {px(155), px(90), px(155) + px(110), px(90) + px(30)};
  l.font = pf::FontSpec{pf::FontFace::Sans, pf::font_em_px(90, dpi), 400};
  return l;
}

void apply_indicator(pf::Window& w, const std::string& text, const IndicatorLayout& l) {
  w.clear_controls();
  w.add_label(pf::LabelSpec{text, l.label, l.font, 0x000000, 0xF0F0F0, false, false, true});
  w.add_button(pf::ButtonSpec{std::string(kEndButtonText), l.button, kEndButtonId, l.font, true, true});
}

std::expected<void, PopupError> run_indicator_on(pf::WindowSystem& ws, std::string text, const IndicatorHandle& handle,
                                                 const std::function<void(const ShownPopup&)>& on_shown,
                                                 std::stop_token stop = {}) {
  const std::uint64_t generation = handle.cell()->generation;
  IndicatorLayout layout = indicator_layout(ws.dpi());
  pf::WindowSpec spec;
  spec.class_name = std::string(kIndicatorClass);
  spec.title = std::string(kIndicatorTitle);
  spec.x = indicator_left(ws.screen_size().width, ws.dpi());
  spec.y = pf::scale_px(24, ws.dpi());
  spec.width = layout.client.width;
  spec.height = layout.client.height;
  spec.type = pf::WindowType::Utility;
  spec.decorated = true;
  spec.topmost = true;
  spec.skip_taskbar = true;
  // It must not take the keyboard from what the user is doing.
  spec.activate_on_show = false;
  spec.dialog_keys = false;
  spec.background = 0xF0F0F0;
  spec.visible = false;
  spec.proc = [&ws, &text, &layout, generation](pf::Window& w,
                                                 const pf::Message& m) -> std::optional<std::int64_t> {
    switch (m.message) {
      case pf::wm::kCommand:
        if (m.wparam == static_cast<std::uint64_t>(kEndButtonId)) {
          run_close_callback();
          w.destroy();
        }
        return 0;
      case pf::wm::kClose:
        run_close_callback();
        w.destroy();
        return 0;
      case kIndicatorCloseMessage:
        drop_callback_of(generation);
        w.destroy();
        return 0;
      case pf::wm::kDestroy:
        ws.post_quit(0);
        return 0;
      case pf::wm::kDpiChanged:
        layout = indicator_layout(static_cast<int>(m.wparam));
        apply_indicator(w, text, layout);
        w.resize_client(layout.client.width, layout.client.height);
        w.move(indicator_left(ws.screen_size().width, static_cast<int>(m.wparam)),
               pf::scale_px(24, static_cast<int>(m.wparam)));
        return 0;
      default:
        return std::nullopt;
    }
  };
  auto created = ws.create_window(std::move(spec));
  if (!created) return std::unexpected(to_popup_error(created.error()));
  pf::Window* window = *created;
  const pf::WindowId id = window->id();
  apply_indicator(*window, text, layout);
  window->show();
  {
    std::lock_guard lock(handle.cell()->mutex);
    handle.cell()->window = window->handle();
  }
  // A stop closes it as hiding does (at once when it came before the window).
  std::stop_callback on_stop(stop, [&handle] { handle.post(kIndicatorCloseMessage); });
  bool shown = false;
  for (;;) {
    auto m = ws.get_message();
    if (!m) return std::unexpected(to_popup_error(m.error()));
    if (m->message == pf::wm::kQuit) return {};
    ws.dispatch(*m);
    if (!shown && m->window == id && m->message == pf::wm::kPaint && ws.find(id) != nullptr) {
      shown = true;
      if (on_shown) {
        ws.sync();
        on_shown(ShownPopup{id, {{std::string(kEndButtonText), layout.button}}, layout.label});
      }
    }
  }
}

}  // namespace

BoxCloser::BoxCloser() : state_(std::make_shared<State>()) {}

void BoxCloser::close() const {
  pf::WindowHandle window;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    window = state_->window;
  }
  // A box that is gone already refuses the post; nothing is left to close.
  if (window) window.post(pf::wm::kClose);
}

bool BoxCloser::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

IndicatorHandle::IndicatorHandle() : cell_(std::make_shared<Cell>()) {}

std::uint64_t IndicatorHandle::window() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->window.id();
}

bool IndicatorHandle::post(std::uint32_t message) const {
  pf::WindowHandle w;
  {
    std::lock_guard lock(cell_->mutex);
    w = cell_->window;
  }
  return w.id() != 0 && w.post(message);
}

int indicator_left(int screen_width, int dpi) {
  int x = screen_width - pf::scale_px(464, dpi);
  return x > 0 ? x : 0;
}

std::expected<bool, PopupError> ask_yes_no(std::string_view text, const PopupOptions& options) {
  pf::MessageBoxSpec spec;
  spec.text = std::string(text);
  spec.caption = std::string(kYesNoTitle);
  spec.class_name = std::string(kYesNoClass);
  spec.buttons = pf::BoxButtons::YesNo;
  spec.default_button = 1;  // "Não"
  spec.icon = pf::BoxIcon::Warning;
  spec.topmost = true;
  spec.set_foreground = true;
  spec.system_modal = true;
  pf::MessageBoxOptions box_options;
  box_options.display = options.display;
  if (options.on_shown) {
    box_options.on_shown = [cb = options.on_shown](const pf::MessageBoxShown& s) { cb(to_shown(s)); };
  }
  if (options.closer) {
    if (options.closer->closed()) return false;
    // A close that comes between the check above and here finds no window
    // yet, so the box posts it to itself.
    box_options.on_created = closed_by(*options.closer);
  }
  auto answer = pf::message_box(spec, box_options);
  if (!answer) return std::unexpected(to_popup_error(answer.error()));
  return *answer == pf::kIdYes;
}

std::expected<void, PopupError> show_notice_box(std::string text, const PopupOptions& options) {
  auto ws = pf::WindowSystem::open(pf::WindowSystemOptions{options.display});
  if (!ws) return std::unexpected(to_popup_error(ws.error()));
  pf::MessageBoxSpec spec;
  spec.text = std::move(text);
  spec.caption = std::string(kProductTitle);
  spec.class_name = std::string(kNoticeClass);
  spec.buttons = pf::BoxButtons::Ok;
  spec.icon = pf::BoxIcon::Information;
  spec.topmost = true;
  spec.set_foreground = true;
  std::function<void(const pf::MessageBoxShown&)> shown;
  if (options.on_shown) shown = [cb = options.on_shown](const pf::MessageBoxShown& s) { cb(to_shown(s)); };
  auto started = owner_of(options).start(
      [ws = std::move(*ws), spec = std::move(spec), shown = std::move(shown)](std::stop_token stop) mutable {
        BoxCloser closer;
        std::stop_callback on_stop(stop, [closer] { closer.close(); });
        auto done = pf::message_box(*ws, spec, shown, closed_by(closer));
        if (!done) kz::base::logger("kovra_wz::ui")->warn("aviso indisponível: {}", done.error());
      });
  if (!started) return std::unexpected(PopupError{"a execução está terminando"});
  return {};
}

std::expected<IndicatorHandle, PopupError> show_session_indicator(std::string text, CloseCallback on_close,
                                                                  const IndicatorOptions& options) {
  auto ws = pf::WindowSystem::open(pf::WindowSystemOptions{options.popup.display});
  if (!ws) return std::unexpected(to_popup_error(ws.error()));
  IndicatorHandle handle;
  const std::uint64_t generation = next_generation.fetch_add(1);
  handle.cell()->generation = generation;
  put_callback(std::move(on_close), generation);
  auto started = owner_of(options.popup).start([ws = std::move(*ws), text = std::move(text), handle,
                                                 shown = options.popup.on_shown,
                                                 unavailable = options.on_unavailable](std::stop_token stop) mutable {
    auto ran = run_indicator_on(*ws, std::move(text), handle, shown, stop);
    if (!ran) {
      // Its window is gone or never came: nothing can run the callback it put.
      drop_callback_of(handle.cell()->generation);
      if (unavailable) {
        unavailable(ran.error());
      } else {
        kz::base::logger("kovra_wz::ui")->warn("indicador de sessão indisponível: {}", ran.error());
      }
    }
  });
  if (!started) {
    drop_callback_of(generation);
    return std::unexpected(PopupError{"a execução está terminando"});
  }
  return handle;
}

void hide_session_indicator(const IndicatorHandle& handle, const IndicatorSettings& settings) {
  for (int i = 0; i < settings.hide_poll_count && handle.window() == 0; ++i) {
    std::this_thread::sleep_for(settings.hide_poll_interval);
  }
  // A window that is gone (or never came) can no longer drop its callback itself.
  if (handle.window() == 0 || !handle.post(kIndicatorCloseMessage)) drop_callback_of(handle.cell()->generation);
}

std::expected<void, PopupError> run_indicator_window(std::string_view text, const IndicatorHandle& handle,
                                                     const PopupOptions& options) {
  auto ws = pf::WindowSystem::open(pf::WindowSystemOptions{options.display});
  if (!ws) return std::unexpected(to_popup_error(ws.error()));
  return run_indicator_on(**ws, std::string(text), handle, options.on_shown);
}

void run_close_callback() {
  CloseCallback cb;
  {
    std::lock_guard lock(slot().mutex);
    cb = std::exchange(slot().callback, nullptr);
    slot().owner = 0;
  }
  if (cb) cb();
}

}  // namespace kz::gui
