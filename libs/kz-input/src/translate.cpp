#include "kz/input/translate.hpp"

#include <algorithm>
#include <cmath>

namespace kz::input {
namespace {

struct Translator {
  InputState& state;
  std::vector<InputEvent> out;

  void operator()(const InputMsg::Move& m) {
    // The sequence check comes first, but a rejected move never moves last_seq.
    if (state.has_last_seq && m.seq <= state.last_seq) return;
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) return;
    state.has_last_seq = true;
    state.last_seq = m.seq;
    out.push_back(InputEvent::Move{std::clamp(m.x, 0.0, 1.0), std::clamp(m.y, 0.0, 1.0)});
  }

  void operator()(const InputMsg::ButtonMsg& m) {
    const auto button = static_cast<std::uint8_t>(m.b);
    if (m.down) {
      if (state.pressed_buttons.insert(button).second) out.push_back(InputEvent::Button{button, true});
    } else if (state.pressed_buttons.erase(button) != 0) {
      out.push_back(InputEvent::Button{button, false});
    }
  }

  void operator()(const InputMsg::Wheel& m) {
    out.push_back(InputEvent::Wheel{std::clamp(m.dx, -kMaxWheelSteps, kMaxWheelSteps),
                                    std::clamp(m.dy, -kMaxWheelSteps, kMaxWheelSteps)});
  }

  void operator()(const InputMsg::Key& m) {
    auto scan = key_code_to_scan(m.code);
    if (!scan) return;
    if (m.down) {
      // A repeated press is injected again: that is the operator's auto-repeat.
      state.pressed_keys.insert(*scan);
      out.push_back(InputEvent::Key{true, scan->extended, scan->scan});
    } else if (state.pressed_keys.erase(*scan) != 0) {
      out.push_back(InputEvent::Key{false, scan->extended, scan->scan});
    }
  }

  void operator()(const InputMsg::ReleaseAll&) { out = release_all_input(state); }
};

}  // namespace

std::vector<InputEvent> translate_input(InputState& state, const InputMsg& message) {
  Translator t{state, {}};
  std::visit(t, message.value);
  return std::move(t.out);
}

std::vector<InputEvent> release_all_input(InputState& state) {
  std::vector<InputEvent> out;
  out.reserve(state.pressed_keys.size() + state.pressed_buttons.size());
  for (const auto& k : state.pressed_keys) out.push_back(InputEvent::Key{false, k.extended, k.scan});
  for (auto b : state.pressed_buttons) out.push_back(InputEvent::Button{b, false});
  state.pressed_keys.clear();
  state.pressed_buttons.clear();
  return out;
}

}  // namespace kz::input
