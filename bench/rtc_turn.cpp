// Wrapping one 1,200-byte datagram for the relay and unwrapping it again:
// Send indication (STUN encode/decode) against ChannelData framing, beside a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kz/rtc/turn.hpp"

namespace {

using namespace kz::rtc;

const SocketAddr kPeer{IpAddr::v4(192, 0, 2, 7), 4000};
const std::vector<std::uint8_t> kPayload(1200, 0x5A);

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(kPayload.begin(), kPayload.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_PlainCopy);

void BM_SendIndicationWrapUnwrap(benchmark::State& state) {
  for (auto _ : state) {
    auto wire = turn::wrap_send_indication(kPeer, kPayload);
    auto r = turn::parse_response(wire);
    if (!r || r->message.find(turn::attr::kData)->size() != kPayload.size()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SendIndicationWrapUnwrap);

void BM_ChannelDataWrapUnwrap(benchmark::State& state) {
  for (auto _ : state) {
    auto wire = turn::wrap_channel_data(0x4000, kPayload);
    auto cd = turn::parse_channel_data(wire);
    if (!cd || cd->data.size() != kPayload.size()) std::abort();
    benchmark::DoNotOptimize(cd);
  }
}
BENCHMARK(BM_ChannelDataWrapUnwrap);

}  // namespace
