// Translation over arbitrary message sequences. Each message is built from a
// few bytes (kind, fields, a key name from the table or raw text); what comes
// out is checked against a model of what is held: no release of anything not
// pressed, no second press of a held button, positions and wheel steps within
// bounds, and after release_all_input nothing is left held. Every event also
// goes through the record conversion, which must tag it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "kz/input/inject.hpp"
#include "kz/input/key_table.hpp"
#include "kz/input/translate.hpp"

namespace {

using kz::input::InputEvent;
using kz::input::InputMsg;

class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  template <typename T>
  T raw() {
    T v{};
    std::uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = u8();
    std::memcpy(&v, b, sizeof(T));
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

InputMsg next_message(Bytes& in) {
  switch (in.u8() % 5) {
    case 0: return InputMsg::Move{in.u8() % 8 == 0 ? in.raw<std::uint64_t>() : in.u8(), in.raw<double>(), in.raw<double>()};
    case 1: return InputMsg::ButtonMsg{(in.u8() & 1) != 0, static_cast<kz::input::Button>(in.u8() % 3)};
    case 2: return InputMsg::Wheel{in.raw<std::int32_t>(), in.raw<std::int32_t>()};
    case 3: {
      const bool down = (in.u8() & 1) != 0;
      const auto pick = in.u8();
      const auto table = kz::input::key_table();
      if (pick < 0xF0) return InputMsg::Key{down, std::string(table[pick % table.size()].code)};
      std::string text;
      for (auto n = pick & 0x0F; n > 0; --n) text.push_back(static_cast<char>(in.u8()));
      return InputMsg::Key{down, std::move(text)};
    }
    default: return InputMsg::ReleaseAll{};
  }
}

struct NullApi final : kz::platform::InputApi {
  std::uint32_t send_input(std::uint32_t count, const kz::platform::Input*, int) override { return count; }
  int get_system_metrics(int index) override { return index == kz::platform::SM_CXVIRTUALSCREEN ? 3840 : 1080; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  kz::input::InputState state;
  std::set<kz::input::ScanCode> keys;
  std::set<std::uint8_t> buttons;
  NullApi api;
  const kz::input::MonitorRect monitor{1920, 0, 1920, 1080};

  auto follow = [&](const std::vector<InputEvent>& events) {
    for (const auto& e : events) {
      if (const auto* k = e.get<InputEvent::Key>()) {
        const kz::input::ScanCode sc{k->scan, k->extended};
        if (k->down) {
          keys.insert(sc);
        } else {
          check(keys.erase(sc) == 1);
        }
      } else if (const auto* b = e.get<InputEvent::Button>()) {
        check(b->button <= 2);
        check(b->down ? buttons.insert(b->button).second : buttons.erase(b->button) == 1);
      } else if (const auto* m = e.get<InputEvent::Move>()) {
        check(m->x >= 0.0 && m->x <= 1.0 && m->y >= 0.0 && m->y <= 1.0);
      } else if (const auto* w = e.get<InputEvent::Wheel>()) {
        check(std::abs(w->dx) <= 10 && std::abs(w->dy) <= 10);
      }
      const auto r = kz::input::input_event_to_win32(monitor, e, api);
      check((r.type == kz::platform::INPUT_KEYBOARD ? r.ki.dwExtraInfo : r.mi.dwExtraInfo) == kz::input::kInjectionTag);
    }
    check(kz::input::inject_input_events(api, monitor, events) == events.size());
    check(keys == state.pressed_keys && buttons == state.pressed_buttons);
  };

  while (!in.empty()) follow(kz::input::translate_input(state, next_message(in)));
  follow(kz::input::release_all_input(state));
  check(keys.empty() && buttons.empty() && state.pressed_keys.empty() && state.pressed_buttons.empty());
  return 0;
}
