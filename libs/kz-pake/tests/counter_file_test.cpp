// The counter file: where and how it is created, its record, and what an
// edited file does to the code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "kz/pake/counter_file.hpp"
#include "kz/platform/private_dir.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kz::pake {
namespace {

using test::ByteVec;

class CounterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kz-counter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The file's whole content, read through the store's own handle.
  ByteVec content(FileAttemptStore& store) {
    ByteVec buf(64);
    auto n = store.file().read_at(buf, 0);
    EXPECT_TRUE(n);
    buf.resize(*n);
    return buf;
  }
  fs::path dir_;
};

const ByteVec kName = test::from_hex("00112233445566778899aabb");

TEST_F(CounterFile, IsANewOwnerOnlyFileNamedWith24HexDigitsAndAlreadyGone) {
  auto store = create_counter_file(system_random(), dir_);
  ASSERT_TRUE(store) << store.error();
  const fs::path& path = (*store)->path();
  EXPECT_EQ(path.parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("kovra-wz-[0-9a-f]{24}\\.ctr")));
  EXPECT_TRUE(fs::is_empty(dir_));

  struct stat st {};
  ASSERT_EQ(::fstat((*store)->file().fd(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  test::ScriptedRandom named{kName};
  auto fixed = create_counter_file(named, dir_);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->path().filename(), "kovra-wz-00112233445566778899aabb.ctr");
}

TEST_F(CounterFile, DefaultsToThePrivateTemporaryDirectory) {
  auto store = create_counter_file(system_random());
  ASSERT_TRUE(store) << store.error();
  auto dir = kz::platform::private_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ((*store)->path().parent_path(), *dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status((*store)->path())));
}

TEST_F(CounterFile, RefusesAPreCreatedPathOrAPlantedLink) {
  const fs::path path = dir_ / "kovra-wz-00112233445566778899aabb.ctr";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"pre-created file", [&] { ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0); }},
      {"symlink to a victim file",
       [&] {
         ASSERT_EQ(::close(::creat((dir_ / "victim").c_str(), 0644)), 0);
         fs::create_symlink(dir_ / "victim", path);
       }},
      {"dangling symlink", [&] { fs::create_symlink(dir_ / "nowhere", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path, ec);
    c.plant();
    test::ScriptedRandom named{kName};
    auto store = create_counter_file(named, dir_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "contador do código (" + path.string() + "): File exists");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    if (fs::exists(dir_ / "victim")) {
      EXPECT_EQ(fs::file_size(dir_ / "victim"), 0u);
    }
  }
  test::ScriptedRandom broken;
  EXPECT_EQ(create_counter_file(broken, dir_).error(),
            "contador do código (" + dir_.string() + "): gerador aleatório indisponível");
}

TEST_F(CounterFile, HoldsOneRecordThatFollowsTheAttempts) {
  auto store = *create_counter_file(system_random(), dir_);
  AgentCode code = *generate_access_code(system_random(), store);
  const ByteVec key(code.counter_key().begin(), code.counter_key().end());
  auto record = [&](std::uint8_t count) {
    ByteVec r{'K', 'W', 'Z', '1'};
    r.insert(r.end(), key.begin(), key.end());
    r.push_back(count);
    return r;
  };
  EXPECT_EQ(content(*store), record(0));
  for (std::uint8_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(code.register_code_attempt());
    EXPECT_EQ(content(*store), record(attempt));
    code.release_code_attempt();
  }
  EXPECT_EQ(content(*store), record(kCounterUnusable));
  EXPECT_FALSE(code.code_usable());

  // A longer file left by an earlier write is cut back to the record.
  ASSERT_TRUE(store->file().write_at(ByteVec(40, 0xee), 0));
  ASSERT_TRUE(store->set(code.counter_key(), 2));
  EXPECT_EQ(content(*store), record(2));
}

TEST_F(CounterFile, AnEditedFileMakesTheCodeUnusable) {
  struct Case {
    const char* name;
    std::function<void(FileAttemptStore&, const ByteVec& record)> tamper;
  };
  const Case cases[] = {
      {"20 bytes", [](FileAttemptStore& s, const ByteVec&) { ASSERT_TRUE(s.file().truncate(20)); }},
      {"22 bytes",
       [](FileAttemptStore& s, const ByteVec&) { ASSERT_TRUE(s.file().write_at(ByteVec{0}, 21)); }},
      {"empty", [](FileAttemptStore& s, const ByteVec&) { ASSERT_TRUE(s.file().truncate(0)); }},
      {"wrong magic", [](FileAttemptStore& s, const ByteVec&) { ASSERT_TRUE(s.file().write_at(ByteVec{'2'}, 3)); }},
      {"wrong key",
       [](FileAttemptStore& s, const ByteVec& r) {
         ASSERT_TRUE(s.file().write_at(ByteVec{static_cast<std::uint8_t>(r[19] ^ 1)}, 19));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = *create_counter_file(system_random(), dir_);
    AgentCode code = *generate_access_code(system_random(), store);
    ASSERT_TRUE(code.code_usable());
    c.tamper(*store, content(*store));

    EXPECT_FALSE(code.code_usable());
    EXPECT_EQ(code.remaining_attempts(), 0);
    EXPECT_EQ(*store->get(code.counter_key()), std::nullopt);
    // An attempt is refused and the code is locked for good, in the file too.
    EXPECT_EQ(code.register_code_attempt().error(), PakeError::CodeInvalid);
    EXPECT_TRUE(code.invalid());
    EXPECT_EQ(*store->get(code.counter_key()), std::optional<std::uint8_t>(kCounterUnusable));
  }
}

TEST_F(CounterFile, NothingIsLeftOnDiskAfterClose) {
  int fd = -1;
  {
    auto store = *create_counter_file(system_random(), dir_);
    AgentCode code = *generate_access_code(system_random(), store);
    fd = store->file().fd();
    ASSERT_TRUE(code.register_code_attempt());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace kz::pake
