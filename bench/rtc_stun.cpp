// One ICE connectivity check as the agent builds it (USERNAME, PRIORITY,
// ICE-CONTROLLING, USE-CANDIDATE, MESSAGE-INTEGRITY, FINGERPRINT) and as the
// peer checks it (decode with the FINGERPRINT check, then HMAC-SHA1).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kz/rtc/stun.hpp"

namespace {

using namespace kz::rtc::stun;

constexpr std::string_view kPwd = "asd88fgpdd777uzjYhagZg3x";

std::vector<std::uint8_t> build_check(const TransactionId& tid) {
  return MessageBuilder(kBinding, Class::Request, tid)
      .add_text(attr::kUsername, "3Fx9:Yq2b")
      .add_u32(attr::kPriority, 1853817087)
      .add_u64(attr::kIceControlling, 0x1234567890abcdefull)
      .add_flag(attr::kUseCandidate)
      .finish(key_bytes(kPwd), true);
}

void BM_StunCheckBuild(benchmark::State& state) {
  const auto tid = random_transaction_id();
  for (auto _ : state) benchmark::DoNotOptimize(build_check(tid));
}
BENCHMARK(BM_StunCheckBuild);

void BM_StunCheckVerify(benchmark::State& state) {
  const auto wire = build_check(random_transaction_id());
  for (auto _ : state) {
    auto m = Message::decode(wire);
    if (!m || !m->verify_integrity(key_bytes(kPwd))) std::abort();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_StunCheckVerify);

void BM_StunCheckBuildAndVerify(benchmark::State& state) {
  const auto tid = random_transaction_id();
  for (auto _ : state) {
    const auto wire = build_check(tid);
    auto m = Message::decode(wire);
    if (!m || !m->verify_integrity(key_bytes(kPwd))) std::abort();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_StunCheckBuildAndVerify);

}  // namespace
