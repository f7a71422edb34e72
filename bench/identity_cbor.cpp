// Canonical CBOR decoding per byte: maps nested as the keys of maps (every
// level out of order, as a hostile input writes them, and in canonical
// order) beside one map of as many bytes whose keys are small maps side by
// side. Decoding is linear, so depth costs about what breadth costs per byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kz/identity/cbor.hpp"

namespace {

using kz::identity::Bytes;
using kz::identity::decode_canonical_cbor;

// Depth levels of {<the level below>: 0, 0: 0}; `canonical` puts key 0 first.
Bytes nested_keys(std::size_t depth, bool canonical) {
  Bytes inner{0xA0};
  for (std::size_t i = 0; i < depth; ++i) {
    Bytes level{0xA2};
    if (canonical) level.insert(level.end(), {0x00, 0x00});
    level.insert(level.end(), inner.begin(), inner.end());
    level.push_back(0x00);
    if (!canonical) level.insert(level.end(), {0x00, 0x00});
    inner = std::move(level);
  }
  return inner;
}

// The same kind of content side by side: one map whose keys are small maps
// {0: i}, in canonical order or in reverse, at least `size` bytes long.
Bytes flat_keys(std::size_t size, bool canonical) {
  std::vector<Bytes> keys;
  std::size_t total = 3;
  for (std::uint64_t i = 0; total < size; ++i) {
    Bytes key{0xA1, 0x00};
    kz::identity::write_cbor_head(key, 0, i);
    total += key.size() + 1;
    keys.push_back(std::move(key));
  }
  if (!canonical) std::reverse(keys.begin(), keys.end());
  Bytes out;
  kz::identity::write_cbor_head(out, 5, keys.size());
  for (const auto& k : keys) {
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0x00);
  }
  return out;
}

void decode(benchmark::State& state, const Bytes& input) {
  for (auto _ : state) {
    auto r = decode_canonical_cbor(input);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["bytes"] = static_cast<double>(input.size());
}

// 255 levels: the reader's nesting limit leaves room for the innermost map.
constexpr std::size_t kDepth = 255;

const std::size_t kSize = nested_keys(kDepth, true).size();

void BM_CborDecodeNestedKeysOutOfOrder(benchmark::State& state) { decode(state, nested_keys(kDepth, false)); }
void BM_CborDecodeFlatKeysOutOfOrder(benchmark::State& state) { decode(state, flat_keys(kSize, false)); }
void BM_CborDecodeNestedKeysCanonical(benchmark::State& state) { decode(state, nested_keys(kDepth, true)); }
void BM_CborDecodeFlatKeysCanonical(benchmark::State& state) { decode(state, flat_keys(kSize, true)); }

BENCHMARK(BM_CborDecodeNestedKeysOutOfOrder);
BENCHMARK(BM_CborDecodeFlatKeysOutOfOrder);
BENCHMARK(BM_CborDecodeNestedKeysCanonical);
BENCHMARK(BM_CborDecodeFlatKeysCanonical);

}  // namespace
