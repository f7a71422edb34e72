// A connected engine fed arbitrary datagrams, from its peer's address and
// from a stranger's: none may crash it, make it fail, or change its ICE or
// DTLS state, since none carries the peer's keys.
//
// Input: datagrams, each a two-byte big-endian head (top bit: from the
// stranger; low 11 bits: length) and then that many bytes (fewer at the end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kz/rtc/engine.hpp"

using namespace kz::rtc;

namespace {

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};
const SocketAddr kStranger{IpAddr::v4(127, 0, 0, 3), 40003};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Pair {
  Engine a = Engine::create().value();
  Engine b = Engine::create().value();
  Instant now = Instant{} + std::chrono::hours(1);

  // Drains both engines, delivering at once; returns the earliest deadline.
  Instant exchange() {
    Instant next = Instant::max();
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      next = Instant::max();
      for (Engine* e : {&a, &b}) {
        Engine* other = e == &a ? &b : &a;
        for (;;) {
          auto o = e->poll_output();
          if (!o) {
            std::fprintf(stderr, "engine %s: %s\n", e == &a ? "a" : "b", o.error().display().c_str());
            fail("an engine failed");
          }
          if (auto* t = std::get_if<Timeout>(&*o)) {
            next = std::min(next, t->at);
            break;
          }
          if (auto* t = std::get_if<Transmit>(&*o)) {
            (void)other->handle_input(now, Receive{t->source, t->destination, t->bytes});
            moved = true;
          }
        }
      }
      if (!moved) break;
    }
    return next;
  }

  Pair() {
    (void)a.add_local_candidate(*make_host_candidate(kA, "udp"));
    (void)b.add_local_candidate(*make_host_candidate(kB, "udp"));
    ChangeSet changes;
    changes.add_channel({"kz-ctl"});
    auto pending = a.create_offer(changes).value();
    auto answer = b.accept_offer(pending->offer).value();
    if (!a.accept_answer(std::move(*pending), answer)) fail("answer refused");
    for (int i = 0; i < 10000; ++i) {
      const Instant next = exchange();
      if (connected()) return;
      if (next == Instant::max()) break;
      now = std::max(now, next);
      (void)a.handle_timeout(now);
      (void)b.handle_timeout(now);
    }
    fail("the pair did not connect");
  }

  bool connected() const {
    return a.dtls_state() == DtlsState::Connected && b.dtls_state() == DtlsState::Connected &&
           b.ice_state() == IceConnectionState::Completed;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pair;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const bool from_stranger = (in[0] & 0x80) != 0;
    const std::size_t len = std::min<std::size_t>(((std::size_t{in[0]} & 0x07) << 8) | in[1], in.size() - 2);
    const auto datagram = in.subspan(2, len);
    in = in.subspan(2 + len);
    (void)pair.b.handle_input(pair.now, Receive{from_stranger ? kStranger : kA, kB, datagram});
    // Whatever B answers goes to A, and back.
    (void)pair.exchange();
    if (!pair.connected()) fail("a datagram changed the connection's state");
  }
  return 0;
}
