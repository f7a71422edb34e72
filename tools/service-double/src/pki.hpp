// The double's throw-away PKI: a CA and a leaf, made with OpenSSL at start.
#pragma once

#include <expected>
#include <string>

#include "kz/tools/service_double.hpp"

namespace kz::tools::detail {

struct TestPki {
  std::string ca_pem;     // certificate written for SSL_CERT_FILE
  std::string leaf_pem;   // leaf certificate (and its issuer when that is not the CA file's)
  std::string leaf_key;   // leaf private key, PEM
};

std::expected<TestPki, std::string> make_test_pki(LeafProfile profile);

}  // namespace kz::tools::detail
