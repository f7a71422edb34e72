// The command lines of both double programs and the control-key file they
// share.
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
  const char* why;  // what standard error says before the usage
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
      {"no origin", base, "falta --origin"},
      {"another host", with({"--origin", "https://example.com:443"}), "só fala com um serviço em 127.0.0.1"},
      {"loopback name with a path", with({"--origin", "https://127.0.0.1:8443/x"}), "só fala com um serviço"},
      {"plain http", with({"--origin", "http://127.0.0.1:8443"}), "só fala com um serviço"},
      {"unknown end reason", with({"--origin", "https://127.0.0.1:1", "--end", "bye"}),
       "motivo de fim desconhecido: bye"},
      {"unknown milestone", with({"--origin", "https://127.0.0.1:1", "--end-after", "media"}),
       "--end-after aceita pake, consent, context ou um estado da página: media"},
      {"page state without the page", with({"--origin", "https://127.0.0.1:1", "--end-after", "frames:30"}),
       "pedem --browser"},
      {"foreign fingerprint without the page", with({"--origin", "https://127.0.0.1:1", "--foreign-fingerprint"}),
       "pedem --browser"},
      {"page command without a state", with({"--origin", "https://127.0.0.1:1", "--browser", "--page-do", "keyframe"}),
       "--page-do espera ESTADO:COMANDO: keyframe"},
      {"zero attempts", with({"--origin", "https://127.0.0.1:1", "--attempts", "0"}), "--attempts"},
      {"attempts not a number", with({"--origin", "https://127.0.0.1:1", "--attempts", "3x"}), "--attempts"},
      {"negative time-out", with({"--origin", "https://127.0.0.1:1", "--timeout-ms", "-5"}),
       "valor inválido para --timeout-ms: -5"},
      {"option without value",
       {"--origin", "https://127.0.0.1:1", "--ca-file", k, "--control-key-file", k, "--code"},
       "falta o valor de --code"},
      {"unknown option", with({"--origin", "https://127.0.0.1:1", "--verbose", "1"}),
       "argumento inesperado: --verbose"},
      {"code given twice", with({"--origin", "https://127.0.0.1:1", "--code-file", k}), "--code-file"},
      {"no code", {"--origin", "https://127.0.0.1:1", "--ca-file", k, "--control-key-file", k}, "--code-file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Child child;
    ASSERT_TRUE(child.start(OPERATOR_DOUBLE_EXE, c.args, {}, e.dir() / "o", e.dir() / "err"));
    EXPECT_EQ(child.wait_exit(10s), 2);
    const auto err = slurp(e.dir() / "err");
    EXPECT_TRUE(err.starts_with("operator-double: ")) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  // A sound command line with a key file that holds no seed fails before any request.
  Child child;
  ASSERT_TRUE(child.start(OPERATOR_DOUBLE_EXE, with({"--origin", "https://127.0.0.1:1"}), {}, e.dir() / "o",
                          e.dir() / "err"));
  EXPECT_EQ(child.wait_exit(10s), 1);
  EXPECT_NE(slurp(e.dir() / "err").find("não contém uma semente de chave"), std::string::npos);
}

// Both programs: --help prints the usage and the options on standard output
// and exits 0 without starting anything; an unknown, incomplete or bad
// argument exits 2 with the reason and the usage on standard error.
TEST(DoubleCommandLines, HelpPrintsTheUsageAndABadArgumentIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    const char* exe;
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // on standard output for 0, on standard error for 2
  };
  Engagement e;
  const std::string p = (e.dir() / "port").string();
  const Case kCases[] = {
      {"service: --help", SERVICE_DOUBLE_EXE, {"--help"}, 0, "--control-key-file ARQUIVO"},
      {"service: -h after an option", SERVICE_DOUBLE_EXE, {"--port-file", p, "-h"}, 0, "--authz-root-file"},
      {"service: a lone last option", SERVICE_DOUBLE_EXE, {"--port-file", p, "--ca-file"}, 2,
       "falta o valor de --ca-file"},
      {"service: an unknown option", SERVICE_DOUBLE_EXE, {"--port-file", p, "--verbose"}, 2,
       "argumento inesperado: --verbose"},
      {"service: a bare word", SERVICE_DOUBLE_EXE, {"serve"}, 2, "argumento inesperado: serve"},
      {"service: a port out of range", SERVICE_DOUBLE_EXE, {"--port", "70000"}, 2, "porta inválida: 70000"},
      {"service: a port with letters", SERVICE_DOUBLE_EXE, {"--port", "84x3"}, 2, "porta inválida: 84x3"},
      {"service: an option in capitals", SERVICE_DOUBLE_EXE, {"--HELP"}, 2, "argumento inesperado: --HELP"},
      {"operator: --help", OPERATOR_DOUBLE_EXE, {"--help"}, 0, "--code-file ARQUIVO"},
      {"operator: -h after an option", OPERATOR_DOUBLE_EXE, {"--origin", "https://127.0.0.1:1", "-h"}, 0,
       "--end-after"},
      {"operator: nothing at all", OPERATOR_DOUBLE_EXE, {}, 2, "operator-double: "},
      {"operator: a lone last option", OPERATOR_DOUBLE_EXE, {"--origin"}, 2, "falta o valor de --origin"},
      {"operator: a bare word", OPERATOR_DOUBLE_EXE, {"play"}, 2, "argumento inesperado: play"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Child child;
    ASSERT_TRUE(child.start(c.exe, c.args, {}, e.dir() / "out", e.dir() / "err"));
    EXPECT_EQ(child.wait_exit(10s), c.exit_code);
    const auto out = slurp(e.dir() / "out");
    const auto err = slurp(e.dir() / "err");
    const auto& usage_in = c.exit_code == 0 ? out : err;
    EXPECT_NE(usage_in.find("uso: "), std::string::npos) << out << err;
    EXPECT_NE(usage_in.find(c.says), std::string::npos) << out << err;
    if (c.exit_code == 0) {
      EXPECT_EQ(err, "");
      EXPECT_NE(out.find("--help"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Nothing was started: no port was written.
  EXPECT_FALSE(std::filesystem::exists(p));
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
