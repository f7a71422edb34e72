// Which certificates the TLS clients trust, and the client configuration built
// from that, shared by the HTTPS clients and the signalling WebSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kz/net/net_error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace kz::net {

struct TlsOptions {
  bool native_roots = true;
  std::vector<std::vector<std::uint8_t>> extra_roots;  // DER certificates

  // Shows native_roots and the number of extra roots only.
  std::string debug_string() const;
};

// Where the operating system's roots come from. from_environment(): the files
// named by SSL_CERT_FILE / SSL_CERT_DIR (colon-separated) when either is set,
// else the system store: /etc/ssl/certs as a hashed directory, or its bundle
// ca-certificates.crt when the directory has no hashed entries.
//
// A file is read once, every certificate in it. A directory is searched the
// way OpenSSL's c_rehash layout means it: a handshake looks up the issuer it
// needs by subject hash ("<hash>.<n>"), so files without such a name are not
// roots and nothing is read before a handshake asks.
struct RootSources {
  std::optional<std::filesystem::path> cert_file;
  std::vector<std::filesystem::path> cert_dirs;

  static RootSources from_environment();
  static RootSources system_store();
  bool operator==(const RootSources&) const = default;
};

// Immutable, shared by every connection of one client: the root store,
// TLS 1.3 and 1.2, no client certificate, ALPN "http/1.1". Configurations
// without extra roots share the process's one store for their sources.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Certificates loaded into the store, plus the subject-hash entries of its
  // directories (each looked up only when a handshake needs it).
  std::size_t root_count() const noexcept { return root_count_; }
  // Puts the roots, the versions and the ALPN list into an OpenSSL context
  // (curl's or an asio::ssl::context's native handle). Returns false on failure.
  bool apply_to(SSL_CTX* ctx, bool set_alpn = true) const;
  X509_STORE* store() const noexcept { return store_; }

 private:
  friend std::expected<std::shared_ptr<const TlsConfig>, NetError> build_tls_config(
      const TlsOptions&, const RootSources&);
  TlsConfig() = default;
  X509_STORE* store_ = nullptr;
  std::size_t root_count_ = 0;
};

// Errors: Config "raiz TLS extra inválida", "nenhuma raiz TLS de confiança", "versões TLS".
[[nodiscard]] std::expected<std::shared_ptr<const TlsConfig>, NetError> build_tls_config(
    const TlsOptions& options, const RootSources& sources = RootSources::from_environment());

}  // namespace kz::net
