// Where the TLS roots come from and the errors of an unusable root store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "kz/net/tls_options.hpp"
#include "kz/tools/service_double.hpp"

namespace kz::net {
namespace {

// Whether a store takes `leaf` to one of its roots, looking issuers up in
// its directories the way a handshake does.
bool verifies(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}


class TlsRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    // A fresh directory each time: roots are loaded once per path and process.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kz-tls-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  }
  X509* leaf() const { return SSL_CTX_get0_certificate(service->tls().native_handle()); }
  std::unique_ptr<kz::tools::ServiceDouble> service;
  std::filesystem::path dir;
};

TEST_F(TlsRoots, ErrorsAndCounts) {
  auto good = write("good.pem", service->ca_pem());
  auto mixed = write("mixed.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n" +
                                      service->ca_pem());
  // A directory is searched by subject hash: only "<hash>.<n>" names count.
  std::filesystem::create_directories(dir / "d");
  write("d/" + service->ca_hash_name(), service->ca_pem());
  write("d/a.pem", service->ca_pem());
  write("d/readme.txt", "nothing");
  std::filesystem::create_directories(dir / "unhashed");
  write("unhashed/ca.pem", service->ca_pem());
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
      {"directory without hashed names", {true, {}}, RootSources{std::nullopt, {dir / "unhashed"}}, std::nullopt,
       "nenhuma raiz TLS de confiança"},
      {"missing directory", {true, {}}, RootSources{std::nullopt, {dir / "none"}}, std::nullopt,
       "nenhuma raiz TLS de confiança"},
      {"file and directory", {true, {}}, RootSources{good, {dir / "unhashed", dir / "d"}}, 2, nullptr},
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
      EXPECT_TRUE(verifies((*got)->store(), leaf()));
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

TEST_F(TlsRoots, OneStorePerSourcesIsShared) {
  auto good = write("shared.pem", service->ca_pem());
  auto other = kz::tools::ServiceDouble::start({});
  ASSERT_TRUE(other.has_value());
  const RootSources sources{good, {}};
  auto first = build_tls_config(TlsOptions{}, sources);
  auto second = build_tls_config(TlsOptions{}, sources);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->store(), (*second)->store());

  // Replacing the file does not reload it: the roots are read once.
  write("shared.pem", (*other)->ca_pem());
  auto third = build_tls_config(TlsOptions{}, sources);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->store(), (*first)->store());
  EXPECT_TRUE(verifies((*third)->store(), leaf()));

  // Extra roots get a store of their own that keeps the shared roots and
  // leaves the shared one as it was.
  auto with_extra = build_tls_config(TlsOptions{true, {(*other)->ca_der()}}, sources);
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_NE((*with_extra)->store(), (*first)->store());
  EXPECT_EQ((*with_extra)->root_count(), 2U);
  X509* other_leaf = SSL_CTX_get0_certificate((*other)->tls().native_handle());
  EXPECT_TRUE(verifies((*with_extra)->store(), leaf()));
  EXPECT_TRUE(verifies((*with_extra)->store(), other_leaf));
  EXPECT_FALSE(verifies((*first)->store(), other_leaf));

  // The store outlives the configurations that shared it.
  first->reset();
  second->reset();
  EXPECT_TRUE(verifies((*third)->store(), leaf()));
}

TEST(TlsOptionsDebug, ShowsOnlyTheCount) {
  TlsOptions o{true, {{1, 2, 3}, {4}}};
  EXPECT_EQ(o.debug_string(), "TlsOptions { native_roots: true, extra_roots: 2 }");
}

}  // namespace
}  // namespace kz::net
