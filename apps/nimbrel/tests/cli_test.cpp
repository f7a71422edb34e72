// The executable seen from outside: command line, exit codes and the
// settings file's errors, each with its exact text on standard error and in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"

namespace kovra_wz::testing {
namespace {

const std::string kUsage = "uso: kovra-wz [--config <arquivo.json>] [--console]\n";

class Executable : public ::testing::Test {
 protected:
  ChildResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_child(KOVRA_WZ_EXE, args, {{"XDG_RUNTIME_DIR", dir.path().string()}}, input);
  }
  std::vector<std::string> log() { return log_texts(dir.path() / "KOVRA" / "wz.log"); }
  TempDir dir;
};

TEST_F(Executable, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 2, kUsage},
      {{"-h"}, 2, kUsage},
      {{"--console", "-h"}, 2, kUsage},
      {{"--config"}, 2, kUsage},
      {{"--console", "--config"}, 2, kUsage},
      {{"--Console"}, 2, "argumento inesperado: --Console\n" + kUsage},
      {{"--HELP"}, 2, "argumento inesperado: --HELP\n" + kUsage},
      {{"-H"}, 2, "argumento inesperado: -H\n" + kUsage},
      {{"--bogus", "--console"}, 2, "argumento inesperado: --bogus\n" + kUsage},
      {{"--console", "x", "--help"}, 2, "argumento inesperado: x\n" + kUsage},
      {{"--config=a.json"}, 2, "argumento inesperado: --config=a.json\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing ran far enough to write the log.
  EXPECT_TRUE(log().empty());
}

TEST_F(Executable, ConfigFollowedByConsoleNamesTheFileAndStaysInWindowMode) {
  auto r = run({"--config", "--console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("janela indisponível ("), 0U) << r.err;
  EXPECT_NE(r.err.find("); use --console\n"), std::string::npos);
  ASSERT_EQ(log().size(), 1U);
  EXPECT_EQ(log()[0].find("janela indisponível: "), 0U);
}

TEST_F(Executable, LaterConfigReplacesEarlier) {
  auto r = run({"--config", (dir.path() / "first.json").string(), "--config", (dir.path() / "second.json").string(),
                "--console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "erro: não foi possível ler " + (dir.path() / "second.json").string() +
                       ": No such file or directory\n");
}

std::string config_with(const std::string& servers, const std::string& trust, const std::string& rest = "") {
  return R"({"servers":)" + servers + R"(,"trust":)" + trust + rest + "}";
}
const std::string kServers = R"({"api":"https://127.0.0.1:9","auth":"https://127.0.0.1:9"})";
const std::string kTrust = std::string(R"({"authz_root_public_key":")") + kRootKey + R"("})";

TEST_F(Executable, SettingsFileErrors) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::string inv = "configuração inválida: ";
  const std::vector<Case> cases = {
      {"empty object", "{}", inv + "missing field `servers` at line 1 column 2"},
      {"no trust", R"({"servers":)" + kServers + "}", inv + "missing field `trust` at line 1 column 70"},
      {"unknown key", config_with(kServers, kTrust, R"(,"extra":1)"),
       inv + "unknown field `extra`, expected one of `servers`, `trust`, `network`, `video` at line 1 column 157"},
      {"key in other case", R"({"Servers":1})",
       inv + "unknown field `Servers`, expected one of `servers`, `trust`, `network`, `video` at line 1 column 10"},
      {"duplicate key", R"({"trust":)" + kTrust + R"(,"trust":)" + kTrust + "}",
       inv + "duplicate field `trust` at line 1 column 88"},
      {"servers unknown key", R"({"servers":{"api":"https://a.b","auth":"https://a.b","x":1}})",
       inv + "unknown field `x`, expected `api` or `auth` at line 1 column 56"},
      {"network null", config_with(kServers, kTrust, R"(,"network":null)"),
       inv + "invalid type: null, expected struct Network at line 1 column 164"},
      {"top-level array", "[]", inv + "invalid type: sequence, expected struct Config at line 1 column 0"},
      {"bitrate too large", config_with(kServers, kTrust, R"(,"video":{"bitrate_bps":4294967296})"),
       inv + "invalid value: integer `4294967296`, expected u32 at line 1 column 183"},
      {"bitrate negative", config_with(kServers, kTrust, R"(,"video":{"bitrate_bps":-1})"),
       inv + "invalid value: integer `-1`, expected u32 at line 1 column 175"},
      {"monitor negative", config_with(kServers, kTrust, R"(,"video":{"monitor":-1})"),
       inv + "invalid value: integer `-1`, expected u64 at line 1 column 171"},
      {"monitor fraction", config_with(kServers, kTrust, R"(,"video":{"monitor":1.5})"),
       inv + "invalid type: floating point `1.5`, expected u64 at line 1 column 172"},
      {"urls as one string",
       config_with(kServers, kTrust, R"(,"network":{"ice_servers":[{"urls":"stun:a"}]})"),
       inv + "invalid type: string \"stun:a\", expected a sequence at line 1 column 192"},
      {"bad host ip", config_with(kServers, kTrust, R"(,"network":{"host_ips":["10.0.0.300"]})"),
       inv + "invalid IP address syntax at line 1 column 185"},
      {"relative api url", R"({"servers":{"api":"api.example","auth":"https://a.b"}})",
       inv + "relative URL without a base: \"api.example\" at line 1 column 31"},
      // A URL that does not parse is still quoted without its password.
      {"unparsable api url with a password",
       R"({"servers":{"api":"https://user:s3cret@127.0.0.1:1/%zz","auth":"https://a.b"}})",
       inv + "invalid URL syntax: \"https://[REDIGIDO]@127.0.0.1:1/%zz\" at line 1 column 55"},
      {"unparsable auth url with a password and no slashes",
       R"({"servers":{"api":"https://a.b","auth":"https:u:p@w@h/%zz?q"}})",
       inv + "empty host: \"https:[REDIGIDO]@h/%zz?q\" at line 1 column 60"},
      {"trailing characters", config_with(kServers, kTrust) + " x",
       inv + "trailing characters at line 1 column 152"},
      {"second value", config_with(kServers, kTrust) + "{}", inv + "trailing characters at line 1 column 151"},
      {"byte-order mark", "\xEF\xBB\xBF" + config_with(kServers, kTrust),
       inv + "expected value at line 1 column 1"},
      {"comment", "// x\n" + config_with(kServers, kTrust), inv + "expected value at line 1 column 1"},
      {"not UTF-8", "{\"servers\":\"\xFF\"}", "não foi possível ler {path}: stream did not contain valid UTF-8"},
      {"plain-text api", R"({"servers":{"api":"http://a.b","auth":"https://a.b"},"trust":)" + kTrust + "}",
       "servers.api tem de ser https:// sem consulta"},
      {"empty query", R"({"servers":{"api":"https://a.b/?","auth":"https://a.b"},"trust":)" + kTrust + "}",
       "servers.api tem de ser https:// sem consulta"},
      {"fragment", R"({"servers":{"api":"https://a.b/#f","auth":"https://a.b"},"trust":)" + kTrust + "}",
       "servers.api tem de ser https:// sem consulta"},
      {"both wrong: api reported", R"({"servers":{"api":"http://a.b","auth":"http://a.b"},"trust":)" + kTrust + "}",
       "servers.api tem de ser https:// sem consulta"},
      {"auth with query", R"({"servers":{"api":"https://a.b","auth":"https://a.b/?x"},"trust":)" + kTrust + "}",
       "servers.auth tem de ser https:// sem consulta"},
      {"key of 44 characters", config_with(kServers, R"({"authz_root_public_key":")" + std::string(kRootKey) + "A\"}"),
       "trust.authz_root_public_key não é base64url de 32 bytes"},
      {"key with padding", config_with(kServers, R"({"authz_root_public_key":")" + std::string(kRootKey) + "=\"}"),
       "trust.authz_root_public_key não é base64url de 32 bytes"},
      {"key outside the alphabet",
       config_with(kServers, R"({"authz_root_public_key":"EDOcwk9OCnFzR4cZ1ELy+3StJ4eeQ4x-1SPYnIcXSdc"})"),
       "trust.authz_root_public_key não é base64url de 32 bytes"},
      {"key with non-zero spare bits",
       config_with(kServers, R"({"authz_root_public_key":"EDOcwk9OCnFzR4cZ1ELy_3StJ4eeQ4x-1SPYnIcXSdd"})"),
       "trust.authz_root_public_key não é base64url de 32 bytes"},
      {"key not a curve point",
       config_with(kServers, R"({"authz_root_public_key":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
       "trust.authz_root_public_key não é uma chave Ed25519"},
      {"IPv6 api host", R"({"servers":{"api":"https://[::1]:8443","auth":"https://a.b"},"trust":)" + kTrust + "}",
       "origem da API fora da forma canônica"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.write("settings.json", c.content);
    std::filesystem::remove(dir.path() / "KOVRA" / "wz.log");
    auto r = run({"--console", "--config", file.string()});
    std::string want = c.error;
    if (auto p = want.find("{path}"); p != std::string::npos) want.replace(p, 6, file.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: " + want + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log(), std::vector<std::string>{"configuração: " + want});
  }
}

// Only a regular file of a sane size is read as settings: a device or a pipe
// would feed or hold the agent without end.
TEST_F(Executable, SettingsPathThatIsNoSmallRegularFile) {
  const auto fifo = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.write("big.json", std::string(kSettingsFileLimit + 1, ' '));
  struct Case {
    std::string path;
    std::string why;  // after "não foi possível ler <path>: "
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "não é um arquivo comum"},
      {fifo.string(), "não é um arquivo comum"},
      {dir.path().string(), "Is a directory"},
      {big.string(), "maior que 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(dir.path() / "KOVRA" / "wz.log");
    auto r = run_child(KOVRA_WZ_EXE, {"--console", "--config", c.path}, {{"XDG_RUNTIME_DIR", dir.path().string()}},
                       "", std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: não foi possível ler " + c.path + ": " + c.why + "\n");
  }
}

}  // namespace
}  // namespace kovra_wz::testing
