#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kz/platform/owner_file.hpp"
#include "kz/platform/private_dir.hpp"

namespace fs = std::filesystem;
using kz::platform::check_private_dir;
using kz::platform::OwnerFile;
using kz::platform::private_temp_dir;

namespace {

// A scratch directory of our own for each test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kz-private-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  fs::path own_dir() const { return base_ / ("kovra-" + std::to_string(::geteuid())); }
  fs::path base_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

using PrivateTempDir = ScratchDir;

TEST_F(PrivateTempDir, CreatesOwnDirectoryWithMode0700AndReusesIt) {
  auto first = private_temp_dir(std::nullopt, base_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, own_dir());
  EXPECT_TRUE(S_ISDIR(mode_of(*first)));
  EXPECT_EQ(mode_of(*first) & 07777, 0700u);

  auto again = private_temp_dir(std::optional<std::string_view>(""), base_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *first);
}

TEST_F(PrivateTempDir, RuntimeDirIsUsedOnlyWhenPrivate) {
  fs::path runtime = base_ / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  fs::path open_dir = base_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0750), 0);
  fs::path link = base_ / "link";
  fs::create_directory_symlink(runtime, link);

  struct Case {
    const char* name;
    std::string value;
    fs::path expected;
  };
  const Case cases[] = {
      {"private runtime dir", runtime.string(), runtime},
      {"group-readable runtime dir", open_dir.string(), own_dir()},
      {"symlink as runtime dir", link.string(), own_dir()},
      {"relative runtime dir", "runtime", own_dir()},
      {"missing runtime dir", (base_ / "missing").string(), own_dir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = private_temp_dir(std::optional<std::string_view>(c.value), base_);
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, c.expected);
  }
}

TEST_F(PrivateTempDir, RefusesAPlantedOrUnsafeOwnDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool root_only;
  };
  const Case cases[] = {
      {"symlink to a directory",
       [this](const fs::path& p) {
         fs::path target = base_ / "elsewhere";
         fs::create_directory(target);
         fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(target, p);
       },
       false},
      {"regular file", [](const fs::path& p) { ASSERT_EQ(::close(::creat(p.c_str(), 0600)), 0); }, false},
      {"group and other access",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
       },
       false},
      {"owned by another user",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    std::error_code ec;
    fs::remove_all(own_dir(), ec);
    c.plant(own_dir());
    auto dir = private_temp_dir(std::nullopt, base_);
    EXPECT_FALSE(dir);
    EXPECT_FALSE(check_private_dir(own_dir()));
  }
}

TEST_F(PrivateTempDir, ErrorTextNamesThePathAndTheSystemReason) {
  auto missing = check_private_dir(base_ / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().display(), (base_ / "nothing").string() + ": No such file or directory");
  EXPECT_EQ(fmt::format("{}", missing.error()), missing.error().display());
}

using OwnerFileTest = ScratchDir;

TEST_F(OwnerFileTest, IsOwnerOnlyAndGoneFromTheDirectoryAtOnce) {
  mode_t old_mask = ::umask(0277);  // a hostile umask must not change the result
  auto file = OwnerFile::create(base_ / "f.ctr");
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "f.ctr")));
  EXPECT_TRUE(fs::is_empty(base_));

  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(OwnerFileTest, RefusesAnExistingPathOrLink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"pre-created file", [](const fs::path& p) { ASSERT_EQ(::close(::creat(p.c_str(), 0600)), 0); }},
      {"symlink to a file",
       [this](const fs::path& p) {
         fs::path target = base_ / "target";
         ASSERT_EQ(::close(::creat(target.c_str(), 0600)), 0);
         fs::create_symlink(target, p);
       }},
      {"dangling symlink", [this](const fs::path& p) { fs::create_symlink(base_ / "nowhere", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = base_ / "planted.ctr";
    std::error_code ec;
    fs::remove(path, ec);
    c.plant(path);
    auto file = OwnerFile::create(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, EEXIST);
    EXPECT_EQ(file.error().context, path.string());
    EXPECT_FALSE(fs::exists(base_ / "nowhere"));  // nothing created through the link
  }
}

TEST_F(OwnerFileTest, ReadsWritesTruncatesAndClosesOnDestruction) {
  int fd = -1;
  {
    auto file = OwnerFile::create(base_ / "rw.ctr");
    ASSERT_TRUE(file) << file.error().display();
    fd = file->fd();
    const std::array<std::uint8_t, 5> data{1, 2, 3, 4, 5};
    ASSERT_TRUE(file->write_at(data, 0));
    ASSERT_TRUE(file->write_at(std::span(data).first(2), 4));  // overlaps and grows

    std::array<std::uint8_t, 16> out{};
    auto n = file->read_at(out, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ((std::array<std::uint8_t, 6>{out[0], out[1], out[2], out[3], out[4], out[5]}),
              (std::array<std::uint8_t, 6>{1, 2, 3, 4, 1, 2}));

    ASSERT_TRUE(file->truncate(3));
    ASSERT_TRUE(file->sync());
    n = file->read_at(out, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);

    OwnerFile moved = std::move(*file);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(file->fd(), -1);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(fs::is_empty(base_));
}

}  // namespace
