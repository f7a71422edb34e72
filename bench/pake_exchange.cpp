// One complete code-based key exchange, agent and operator, beside the bare
// libsodium calls that the same exchange makes, measured in the same run.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "kz/pake/access_code.hpp"
#include "kz/pake/binding.hpp"
#include "kz/pake/exchange.hpp"
#include "kz/pake/operator.hpp"

namespace {

using namespace kz::pake;

PakeBinding bench_binding() {
  PakeBinding b;
  b.public_id = "123456789";
  b.origin = "https://api.kovra.example";
  b.session_id.fill(1);
  b.nonce_agent.fill(2);
  b.operator_pk.fill(3);
  b.agent_pk.fill(4);
  return b;
}

void BM_PakeExchangeBothSides(benchmark::State& state) {
  const PakeBinding binding = bench_binding();
  auto store = std::make_shared<MemoryAttemptStore>();
  std::array<std::uint8_t, 16> key{};
  key.fill(9);
  Bytes16 nonce{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    (void)store->set(key, 0);
    AgentCode code = agent_code_from_text("0123456789", key, store);
    std::memcpy(nonce.data(), &++n, sizeof n);  // a fresh sid every time
    auto start = start_operator_pake(binding, "0123456789", nonce);
    auto run = new_agent_pake(binding);
    auto reply = agent_pake_step(*run, code, start->first);
    auto finish = finish_operator_pake(std::move(start->state), std::get<kz::proto::Pake>(*reply));
    auto done = agent_pake_step(*run, code, finish->confirmation);
    if (!done || !std::holds_alternative<PakeOutcome>(*done)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(std::get<PakeOutcome>(*done).pake_confirm);
  }
}
BENCHMARK(BM_PakeExchangeBothSides);

// The primitive calls of the exchange above, in the same order, on buffers
// of the same sizes, without any of the protocol around them.
struct Sha512 {
  static void hash(std::uint8_t* out, std::size_t input_size) {
    static std::array<std::uint8_t, 256> input{};
    crypto_hash_sha512(out, input.data(), input_size);
  }
};

void hmac512(std::uint8_t* out, const std::uint8_t* key, std::size_t key_size, const std::uint8_t* msg,
             std::size_t msg_size) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key, key_size);
  crypto_auth_hmacsha512_update(&st, msg, msg_size);
  crypto_auth_hmacsha512_final(&st, out);
}

void BM_PakePrimitiveSum(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const PakeBinding binding = bench_binding();
  const std::size_t chan = build_channel_identifier(binding).size();
  const std::size_t ci_input = 2 + 32 + 2 + 32 + 2 + chan;
  const std::size_t gen_input = 18 + 11 + 99 + 65 + 17;
  std::uint8_t h[64], g[32], uniform[64], y_op[32], y_ag[32], Y_op[32], Y_ag[32], k[32], isk[64], mac[64],
      tag[64], tag2[64], prk[64], okm[64], msg[50] = {1, 1};
  for (auto _ : state) {
    // Operator start: sid, CI, generator, scalar, share.
    Sha512::hash(h, 73);
    Sha512::hash(h, ci_input);
    Sha512::hash(h, gen_input);
    crypto_core_ristretto255_from_hash(g, h);
    randombytes_buf(uniform, sizeof uniform);
    crypto_core_ristretto255_scalar_reduce(y_op, uniform);
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(Y_op, y_op, g));
    // Agent first step: the same, then K, ISK, mac key and its tag.
    Sha512::hash(h, 73);
    Sha512::hash(h, ci_input);
    Sha512::hash(h, gen_input);
    crypto_core_ristretto255_from_hash(g, h);
    randombytes_buf(uniform, sizeof uniform);
    crypto_core_ristretto255_scalar_reduce(y_ag, uniform);
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(Y_ag, y_ag, g));
    benchmark::DoNotOptimize(crypto_core_ristretto255_is_valid_point(Y_op));
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(k, y_ag, Y_op));
    Sha512::hash(isk, 23 + 17 + 33 + 100);
    Sha512::hash(mac, 8 + 64);
    hmac512(tag, mac, 64, msg, 50);
    // Operator finish: K, ISK, mac key, check the agent's tag, own tag, confirmation key.
    benchmark::DoNotOptimize(crypto_core_ristretto255_is_valid_point(Y_ag));
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(k, y_op, Y_ag));
    Sha512::hash(isk, 23 + 17 + 33 + 100);
    Sha512::hash(mac, 8 + 64);
    hmac512(tag2, mac, 64, msg, 50);
    benchmark::DoNotOptimize(sodium_memcmp(tag, tag2, 64));
    hmac512(tag, mac, 64, msg, 50);
    hmac512(prk, msg, 16, isk, 64);
    hmac512(okm, prk, 64, msg, 30);
    // Agent finish: mac key, the operator's tag, compare, confirmation key.
    Sha512::hash(mac, 8 + 64);
    hmac512(tag2, mac, 64, msg, 50);
    benchmark::DoNotOptimize(sodium_memcmp(tag, tag2, 64));
    hmac512(prk, msg, 16, isk, 64);
    hmac512(okm, prk, 64, msg, 30);
    benchmark::DoNotOptimize(okm);
    benchmark::DoNotOptimize(Y_ag);
  }
}
BENCHMARK(BM_PakePrimitiveSum);

}  // namespace
