#include "kz/net/backoff.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kz::net {
namespace {

__extension__ typedef unsigned __int128 u128;
constexpr u128 kU128Max = ~u128{0};

u128 sat_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  if (a > kU128Max / b) return kU128Max;
  return a * b;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

}  // namespace

std::uint64_t os_random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("kovra-wz: gerador aleatório do sistema indisponível\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::chrono::milliseconds backoff_delay(const BackoffConfig& config, std::uint32_t attempt,
                                        const RandomSource& random) {
  const std::uint32_t n = attempt < 64 ? attempt : 64;
  const u128 f = config.factor == 0 ? 1 : config.factor;
  u128 m = 1;
  for (std::uint32_t i = 0; i < n && m != kU128Max; ++i) m = sat_mul(m, f);
  const u128 step = sat_mul(whole_ms(config.initial), m);
  const u128 cap = whole_ms(config.max);
  const std::uint64_t d = static_cast<std::uint64_t>(step < cap ? step : cap);
  if (d == 0) return std::chrono::milliseconds(0);
  const std::uint64_t low = d / 2;
  const std::uint64_t r = random();
  // d - low + 1 cannot overflow: low >= 1 whenever d >= 2, and d = 1 gives 2.
  const std::uint64_t ms = low + r % (d - low + 1);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::chrono::milliseconds backoff_delay(const BackoffConfig& config, std::uint32_t attempt) {
  return backoff_delay(config, attempt, os_random_u64);
}

}  // namespace kz::net
