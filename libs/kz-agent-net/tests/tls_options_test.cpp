// Where the TLS roots come from and the errors of an unusable root store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kz/net/tls_options.hpp"
#include "kz/tools/service_double.hpp"

namespace kz::net {
namespace {

class TlsRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    dir = std::filesystem::temp_directory_path() / ("kz-tls-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  }
  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::filesystem::path dir;
};

TEST_F(TlsRoots, ErrorsAndCounts) {
  auto good = write("good.pem", service->ca_pem());
  auto mixed = write("mixed.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n" +
                                      service->ca_pem());
  std::filesystem::create_directories(dir / "d");
  write("d/a.pem", service->ca_pem());
  write("d/readme.txt", "nothing");
  auto der = service->ca_der();
  std::vector<std::uint8_t> not_der = {0x30, 0x03, 0x01, 0x02, 0x03};

  struct Case {
    const char* name;
    TlsOptions options;
    RootSources sources;
    std::optional<std::size_t> roots;  // none: the error below
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {false, {}}, RootSources{}, std::nullopt, "nenhuma raiz TLS de confiança"},
      {"native off, sources ignored", {false, {}}, RootSources{good, {}}, std::nullopt,
       "nenhuma raiz TLS de confiança"},
      {"empty file", {true, {}}, RootSources{write("empty.pem", ""), {}}, std::nullopt,
       "nenhuma raiz TLS de confiança"},
      {"missing file is ignored", {true, {}}, RootSources{dir / "missing.pem", {}}, std::nullopt,
       "nenhuma raiz TLS de confiança"},
      {"one file", {true, {}}, RootSources{good, {}}, 1, nullptr},
      {"bad block skipped", {true, {}}, RootSources{mixed, {}}, 1, nullptr},
      {"directory", {true, {}}, RootSources{std::nullopt, {dir / "d"}}, 1, nullptr},
      {"extra root only", {false, {der}}, RootSources{}, 1, nullptr},
      {"bad extra root even with good roots", {true, {not_der}}, RootSources{good, {}}, std::nullopt,
       "raiz TLS extra inválida"},
      {"extra root with trailing bytes", {false, {[&] {
                                                 auto d = der;
                                                 d.push_back(0);
                                                 return d;
                                               }()}},
       RootSources{}, std::nullopt, "raiz TLS extra inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build_tls_config(c.options, c.sources);
    if (c.roots) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ((*got)->root_count(), *c.roots);
      EXPECT_NE((*got)->roots_pem().find("BEGIN CERTIFICATE"), std::string::npos);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), NetError(NetError::Config{c.error}));
    }
  }
}

TEST_F(TlsRoots, EnvironmentReplacesTheSystemStore) {
  auto good = write("env.pem", service->ca_pem());
  ::setenv("SSL_CERT_FILE", good.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir.string() + "/x:" + dir.string() + "/y").c_str(), 1);
  auto s = RootSources::from_environment();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(s.cert_file, good);
  EXPECT_EQ(s.cert_dirs, (std::vector<std::filesystem::path>{dir / "x", dir / "y"}));
  auto config = build_tls_config(TlsOptions{}, s);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->root_count(), 1U);

  auto system = RootSources::from_environment();
  EXPECT_TRUE(system.cert_file || !system.cert_dirs.empty());
}

TEST(TlsOptionsDebug, ShowsOnlyTheCount) {
  TlsOptions o{true, {{1, 2, 3}, {4}}};
  EXPECT_EQ(o.debug_string(), "TlsOptions { native_roots: true, extra_roots: 2 }");
}

}  // namespace
}  // namespace kz::net
