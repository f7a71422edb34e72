// A connected engine fed arbitrary datagrams, from its peer's address and
// from a stranger's: none may crash it, and none may change its ICE or DTLS
// state, since none carries the peer's keys.
//
// Input: datagrams, each a length byte (its low bit picks the source), then
// that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>

#include "kz/rtc/engine.hpp"

using namespace kz::rtc;

namespace {

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};
const SocketAddr kStranger{IpAddr::v4(127, 0, 0, 3), 40003};

struct Pair {
  Engine a = Engine::create().value();
  Engine b = Engine::create().value();
  Instant now = Instant{} + std::chrono::hours(1);

  // Drains both engines, delivering at once; returns the earliest deadline.
  Instant exchange() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      Instant next = Instant::max();
      for (Engine* e : {&a, &b}) {
        Engine* other = e == &a ? &b : &a;
        for (;;) {
          auto o = e->poll_output();
          if (!o) {
            fprintf(stderr, "FAIL %s: %s\n", e == &a ? "a" : "b", o.error().display().c_str());
            std::abort();  // neither side may fail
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
      if (!moved) return next;
    }
    return now;
  }

  Pair() {
    (void)a.add_local_candidate(*make_host_candidate(kA, "udp"));
    (void)b.add_local_candidate(*make_host_candidate(kB, "udp"));
    ChangeSet changes;
    changes.add_channel({"kz-ctl"});
    auto pending = a.create_offer(changes).value();
    auto answer = b.accept_offer(pending->offer).value();
    if (!a.accept_answer(std::move(*pending), answer)) std::abort();
    for (int i = 0; i < 10000; ++i) {
      const Instant next = exchange();
      if (a.dtls_state() == DtlsState::Connected && b.dtls_state() == DtlsState::Connected &&
          b.ice_state() == IceConnectionState::Completed)
        return;
      now = std::max(now, next);
      (void)a.handle_timeout(now);
      (void)b.handle_timeout(now);
    }
    std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pair;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(in[0] >> 1, in.size() - 1) * 8;
    const bool from_peer = (in[0] & 1) != 0;
    const auto datagram = in.subspan(1, std::min(len, in.size() - 1));
    in = in.subspan(1 + datagram.size());
    (void)pair.b.handle_input(pair.now, Receive{from_peer ? kA : kStranger, kB, datagram});
    // Whatever B answers goes to A, and back.
    pair.exchange();
    if (pair.b.ice_state() != IceConnectionState::Completed || pair.b.dtls_state() != DtlsState::Connected ||
        pair.a.dtls_state() != DtlsState::Connected)
      std::abort();
  }
  return 0;
}
