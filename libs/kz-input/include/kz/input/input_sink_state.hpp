// The agent's input sink: the translation state of one session and the
// rectangle of the monitor it streams, injecting through the SendInput seam.
// The rectangle is read again whenever the screen configuration changes, so
// the pointer keeps landing on the streamed monitor after a resolution
// change. Whatever is still held is let go when the sink goes away.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "kz/input/inject.hpp"
#include "kz/input/input_sink.hpp"
#include "kz/input/translate.hpp"

namespace kz::input {

// Asked before each batch that moves the pointer: the monitor's new rectangle
// when the screen configuration changed since the last call, else none.
using MonitorRefresh = std::function<std::optional<MonitorRect>()>;

class InputSinkState final : public InputSink {
 public:
  InputSinkState(std::shared_ptr<kz::platform::InputApi> system, MonitorRect monitor, MonitorRefresh refresh = {});
  ~InputSinkState() override;
  InputSinkState(const InputSinkState&) = delete;
  InputSinkState& operator=(const InputSinkState&) = delete;

  void apply_input(const InputMsg& message) override;
  void release_all() override;
  void clipboard_received(std::span<const std::uint8_t> data) override;
  void file_received(std::span<const std::uint8_t> data) override;

  const InputState& state() const noexcept { return state_; }
  const MonitorRect& monitor() const noexcept { return monitor_; }

 private:
  void inject(const std::vector<InputEvent>& events);

  InputState state_;
  MonitorRect monitor_;
  std::shared_ptr<kz::platform::InputApi> system_;
  MonitorRefresh refresh_;
};

}  // namespace kz::input
