#include "kz/net/tls_options.hpp"

#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kz::net {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";

struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Adds to a store and counts what it took.
struct Loader {
  X509_STORE* store;
  std::size_t count = 0;

  void add(X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  }

  // Every PEM certificate of one file, block by block, so one bad block does
  // not lose the others; an unreadable file adds nothing.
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
    ERR_clear_error();
  }

  // The directories go to OpenSSL's hashed lookup; here they are only listed
  // (no file is opened) to count the entries a handshake could find.
  void add_dirs(const std::vector<std::filesystem::path>& dirs) {
    if (dirs.empty()) return;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return;
    for (const auto& dir : dirs) {
      if (X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) continue;
      count += hashed_entries(dir);
    }
  }

  static bool is_hash_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
          std::isupper(static_cast<unsigned char>(name[i]))) {
        return false;
      }
    }
    for (std::size_t i = 9; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  }

  static std::size_t hashed_entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (is_hash_name(it->path().filename().native()) && it->is_regular_file(fec)) ++n;
    }
    return n;
  }
};

// The operating system's roots of one set of sources, loaded once for the
// process. Each TlsConfig takes its own reference to the store; the cache's
// reference is never given back, so nothing here runs after OpenSSL's own
// clean-up at exit.
struct NativeRoots {
  RootSources sources;
  X509_STORE* store = nullptr;
  std::size_t count = 0;
};

const NativeRoots* native_roots(const RootSources& sources) {
  static std::mutex mutex;
  // A deque: entries keep their address as it grows.
  static auto* cache = new std::deque<NativeRoots>();
  std::lock_guard lock(mutex);
  for (const auto& entry : *cache) {
    if (entry.sources == sources) return &entry;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  Loader loader{store};
  if (sources.cert_file) loader.load_file(*sources.cert_file);
  loader.add_dirs(sources.cert_dirs);
  cache->push_back(NativeRoots{sources, store, loader.count});
  return &cache->back();
}

// Whether the library takes the version range and ALPN list at all; the same
// for every configuration, so asked once.
bool versions_supported(const TlsConfig& config) {
  static const bool ok = [&] {
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    bool good = probe != nullptr && config.apply_to(probe);
    SSL_CTX_free(probe);
    return good;
  }();
  return ok;
}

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
  // The hashed directory costs nothing until a handshake looks an issuer up;
  // the bundle would be parsed in full (some 140 certificates) at start.
  if (Loader::hashed_entries(kSystemDir) > 0) {
    s.cert_dirs.emplace_back(kSystemDir);
    return s;
  }
  std::error_code ec;
  if (std::filesystem::exists(kSystemBundle, ec)) s.cert_file = std::filesystem::path(kSystemBundle);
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
  const NativeRoots* native = nullptr;
  if (options.native_roots) {
    native = native_roots(sources);
    if (native == nullptr) return std::unexpected(NetError::Config{"versões TLS"});
  }
  std::size_t count = native != nullptr ? native->count : 0;
  if (native != nullptr && options.extra_roots.empty()) {
    if (X509_STORE_up_ref(native->store) != 1) return std::unexpected(NetError::Config{"versões TLS"});
    config->store_ = native->store;
  } else {
    // Extra roots make a store of this configuration's own, starting from
    // the shared roots without reading them again.
    StorePtr store(X509_STORE_new());
    if (!store) return std::unexpected(NetError::Config{"versões TLS"});
    Loader loader{store.get()};
    if (native != nullptr) {
      if (STACK_OF(X509)* certs = X509_STORE_get1_all_certs(native->store)) {
        for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(certs, i));
        sk_X509_pop_free(certs, X509_free);
      }
      if (!sources.cert_dirs.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
        for (const auto& dir : sources.cert_dirs) {
          if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
        }
      }
    }
    for (const auto& der : options.extra_roots) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      bool whole = cert != nullptr && p == der.data() + der.size();
      std::size_t before = loader.count;
      if (whole) loader.add(cert);
      X509_free(cert);
      if (!whole || loader.count == before) {
        ERR_clear_error();
        return std::unexpected(NetError::Config{"raiz TLS extra inválida"});
      }
    }
    count += loader.count;
    config->store_ = store.release();
  }
  if (count == 0) return std::unexpected(NetError::Config{"nenhuma raiz TLS de confiança"});
  config->root_count_ = count;
  if (!versions_supported(*config)) return std::unexpected(NetError::Config{"versões TLS"});
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace kz::net
