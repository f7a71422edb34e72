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
// else the system store under /etc/ssl/certs.
struct RootSources {
  std::optional<std::filesystem::path> cert_file;
  std::vector<std::filesystem::path> cert_dirs;

  static RootSources from_environment();
  static RootSources system_store();
};

// Immutable, shared by every connection of one client: the root store,
// TLS 1.3 and 1.2, no client certificate, ALPN "http/1.1".
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Certificates in the root store.
  std::size_t root_count() const noexcept { return root_count_; }
  // The roots as one PEM text (for clients that take a CA blob).
  const std::string& roots_pem() const noexcept { return roots_pem_; }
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
  std::string roots_pem_;
};

// Errors: Config "raiz TLS extra inválida", "nenhuma raiz TLS de confiança", "versões TLS".
std::expected<std::shared_ptr<const TlsConfig>, NetError> build_tls_config(
    const TlsOptions& options, const RootSources& sources = RootSources::from_environment());

}  // namespace kz::net
