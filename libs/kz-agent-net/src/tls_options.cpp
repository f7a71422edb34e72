#include "kz/net/tls_options.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kz::net {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";

struct Loader {
  X509_STORE* store;
  std::size_t count = 0;
  std::string pem;

  void add(X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++count;
      BIO* out = BIO_new(BIO_s_mem());
      if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        char* data = nullptr;
        long len = BIO_get_mem_data(out, &data);
        if (len > 0) pem.append(data, static_cast<std::size_t>(len));
      }
      BIO_free(out);
    }
  }

  // Every PEM certificate of one file, block by block, so one bad block does
  // not lose the others; unreadable files are skipped.
  void load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kEnd = "-----END ";
    for (std::size_t pos = 0;;) {
      auto begin = text.find("-----BEGIN ", pos);
      if (begin == std::string::npos) break;
      auto end = text.find(kEnd, begin);
      if (end == std::string::npos) break;
      auto close = text.find("-----", end + kEnd.size());
      if (close == std::string::npos) break;
      auto stop = close + 5;
      BIO* block = BIO_new_mem_buf(text.data() + begin, static_cast<int>(stop - begin));
      if (block != nullptr) {
        X509* cert = PEM_read_bio_X509_AUX(block, nullptr, nullptr, nullptr);
        if (cert != nullptr) {
          add(cert);
          X509_free(cert);
        }
        BIO_free(block);
      }
      pos = stop;
    }
  }

  void load_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->is_regular_file(fec)) load_file(it->path());
    }
  }
};

}  // namespace

std::string TlsOptions::debug_string() const {
  return fmt::format("TlsOptions {{ native_roots: {}, extra_roots: {} }}", native_roots,
                     extra_roots.size());
}

RootSources RootSources::from_environment() {
  RootSources s;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  bool named = false;
  if (file != nullptr && *file != '\0') {
    s.cert_file = std::filesystem::path(file);
    named = true;
  }
  if (dirs != nullptr && *dirs != '\0') {
    named = true;
    std::string_view rest(dirs);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty()) s.cert_dirs.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!named) return system_store();
  return s;
}

RootSources RootSources::system_store() {
  RootSources s;
  std::error_code ec;
  if (std::filesystem::exists(kSystemBundle, ec)) {
    s.cert_file = std::filesystem::path(kSystemBundle);
  } else {
    s.cert_dirs.emplace_back(kSystemDir);
  }
  return s;
}

TlsConfig::~TlsConfig() { X509_STORE_free(store_); }

bool TlsConfig::apply_to(SSL_CTX* ctx, bool set_alpn) const {
  if (ctx == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, store_);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (set_alpn) {
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) return false;
  }
  return true;
}

std::expected<std::shared_ptr<const TlsConfig>, NetError> build_tls_config(const TlsOptions& options,
                                                                           const RootSources& sources) {
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->store_ = X509_STORE_new();
  if (config->store_ == nullptr) return std::unexpected(NetError::Config{"versões TLS"});
  Loader loader{config->store_};
  if (options.native_roots) {
    if (sources.cert_file) loader.load_file(*sources.cert_file);
    for (const auto& dir : sources.cert_dirs) loader.load_dir(dir);
  }
  for (const auto& der : options.extra_roots) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    bool whole = cert != nullptr && p == der.data() + der.size();
    std::size_t before = loader.count;
    if (whole) loader.add(cert);
    X509_free(cert);
    if (!whole || loader.count == before) {
      return std::unexpected(NetError::Config{"raiz TLS extra inválida"});
    }
  }
  if (loader.count == 0) return std::unexpected(NetError::Config{"nenhuma raiz TLS de confiança"});
  config->root_count_ = loader.count;
  config->roots_pem_ = std::move(loader.pem);
  // Check once that the library takes the version range we ask for.
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  bool ok = probe != nullptr && config->apply_to(probe);
  SSL_CTX_free(probe);
  if (!ok) return std::unexpected(NetError::Config{"versões TLS"});
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace kz::net
