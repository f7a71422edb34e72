// The operator double program's command line and the control-key file it
// shares with the service double.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engagement.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/tools/operator_link.hpp"

namespace kz::tools::e2e {
namespace {

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
};

TEST(OperatorProgram, RefusesBadCommandLinesAndOtherHosts) {
  Engagement e;  // only for its private directory
  std::ofstream(e.dir() / "k") << "x\n";
  const std::string k = (e.dir() / "k").string();
  const std::vector<std::string> base{"--ca-file", k, "--control-key-file", k, "--code", "1234567890"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), base.begin(), base.end());
    return more;
  };
  const UsageCase kCases[] = {
      {"no origin", base},
      {"another host", with({"--origin", "https://example.com:443"})},
      {"loopback name with a path", with({"--origin", "https://127.0.0.1:8443/x"})},
      {"plain http", with({"--origin", "http://127.0.0.1:8443"})},
      {"unknown end reason", with({"--origin", "https://127.0.0.1:1", "--end", "bye"})},
      {"unknown milestone", with({"--origin", "https://127.0.0.1:1", "--end-after", "media"})},
      {"zero attempts", with({"--origin", "https://127.0.0.1:1", "--attempts", "0"})},
      {"option without value", with({"--origin", "https://127.0.0.1:1", "--code"})},
      {"code given twice", with({"--origin", "https://127.0.0.1:1", "--code-file", k})},
      {"no code", {"--origin", "https://127.0.0.1:1", "--ca-file", k, "--control-key-file", k}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Child child;
    ASSERT_TRUE(child.start(OPERATOR_DOUBLE_EXE, c.args, {}, e.dir() / "o", e.dir() / "err"));
    EXPECT_EQ(child.wait_exit(10s), 2);
  }
  // A sound command line with a key file that holds no seed fails before any request.
  Child child;
  ASSERT_TRUE(child.start(OPERATOR_DOUBLE_EXE, with({"--origin", "https://127.0.0.1:1"}), {}, e.dir() / "o",
                          e.dir() / "err"));
  EXPECT_EQ(child.wait_exit(10s), 1);
  EXPECT_NE(slurp(e.dir() / "err").find("não contém uma semente de chave"), std::string::npos);
}

TEST(ControlKeyFile, RoundTripsTheKeyAndIsPrivate) {
  Engagement e;
  auto path = e.dir() / "control.key";
  std::ofstream(path) << "an older, wider file\n";
  ::chmod(path.c_str(), 0644);
  auto made = make_control_key_file(path);
  ASSERT_TRUE(made.has_value()) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_control_key_file(path);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->public_key(), made->public_key());
  // A second file is a different key.
  auto other = make_control_key_file(e.dir() / "other.key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->public_key(), made->public_key());
}

TEST(ControlKeyFile, RefusesWhatIsNotOneSeed) {
  Engagement e;
  std::vector<std::uint8_t> seed(32, 7), longer(33, 7);
  const std::string good = kz::proto::encode_base64url(seed);
  const std::pair<const char*, std::string> kCases[] = {
      {"empty", ""},
      {"short", good.substr(0, 42) + "\n"},
      {"33 bytes", kz::proto::encode_base64url(longer) + "\n"},
      {"padded", good + "=\n"},
      {"standard alphabet", std::string(42, '+') + "A\n"},
      {"trailing text", good + "\nmore\n"},
  };
  for (const auto& [what, text] : kCases) {
    SCOPED_TRACE(what);
    auto path = e.dir() / "k";
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(read_control_key_file(path).has_value());
  }
  EXPECT_FALSE(read_control_key_file(e.dir() / "missing").has_value());
  std::ofstream(e.dir() / "k", std::ios::trunc) << good << "\n";
  EXPECT_TRUE(read_control_key_file(e.dir() / "k").has_value());
}

}  // namespace
}  // namespace kz::tools::e2e
