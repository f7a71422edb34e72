// What a valid settings text gives, and the values derived from it.
#include <gtest/gtest.h>

#include <string>

#include "settings.hpp"
#include "test_support.hpp"

namespace kovra_wz {
namespace {

std::string settings(const std::string& api, const std::string& rest = "") {
  return R"({"servers":{"api":")" + api + R"(","auth":"https://auth.example"},"trust":{"authz_root_public_key":")" +
         testing::kRootKey + R"("})" + rest + "}";
}

TEST(Settings, MinimalFileTakesTheDefaults) {
  auto c = parse_settings(settings("https://api.example"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_TRUE(c->network.host_ips.empty());
  EXPECT_TRUE(c->network.ice_servers.empty());
  EXPECT_EQ(c->video.bitrate_bps, 4'000'000U);
  EXPECT_EQ(c->video.max_fps, 30.0F);
  EXPECT_EQ(c->video.monitor, 0U);
}

TEST(Settings, OptionalRecords) {
  auto c = parse_settings(settings(
      "https://api.example",
      R"(,"network":{"host_ips":["192.0.2.1","2001:db8::1"],"ice_servers":[{"urls":["stun:a"],"username":null,)"
      R"("credential":"pw"}]},"video":{"max_fps":7.5})"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->network.host_ips, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  ASSERT_EQ(c->network.ice_servers.size(), 1U);
  const auto& ice = c->network.ice_servers[0];
  EXPECT_FALSE(ice.username.has_value());
  ASSERT_TRUE(ice.credential.has_value());
  EXPECT_EQ(ice.credential->view(), "pw");
  EXPECT_EQ(ice.debug_string(), R"(IceServerCfg { urls: ["stun:a"], username: None, credential: Some([REDIGIDO]) })");
  EXPECT_EQ(c->video.max_fps, 7.5F);
  EXPECT_EQ(c->video.bitrate_bps, 4'000'000U);

  auto zero = parse_settings(settings("https://api.example", R"(,"network":{},"video":{"max_fps":0})"));
  ASSERT_TRUE(zero.has_value()) << zero.error().display();
  EXPECT_EQ(zero->video.max_fps, 0.0F);
}

TEST(Settings, DerivedValues) {
  struct Case {
    std::string api;
    std::string origin;
    std::string signalling;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "https://api.example", "wss://api.example/v1/signaling/agent", "https://api.example/"},
      {"HTTPS://API.Example/", "https://api.example", "wss://api.example/v1/signaling/agent", "https://api.example/"},
      {"https://api.example:443/x/y", "https://api.example", "wss://api.example/v1/signaling/agent",
       "https://api.example/x/y"},
      {"https://api.example:8443/prefix", "https://api.example:8443", "wss://api.example:8443/v1/signaling/agent",
       "https://api.example:8443/prefix"},
      {"https://u:p@192.0.2.7:9000", "https://192.0.2.7:9000", "wss://u:p@192.0.2.7:9000/v1/signaling/agent",
       "https://[REDIGIDO]@192.0.2.7:9000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    auto cfg = parse_settings(settings(c.api));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().display();
    EXPECT_EQ(api_origin(*cfg), c.origin);
    EXPECT_EQ(signalling_url(*cfg), c.signalling);
    EXPECT_EQ(redact_userinfo(cfg->servers.api), c.logged);
  }
}

TEST(Settings, BuiltIns) {
  struct Case {
    std::string api, auth, key;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "https://auth.example", testing::kRootKey, std::nullopt},
      {"not a url", "https://auth.example", testing::kRootKey, "KOVRA_WZ_API inválida"},
      {"https://api.example", "::", testing::kRootKey, "KOVRA_WZ_AUTH inválida"},
      {"http://api.example", "https://auth.example", testing::kRootKey, "servers.api tem de ser https:// sem consulta"},
      {"https://api.example", "https://auth.example", "short", "trust.authz_root_public_key não é base64url de 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.auth);
    auto got = default_settings(BuiltIns{c.api, c.auth, c.key});
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
    }
  }
  // The build's own values are valid.
  EXPECT_TRUE(default_settings().has_value());
}

TEST(Settings, FileOfExactlyTheSizeLimitIsRead) {
  testing::TempDir dir;
  auto text = settings("https://api.example");
  auto file = dir.write("limit.json", text + std::string(kSettingsFileLimit - text.size(), '\n'));
  auto c = load_settings(file.string());
  EXPECT_TRUE(c.has_value()) << c.error().display();
}

TEST(Settings, UnreadableFile) {
  testing::TempDir dir;
  auto missing = (dir.path() / "none.json").string();
  EXPECT_EQ(load_settings(missing).error().display(), "não foi possível ler " + missing + ": No such file or directory");
  EXPECT_EQ(load_settings(dir.path().string()).error().display().find("não foi possível ler " + dir.path().string() + ": "), 0U);
}

}  // namespace
}  // namespace kovra_wz
