#include "kz/identity/cose.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "kz/base/sodium.hpp"
#include "kz/identity/payload.hpp"
#include "sha256.hpp"

namespace kz::identity {

namespace detail {

const EVP_MD* sha256_md() {
  // Fetched once: implicit fetching on every call costs more than hashing a key.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
}
Bytes32 Sha256::finish() {
  Bytes32 out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) std::abort();
  return out;
}

}  // namespace detail

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, detail::sha256_md(), nullptr) != 1) std::abort();
  return out;
}

SigningKey SigningKey::generate() {
  kz::base::ensure_sodium();
  kz::base::Secret seed(32);
  randombytes_buf(seed.data(), seed.size());
  return from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  kz::base::ensure_sodium();
  SigningKey key;
  key.secret_ = kz::base::Secret(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey SigningKey::clone() const {
  SigningKey key;
  key.secret_ = secret_.clone();
  key.public_key_ = public_key_;
  return key;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  // Cannot fail with a key pair made by from_seed.
  if (secret_.size() != crypto_sign_SECRETKEYBYTES ||
      crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data()) != 0)
    std::abort();
  return sig;
}

bool is_valid_public_key(std::span<const std::uint8_t, 32> key) noexcept {
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key) noexcept {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

Kid key_fingerprint(std::span<const std::uint8_t, 32> public_key) { return sha256(public_key); }

Bytes build_protected_header(std::span<const std::uint8_t, 32> public_key) {
  Bytes out(kProtectedHeaderPrefix.begin(), kProtectedHeaderPrefix.end());
  const Kid kid = key_fingerprint(public_key);
  out.insert(out.end(), kid.begin(), kid.end());
  return out;
}

Kid kid_from_protected(std::span<const std::uint8_t> protected_header) {
  Kid kid{};
  if (protected_header.size() == kProtectedHeaderSize)
    std::copy_n(protected_header.begin() + kProtectedHeaderPrefix.size(), kid.size(), kid.begin());
  return kid;
}

Bytes build_sig_structure(std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> external_aad,
                          std::span<const std::uint8_t> payload) {
  static constexpr std::string_view kContext = "Signature1";
  Bytes out;
  out.reserve(1 + 1 + kContext.size() + 3 * 9 + protected_header.size() + external_aad.size() + payload.size());
  write_cbor_head(out, 4, 4);
  write_cbor_head(out, 3, kContext.size());
  out.insert(out.end(), kContext.begin(), kContext.end());
  for (auto part : {protected_header, external_aad, payload}) {
    write_cbor_head(out, 2, part.size());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

CoseSignature cose_sign(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> external_aad,
                        const SigningKey& key) {
  CoseSignature out;
  out.protected_header = build_protected_header(key.public_key());
  out.signature = key.sign(build_sig_structure(out.protected_header, external_aad, payload));
  return out;
}

Bytes encode_cose_sign1(std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t, 64> signature) {
  Bytes out;
  out.reserve(2 + 9 * 3 + 1 + protected_header.size() + payload.size() + signature.size());
  out.push_back(kCoseSign1Tag);
  write_cbor_head(out, 4, 4);
  write_cbor_head(out, 2, protected_header.size());
  out.insert(out.end(), protected_header.begin(), protected_header.end());
  write_cbor_head(out, 5, 0);
  write_cbor_head(out, 2, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  write_cbor_head(out, 2, signature.size());
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::expected<CoseSign1, ContextError> decode_cose_sign1(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != kCoseSign1Tag) return std::unexpected(ContextError::malformed());
  auto value = decode_canonical_cbor(bytes.subspan(1));
  if (!value) return std::unexpected(value.error());
  if (!value->is_array() || value->as_array().size() != 4) return std::unexpected(ContextError::malformed());
  auto& items = value->as_array();
  const auto header_error = ContextError::invalid_format(kUnexpectedHeader);
  if (!items[0].is_bytes()) return std::unexpected(header_error);
  const Bytes& prot = items[0].as_bytes();
  if (prot.size() != kProtectedHeaderSize ||
      !std::equal(kProtectedHeaderPrefix.begin(), kProtectedHeaderPrefix.end(), prot.begin()))
    return std::unexpected(header_error);
  if (!items[1].is_map() || !items[1].as_map().empty()) return std::unexpected(header_error);
  if (!items[2].is_bytes() || !items[3].is_bytes()) return std::unexpected(ContextError::malformed());
  if (items[3].as_bytes().size() != 64) return std::unexpected(ContextError::malformed());
  CoseSign1 out;
  out.protected_header = std::move(items[0].as_bytes());
  out.payload = std::move(items[2].as_bytes());
  std::copy_n(items[3].as_bytes().begin(), 64, out.signature.begin());
  return out;
}

std::optional<Kid> peek_kid(std::span<const std::uint8_t> bytes) {
  auto object = decode_cose_sign1(bytes);
  if (!object) return std::nullopt;
  return kid_from_protected(object->protected_header);
}

std::expected<void, ContextError> cose_verify(std::span<const std::uint8_t> protected_header,
                                              std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t, 64> signature,
                                              std::span<const std::uint8_t> external_aad,
                                              std::span<const std::uint8_t, 32> verifying_key) {
  const Bytes sig_input = build_sig_structure(protected_header, external_aad, payload);
  if (!ed25519_verify(signature, sig_input, verifying_key)) return std::unexpected(ContextError::bad_signature());
  const Kid kid = key_fingerprint(verifying_key);
  if (protected_header.size() != kProtectedHeaderSize ||
      !std::equal(kProtectedHeaderPrefix.begin(), kProtectedHeaderPrefix.end(), protected_header.begin()) ||
      !std::equal(kid.begin(), kid.end(), protected_header.begin() + kProtectedHeaderPrefix.size()))
    return std::unexpected(ContextError::signer_key_mismatch());
  return {};
}

Bytes sign_cose_sign1(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> external_aad,
                      const SigningKey& key) {
  const CoseSignature sig = cose_sign(payload, external_aad, key);
  return encode_cose_sign1(sig.protected_header, payload, sig.signature);
}

}  // namespace kz::identity
