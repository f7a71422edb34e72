#include "kz/net/backoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kz::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Returns the values in turn and counts the draws.
struct ScriptedRandom {
  std::vector<std::uint64_t> values;
  std::size_t draws = 0;
  RandomSource source() {
    return [this] { return values[draws++ % values.size()]; };
  }
};

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// With r = 0 the delay is the low end, with r = d - low the high end; any r
// stays inside [d/2, d].
TEST(Backoff, RangesFollowTheStepTable) {
  struct Row {
    std::uint32_t attempt;
    std::uint64_t d;
  };
  const Row rows[] = {{0, 500},    {1, 1000},   {2, 2000},   {3, 4000},       {4, 8000},
                      {5, 16000},  {6, 32000},  {7, 60000},  {8, 60000},      {64, 60000},
                      {65, 60000}, {1000, 60000}, {std::numeric_limits<std::uint32_t>::max(), 60000}};
  const BackoffConfig config;  // 0.5 s, 60 s, factor 2
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attempt);
    const std::uint64_t low = row.d / 2;
    ScriptedRandom lo{{0}}, hi{{row.d - low}}, wrap{{row.d - low + 1}}, big{{kMax64}};
    EXPECT_EQ(backoff_delay(config, row.attempt, lo.source()), milliseconds(low));
    EXPECT_EQ(backoff_delay(config, row.attempt, hi.source()), milliseconds(row.d));
    EXPECT_EQ(backoff_delay(config, row.attempt, wrap.source()), milliseconds(low));
    const auto any = backoff_delay(config, row.attempt, big.source()).count();
    EXPECT_GE(any, static_cast<std::int64_t>(low));
    EXPECT_LE(any, static_cast<std::int64_t>(row.d));
  }
}

TEST(Backoff, EdgeSettings) {
  struct Row {
    const char* name;
    BackoffConfig config;
    std::uint32_t attempt;
    std::uint64_t d;  // upper end; the lower end is d / 2
  };
  const Row rows[] = {
      {"factor 0 keeps the initial step", {milliseconds(500), std::chrono::seconds(60), 0}, 9, 500},
      {"factor 1 keeps the initial step", {milliseconds(500), std::chrono::seconds(60), 1}, 40, 500},
      {"max below initial caps attempt 0", {milliseconds(500), milliseconds(300), 2}, 0, 300},
      {"max 0.9 s from attempt 1", {milliseconds(500), milliseconds(900), 2}, 1, 900},
      {"sub-millisecond parts dropped", {nanoseconds(1'999'900), std::chrono::seconds(60), 2}, 0, 1},
      {"huge factor saturates to max", {milliseconds(1), std::chrono::hours(1), 0xffffffffu}, 64, 3'600'000},
      {"huge initial saturates to max", {std::chrono::hours(24 * 365 * 200), std::chrono::hours(1), 2}, 64, 3'600'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRandom lo{{0}}, hi{{row.d - row.d / 2}};
    EXPECT_EQ(backoff_delay(row.config, row.attempt, lo.source()), milliseconds(row.d / 2));
    EXPECT_EQ(backoff_delay(row.config, row.attempt, hi.source()), milliseconds(row.d));
  }
}

TEST(Backoff, ZeroStepDrawsNothing) {
  const BackoffConfig configs[] = {{nanoseconds(0), std::chrono::seconds(60), 2},
                                   {milliseconds(500), nanoseconds(0), 2},
                                   {nanoseconds(999'999), std::chrono::seconds(1), 2}};
  for (const auto& config : configs) {
    ScriptedRandom r{{7}};
    EXPECT_EQ(backoff_delay(config, 5, r.source()), milliseconds(0));
    EXPECT_EQ(r.draws, 0u);
  }
}

TEST(Backoff, OneDrawPerDelayAndTheOsSourceStaysInRange) {
  ScriptedRandom r{{3}};
  (void)backoff_delay(BackoffConfig{}, 2, r.source());
  EXPECT_EQ(r.draws, 1u);
  for (int i = 0; i < 200; ++i) {
    const auto d = backoff_delay(BackoffConfig{}, 3).count();
    ASSERT_GE(d, 2000);
    ASSERT_LE(d, 4000);
  }
}

}  // namespace
}  // namespace kz::net
