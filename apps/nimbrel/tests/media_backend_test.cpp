#include "media_backend.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kovra_wz {
namespace {

// The unsigned setting must not wrap into a negative bit rate.
TEST(MediaConfig, BitrateSettingSaturatesAtTheSignedMaximum) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::uint32_t setting;
    std::int32_t bitrate;
  };
  const Case cases[] = {{0, 0},
                        {4'000'000, 4'000'000},
                        {static_cast<std::uint32_t>(kMax), kMax},
                        {static_cast<std::uint32_t>(kMax) + 1, kMax},
                        {std::numeric_limits<std::uint32_t>::max(), kMax}};
  for (const auto& c : cases) {
    EXPECT_EQ(bitrate_from_setting(c.setting), c.bitrate) << c.setting;
    Video video;
    video.bitrate_bps = c.setting;
    video.max_fps = 12.5F;
    video.monitor = 3;
    MediaConfig config(video);
    EXPECT_EQ(config.bitrate_bps(), c.bitrate);
    EXPECT_EQ(config.max_fps(), 12.5F);
    EXPECT_EQ(config.monitor(), 3U);
  }
}

}  // namespace
}  // namespace kovra_wz
