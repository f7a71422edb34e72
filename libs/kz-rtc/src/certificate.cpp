#include "kz/rtc/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "openssl_util.hpp"

namespace kz::rtc {

namespace {

const EVP_MD* digest_for(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

RtcError crypto_error(std::string_view what) {
  return RtcError(RtcErrorKind::Crypto, detail::take_openssl_errors(what));
}

// Validity either side of now: enough for any call, short enough to be
// worthless if the key ever leaked.
constexpr long kValidBefore = 24L * 3600;
constexpr long kValidAfter = 30L * 24 * 3600;

}  // namespace

std::string Fingerprint::hex_text() const {
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string Fingerprint::sdp_value() const { return algorithm + " " + hex_text(); }

std::expected<Fingerprint, RtcError> fingerprint_of_der(std::string_view algorithm,
                                                        std::span<const std::uint8_t> der) {
  const EVP_MD* md = digest_for(algorithm);
  if (md == nullptr) {
    return std::unexpected(RtcError(RtcErrorKind::Unsupported,
                                    fmt::format("unsupported fingerprint algorithm {}", algorithm)));
  }
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), out.data(), &len, md, nullptr) != 1) {
    return std::unexpected(crypto_error("certificate digest"));
  }
  out.resize(len);
  return Fingerprint{std::string(algorithm), std::move(out)};
}

std::expected<Fingerprint, RtcError> fingerprint_of(std::string_view algorithm, X509* certificate) {
  const EVP_MD* md = digest_for(algorithm);
  if (md == nullptr) {
    return std::unexpected(RtcError(RtcErrorKind::Unsupported,
                                    fmt::format("unsupported fingerprint algorithm {}", algorithm)));
  }
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (X509_digest(certificate, md, out.data(), &len) != 1) {
    return std::unexpected(crypto_error("certificate digest"));
  }
  out.resize(len);
  return Fingerprint{std::string(algorithm), std::move(out)};
}

struct DtlsCertificate::Handles {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  ~Handles() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

DtlsCertificate::DtlsCertificate(std::unique_ptr<Handles> handles, std::vector<std::uint8_t> der,
                                 Fingerprint fingerprint)
    : handles_(std::move(handles)), der_(std::move(der)), fingerprint_(std::move(fingerprint)) {}
DtlsCertificate::DtlsCertificate(DtlsCertificate&&) noexcept = default;
DtlsCertificate& DtlsCertificate::operator=(DtlsCertificate&&) noexcept = default;
DtlsCertificate::~DtlsCertificate() = default;

X509* DtlsCertificate::x509() const noexcept { return handles_->x509; }
EVP_PKEY* DtlsCertificate::key() const noexcept { return handles_->key; }

std::expected<DtlsCertificate, RtcError> DtlsCertificate::generate() {
  auto handles = std::make_unique<Handles>();
  handles->key = EVP_EC_gen("P-256");
  if (handles->key == nullptr) return std::unexpected(crypto_error("P-256 key generation"));

  handles->x509 = X509_new();
  X509* x = handles->x509;
  if (x == nullptr) return std::unexpected(crypto_error("certificate allocation"));

  // A random positive 64-bit serial and common name: two engines in one
  // process must never present the same certificate.
  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(crypto_error("certificate serial"));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serial_ok) return std::unexpected(crypto_error("certificate serial"));

  const std::string common_name = fmt::format("kz-{:02x}{:02x}{:02x}{:02x}", serial[4], serial[5],
                                              serial[6], serial[7]);
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), -kValidBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), kValidAfter) == nullptr ||
      X509_set_pubkey(x, handles->key) != 1 || X509_sign(x, handles->key, EVP_sha256()) == 0) {
    return std::unexpected(crypto_error("certificate signing"));
  }

  const int der_len = i2d_X509(x, nullptr);
  if (der_len <= 0) return std::unexpected(crypto_error("certificate encoding"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
  unsigned char* p = der.data();
  if (i2d_X509(x, &p) != der_len) return std::unexpected(crypto_error("certificate encoding"));

  auto fp = fingerprint_of_der("sha-256", der);
  if (!fp) return std::unexpected(fp.error());
  return DtlsCertificate(std::move(handles), std::move(der), std::move(*fp));
}

}  // namespace kz::rtc
