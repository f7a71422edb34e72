// Two engines wired back to back in memory, for tests, benchmarks and fuzz
// targets: every datagram one sends is handed to the other at once.
#pragma once

#include <algorithm>
#include <expected>
#include <variant>

#include "kz/rtc/engine.hpp"

namespace kz::rtc {

// Drains both engines until neither has a datagram left to send. Events go to
// `on_event(engine, event)`. Returns the earlier of their next timeouts, or
// the error of the first engine that failed (with the engine).
struct BackToBackFailure {
  Engine* engine;
  RtcError error;
};

template <typename OnEvent>
std::expected<Instant, BackToBackFailure> exchange_back_to_back(Engine& a, Engine& b, Instant now,
                                                                OnEvent&& on_event) {
  for (;;) {
    bool moved = false;
    Instant next = Instant::max();
    for (Engine* e : {&a, &b}) {
      Engine* other = e == &a ? &b : &a;
      for (;;) {
        auto out = e->poll_output();
        if (!out) return std::unexpected(BackToBackFailure{e, std::move(out.error())});
        if (auto* t = std::get_if<Timeout>(&*out)) {
          next = std::min(next, t->at);
          break;
        }
        if (auto* t = std::get_if<Transmit>(&*out)) {
          (void)other->handle_input(now, Receive{t->source, t->destination, t->bytes});
          moved = true;
        } else {
          on_event(*e, std::get<EngineEvent>(*out));
        }
      }
    }
    if (!moved) return next;
  }
}

inline std::expected<Instant, BackToBackFailure> exchange_back_to_back(Engine& a, Engine& b, Instant now) {
  return exchange_back_to_back(a, b, now, [](Engine&, const EngineEvent&) {});
}

}  // namespace kz::rtc
