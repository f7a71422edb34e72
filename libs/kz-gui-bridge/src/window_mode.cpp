#include "kz/gui/window_mode.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kz::gui {

std::uint8_t run_gui_mode(WindowModeHooks hooks) {
  auto bridge = create_bridge(false);
  WindowShell::Options options;
  options.display = hooks.display;
  options.shell = hooks.shell;
  options.shell.with_tray = false;  // no notification-area icon in this program
  auto shell = WindowShell::create_main_window(bridge, std::move(options));
  if (!shell) {
    fmt::print(stderr, "janela indisponível ({}); use --console\n", shell.error());
    std::fflush(stderr);
    if (hooks.write_log_line) hooks.write_log_line(fmt::format("janela indisponível: {}", shell.error()));
    return 1;
  }
  if (hooks.on_created) hooks.on_created(**shell);

  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread worker([run = std::move(hooks.run_worker), bridge, done] {
    if (run) run(bridge);
    {
      std::lock_guard lock(done->mutex);
      done->done = true;
    }
    done->cv.notify_all();
  });

  (*shell)->run_message_loop();
  shell->reset();
  const std::uint8_t code = gui_exit_code(bridge->snapshot());

  // The window is gone: a run still going is asked to end, and waited for a
  // little; one that does not end by then must not hold up the exit.
  std::unique_lock lock(done->mutex);
  if (!done->done) {
    lock.unlock();
    (void)bridge->request_end_session();
    lock.lock();
    done->cv.wait_for(lock, hooks.worker_grace, [&] { return done->done; });
  }
  if (!done->done) {
    lock.unlock();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  lock.unlock();
  worker.join();
  return code;
}

}  // namespace kz::gui
