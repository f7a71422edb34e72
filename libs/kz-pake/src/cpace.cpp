#include "kz/pake/cpace.hpp"

#include <sodium.h>

#include "kz/base/sodium.hpp"

namespace kz::pake {

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Appends prepend_len(x) into a buffer sized up front.
void append_lv(kz::base::Secret& out, std::span<const std::uint8_t> x) noexcept {
  std::uint8_t len[10];
  std::size_t n = 0;
  std::size_t v = x.size();
  do {
    std::uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    len[n++] = byte;
  } while (v != 0);
  out.append({len, n});
  out.append(x);
}

void sha512_update(crypto_hash_sha512_state& st, std::span<const std::uint8_t> x) noexcept {
  crypto_hash_sha512_update(&st, x.data(), x.size());
}
}  // namespace

std::string_view display(CpaceError e) noexcept {
  switch (e) {
    case CpaceError::InvalidMsgSize: return "InvalidMsgSize";
    case CpaceError::InvalidMsgEncoding: return "InvalidMsgEncoding";
    case CpaceError::InvalidPublicKey: return "InvalidPublicKey";
    case CpaceError::InvalidSharedKey: return "InvalidSharedKey";
  }
  return "InvalidMsgEncoding";
}

std::size_t leb128_size(std::size_t value) noexcept {
  std::size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

void append_leb128(std::vector<std::uint8_t>& out, std::size_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::vector<std::uint8_t> prepend_len(std::span<const std::uint8_t> x) {
  std::vector<std::uint8_t> out;
  out.reserve(leb128_size(x.size()) + x.size());
  append_leb128(out, x.size());
  out.insert(out.end(), x.begin(), x.end());
  return out;
}

std::vector<std::uint8_t> lv_cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += leb128_size(p.size()) + p.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (auto p : parts) {
    append_leb128(out, p.size());
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::size_t cpace_zero_padding_length(std::size_t prs_size) noexcept {
  std::size_t used = 1 + leb128_size(prs_size) + prs_size + leb128_size(kCpaceDsi.size()) + kCpaceDsi.size();
  return used >= kCpaceHashBlock ? 0 : kCpaceHashBlock - used;
}

kz::base::Secret generator_string(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                                  std::span<const std::uint8_t> sid) {
  const std::size_t zpad = cpace_zero_padding_length(prs.size());
  const std::size_t total = leb128_size(kCpaceDsi.size()) + kCpaceDsi.size() + leb128_size(prs.size()) +
                            prs.size() + leb128_size(zpad) + zpad + leb128_size(ci.size()) + ci.size() +
                            leb128_size(sid.size()) + sid.size();
  auto out = kz::base::Secret::with_capacity(total);
  append_lv(out, bytes_of(kCpaceDsi));
  append_lv(out, prs);
  static constexpr std::uint8_t kZeros[kCpaceHashBlock] = {};
  append_lv(out, {kZeros, zpad});
  append_lv(out, ci);
  append_lv(out, sid);
  return out;
}

Point calculate_generator(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                          std::span<const std::uint8_t> sid) {
  kz::base::ensure_sodium();
  kz::base::Secret gs = generator_string(prs, ci, sid);
  SecretBytes<crypto_hash_sha512_BYTES> hash;
  crypto_hash_sha512(hash.data(), gs.data(), gs.size());
  Point g{};
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  return g;
}

Scalar scalar_from_uniform(std::span<const std::uint8_t, 64> uniform) noexcept {
  Scalar y;
  crypto_core_ristretto255_scalar_reduce(y.data(), uniform.data());
  return y;
}

std::expected<Scalar, PakeError> draw_scalar(RandomSource& rng) {
  SecretBytes<64> uniform;
  if (!rng.fill(uniform.span())) return std::unexpected(PakeError::Rng);
  return scalar_from_uniform(uniform.span());
}

std::expected<Point, CpaceError> public_share(const Scalar& y, const Point& g) {
  kz::base::ensure_sodium();
  Point out{};
  if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0)
    return std::unexpected(CpaceError::InvalidSharedKey);
  return out;
}

std::expected<SharedPoint, CpaceError> shared_point(const Scalar& y, std::span<const std::uint8_t, 32> peer) {
  kz::base::ensure_sodium();
  if (crypto_core_ristretto255_is_valid_point(peer.data()) != 1) return std::unexpected(CpaceError::InvalidPublicKey);
  SharedPoint k;
  // Fails only when the product is the identity element.
  if (crypto_scalarmult_ristretto255(k.data(), y.data(), peer.data()) != 0)
    return std::unexpected(CpaceError::InvalidSharedKey);
  return k;
}

Isk compute_isk(std::span<const std::uint8_t> sid, const SharedPoint& k, std::span<const std::uint8_t> first,
                std::span<const std::uint8_t> second) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  std::vector<std::uint8_t> head;
  head.reserve(1 + kCpaceIskDsi.size());
  append_leb128(head, kCpaceIskDsi.size());
  sha512_update(st, head);
  sha512_update(st, bytes_of(kCpaceIskDsi));
  head.clear();
  append_leb128(head, sid.size());
  sha512_update(st, head);
  sha512_update(st, sid);
  head.clear();
  append_leb128(head, k.size());
  sha512_update(st, head);
  sha512_update(st, k.span());
  sha512_update(st, first);
  sha512_update(st, second);
  Isk isk;
  crypto_hash_sha512_final(&st, isk.data());
  sodium_memzero(&st, sizeof st);
  return isk;
}

MacKey cpace_mac_key(const Isk& isk) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  sha512_update(st, bytes_of(kCpaceMacLabel));
  sha512_update(st, isk.span());
  MacKey key;
  crypto_hash_sha512_final(&st, key.data());
  sodium_memzero(&st, sizeof st);
  return key;
}

Tag cpace_tag(const MacKey& mac_key, std::span<const std::uint8_t> message) {
  // The one-shot HMAC takes a 32-byte key; the streaming form any length.
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, mac_key.data(), mac_key.size());
  crypto_auth_hmacsha512_update(&st, message.data(), message.size());
  Tag tag{};
  crypto_auth_hmacsha512_final(&st, tag.data());
  sodium_memzero(&st, sizeof st);
  return tag;
}

std::expected<void, InvalidAuthTag> check_tag(const Tag& expected, std::span<const std::uint8_t> received) {
  if (received.size() != expected.size() || !kz::base::constant_time_equal(expected, received)) return std::unexpected(InvalidAuthTag{});
  return {};
}

std::expected<CpaceMessage, CpaceError> parse_cpace_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCpaceMessageSize) return std::unexpected(CpaceError::InvalidMsgSize);
  if (bytes[0] != kCpaceVersion) return std::unexpected(CpaceError::InvalidMsgEncoding);
  CpaceMessage m;
  m.party = bytes[1];
  std::copy(bytes.begin() + 2, bytes.begin() + 18, m.sid.begin());
  std::copy(bytes.begin() + 18, bytes.end(), m.share.begin());
  return m;
}

CpaceMessageBytes build_cpace_message(std::uint8_t party, const Sid& sid, const Point& share) {
  CpaceMessageBytes out{};
  out[0] = kCpaceVersion;
  out[1] = party;
  std::copy(sid.begin(), sid.end(), out.begin() + 2);
  std::copy(share.begin(), share.end(), out.begin() + 18);
  return out;
}

bool hkdf_sha512(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t kHash = crypto_auth_hmacsha512_BYTES;
  if (out.empty() || out.size() > 255 * kHash) return false;
  // Extract: PRK = HMAC(salt, IKM); an empty salt is a block of zeros, which
  // HMAC pads to anyway.
  SecretBytes<kHash> prk;
  crypto_auth_hmacsha512_state st;
  // libsodium's prototypes forbid null pointers even for empty inputs.
  static constexpr std::uint8_t kNothing[1] = {0};
  auto ptr = [](std::span<const std::uint8_t> s) { return s.empty() ? kNothing : s.data(); };
  crypto_auth_hmacsha512_init(&st, ptr(salt), salt.size());
  crypto_auth_hmacsha512_update(&st, ptr(ikm), ikm.size());
  crypto_auth_hmacsha512_final(&st, prk.data());
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  SecretBytes<kHash> t;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    crypto_auth_hmacsha512_init(&st, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha512_update(&st, t.data(), t.size());
    crypto_auth_hmacsha512_update(&st, ptr(info), info.size());
    crypto_auth_hmacsha512_update(&st, &i, 1);
    crypto_auth_hmacsha512_final(&st, t.data());
    std::size_t n = std::min(kHash, out.size() - done);
    std::copy(t.data(), t.data() + n, out.data() + done);
    done += n;
  }
  sodium_memzero(&st, sizeof st);
  return true;
}

}  // namespace kz::pake
