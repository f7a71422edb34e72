// SHA-256 through OpenSSL (hardware accelerated where the CPU has it).
#pragma once

#include <cstdint>
#include <span>

#include <openssl/evp.h>

#include "kz/identity/cbor.hpp"

namespace kz::identity::detail {

const EVP_MD* sha256_md();

// Incremental hashing, for inputs assembled from pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text) { update(as_bytes(text)); }
  Bytes32 finish();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace kz::identity::detail
