// The agent's log file: line form, control characters, the size limit and
// refusing a planted link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_file.hpp"
#include "test_support.hpp"

namespace kovra_wz {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr std::uint64_t kMay1 = 1714568649;  // 2024-05-01T13:04:09Z

TEST(LogFile, LineFormat) {
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"início kovra-wz", "2024-05-01T13:04:09Z pid=4242 início kovra-wz\n"},
      {"", "2024-05-01T13:04:09Z pid=4242 \n"},
      {"a\nb\rc\td", "2024-05-01T13:04:09Z pid=4242 a b c d\n"},
      {std::string("x\0y", 3), "2024-05-01T13:04:09Z pid=4242 x y\n"},
      {"del\x7f" "c1\xc2\x85" "end", "2024-05-01T13:04:09Z pid=4242 del c1 end\n"},
      {"ação ñ €", "2024-05-01T13:04:09Z pid=4242 ação ñ €\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_log_line(c.text, kMay1, 4242), c.line);
  }
  EXPECT_EQ(utc_stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_stamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_stamp(253402300799), "9999-12-31T23:59:59Z");
}

TEST(LogFile, CreatesTheDirectoryAndAppends) {
  TempDir dir;
  auto file = dir.path() / "KOVRA" / "wz.log";
  write_log_line_to(file, "one", kMay1, 1);
  write_log_line_to(file, "two", kMay1, 1);
  EXPECT_EQ(read_file(file), "2024-05-01T13:04:09Z pid=1 one\n2024-05-01T13:04:09Z pid=1 two\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(LogFile, SizeLimitBoundary) {
  struct Case {
    std::uint64_t size;
    bool emptied;
  };
  for (const auto& c : {Case{kLogSizeLimit, false}, Case{kLogSizeLimit + 1, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    auto file = dir.path() / "KOVRA" / "wz.log";
    std::filesystem::create_directories(file.parent_path());
    dir.write("KOVRA/wz.log", std::string(c.size, 'x'));
    write_log_line_to(file, "new", kMay1, 7);
    const std::string line = "2024-05-01T13:04:09Z pid=7 new\n";
    auto content = read_file(file);
    if (c.emptied) {
      EXPECT_EQ(content, line);
    } else {
      EXPECT_EQ(content.size(), c.size + line.size());
      EXPECT_TRUE(content.ends_with(line));
    }
  }
}

TEST(LogFile, PlantedLinkIsNotFollowed) {
  TempDir dir;
  auto target = dir.write("target.txt", "keep");
  std::filesystem::create_directories(dir.path() / "KOVRA");
  std::filesystem::create_symlink(target, dir.path() / "KOVRA" / "wz.log");
  write_log_line_to(dir.path() / "KOVRA" / "wz.log", "line", kMay1, 1);
  EXPECT_EQ(read_file(target), "keep");
}

TEST(LogFile, PlantedFifoDoesNotBlock) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "KOVRA");
  auto fifo = dir.path() / "KOVRA" / "wz.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_log_line_to(fifo, "line", kMay1, 1);  // returns without writing
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(LogFile, UnwritableDirectoryLeavesTheCallerAlone) {
  TempDir dir;
  auto blocked = dir.path() / "blocked";
  dir.write("blocked", "a file where the directory should be");
  write_log_line_to(blocked / "wz.log", "line", kMay1, 1);
  EXPECT_EQ(read_file(blocked), "a file where the directory should be");
}

}  // namespace
}  // namespace kovra_wz
