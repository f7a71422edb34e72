// The encoder's stream decoded by ffmpeg: right size, every picture there,
// and close to the pictures that went in.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kz/encode/h264_encoder.hpp"
#include "scene.hpp"

extern char** environ;

namespace kz::encode {
namespace {

namespace fs = std::filesystem;

// Runs argv (bounded by coreutils' timeout) with standard output into out_file; the exit status.
int run(std::vector<std::string> argv, const fs::path& out_file) {
  argv.insert(argv.begin(), {"timeout", "60"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Encoded {
  fs::path stream;
  std::vector<std::vector<std::uint8_t>> sources;  // the I420 pictures that went in
};

class DecodeBack : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kz-decode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Encoded encode(std::uint64_t w, std::uint64_t h, int frames) {
    Encoded out{dir_ / fmt::format("{}x{}.h264", w, h), {}};
    auto enc = H264Encoder::create(4'000'000, 30.0F, 4);
    EXPECT_TRUE(enc);
    I420Converter reference(1);
    test::Scene scene(w, h, w * 4 + 32);
    std::ofstream file(out.stream, std::ios::binary);
    for (int t = 0; t < frames; ++t) {
      scene.draw(t);
      auto au = enc->encode_at_source_size(scene.frame());
      EXPECT_TRUE(au) << au.error().display();
      file.write(reinterpret_cast<const char*>(au->data()), static_cast<std::streamsize>(au->size()));
      std::vector<std::uint8_t> i420;
      const auto f = scene.frame();
      EXPECT_TRUE(reference.convert(f.data, f.width, f.height, f.stride, w & ~1ULL, h & ~1ULL, i420));
      out.sources.push_back(std::move(i420));
    }
    return out;
  }

  // "width,height,frames" as ffprobe counts them.
  std::string probe(const fs::path& stream) {
    const fs::path out = dir_ / "probe.txt";
    EXPECT_EQ(run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height,nb_read_frames", "-of", "csv=p=0", stream.string()},
                  out),
              0);
    std::string s = slurp(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  fs::path dir_;
};

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

TEST_F(DecodeBack, DesktopSceneDecodesAtItsSizeWithEveryPictureAbove35dB) {
  constexpr int kFrames = 30;
  const auto encoded = encode(640, 360, kFrames);
  EXPECT_EQ(probe(encoded.stream), fmt::format("640,360,{}", kFrames));

  const fs::path raw = dir_ / "decoded.yuv";
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", encoded.stream.string(), "-f", "rawvideo", "-pix_fmt",
                 "yuv420p", "-"},
                raw),
            0);
  const std::string decoded = slurp(raw);
  const std::size_t picture = 640 * 360 * 3 / 2;
  ASSERT_EQ(decoded.size(), picture * kFrames);
  double worst = 99.0;
  for (int i = 0; i < kFrames; ++i) {
    const auto* got = reinterpret_cast<const std::uint8_t*>(decoded.data()) + i * picture;
    worst = std::min(worst, psnr(got, encoded.sources[static_cast<std::size_t>(i)].data(), picture));
  }
  RecordProperty("worst_psnr_db", fmt::format("{:.1f}", worst));
  EXPECT_GT(worst, 35.0);
}

TEST_F(DecodeBack, OddSourceSizeEncodesOneSmaller) {
  const auto encoded = encode(1367, 769, 3);
  EXPECT_EQ(probe(encoded.stream), "1366,768,3");
}

}  // namespace
}  // namespace kz::encode
