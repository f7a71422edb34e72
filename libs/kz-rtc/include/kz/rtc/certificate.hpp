// The engine's DTLS identity: one self-signed ECDSA P-256 certificate per
// peer connection. Peers do not check it against a CA; they compare the
// SHA-256 digest of its DER form with the fingerprint in the SDP.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kz/rtc/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kz::rtc {

// A certificate digest as SDP carries it: `a=fingerprint:sha-256 AB:CD:...`.
struct Fingerprint {
  std::string algorithm;  // lower case, as in the SDP ("sha-256")
  std::vector<std::uint8_t> digest;

  // "AB:CD:..." (upper-case hex pairs joined by colons).
  std::string hex_text() const;
  // "sha-256 AB:CD:..." (the value of the SDP attribute).
  std::string sdp_value() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Digest of a DER certificate with one of the hash functions SDP names
// (sha-1, sha-224, sha-256, sha-384, sha-512); Unsupported for any other.
std::expected<Fingerprint, RtcError> fingerprint_of_der(std::string_view algorithm,
                                                        std::span<const std::uint8_t> der);
std::expected<Fingerprint, RtcError> fingerprint_of(std::string_view algorithm, X509* certificate);

class DtlsCertificate {
 public:
  // A fresh key and certificate. Validity is short (a few weeks around the
  // wall-clock time OpenSSL reads); it lives as long as one peer connection.
  static std::expected<DtlsCertificate, RtcError> generate();

  DtlsCertificate(DtlsCertificate&&) noexcept;
  DtlsCertificate& operator=(DtlsCertificate&&) noexcept;
  ~DtlsCertificate();

  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }
  const std::vector<std::uint8_t>& der() const noexcept { return der_; }

  // For the DTLS endpoint; ownership stays here.
  X509* x509() const noexcept;
  EVP_PKEY* key() const noexcept;

 private:
  struct Handles;
  explicit DtlsCertificate(std::unique_ptr<Handles> handles, std::vector<std::uint8_t> der,
                           Fingerprint fingerprint);
  std::unique_ptr<Handles> handles_;
  std::vector<std::uint8_t> der_;
  Fingerprint fingerprint_;
};

}  // namespace kz::rtc
