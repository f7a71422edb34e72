// The CPace core over ristretto255 with SHA-512 (the CFRG design), with the
// key confirmation this system uses: mac_key = SHA-512("CPaceMac" || ISK),
// each party's tag an HMAC-SHA-512 over its whole 50-byte message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/pake/error.hpp"
#include "kz/pake/random.hpp"
#include "kz/pake/secret_bytes.hpp"

namespace kz::pake {

inline constexpr std::string_view kCpaceDsi = "CPaceRistretto255";
inline constexpr std::string_view kCpaceIskDsi = "CPaceRistretto255_ISK";
inline constexpr std::string_view kCpaceMacLabel = "CPaceMac";
// SHA-512's input block, which the generator string pads towards.
inline constexpr std::size_t kCpaceHashBlock = 128;

inline constexpr std::size_t kCpaceMessageSize = 50;
inline constexpr std::uint8_t kCpaceVersion = 1;
inline constexpr std::uint8_t kPartyOperator = 1;
inline constexpr std::uint8_t kPartyAgent = 2;
inline constexpr std::size_t kCpaceTagSize = 64;

// Errors of the core; never shown to users (they leave the module as
// PakeError::Failed).
enum class CpaceError : std::uint8_t { InvalidMsgSize, InvalidMsgEncoding, InvalidPublicKey, InvalidSharedKey };
std::string_view display(CpaceError e) noexcept;
// The tag check's own error.
struct InvalidAuthTag {
  static constexpr std::string_view display() noexcept { return "Invalid message authentication tag"; }
};

using Point = std::array<std::uint8_t, 32>;  // a compressed ristretto255 element
using Scalar = SecretBytes<32>;
using SharedPoint = SecretBytes<32>;  // K
using Isk = SecretBytes<64>;
using MacKey = SecretBytes<64>;
using Tag = std::array<std::uint8_t, kCpaceTagSize>;
using Sid = std::array<std::uint8_t, 16>;
using CpaceMessageBytes = std::array<std::uint8_t, kCpaceMessageSize>;

// Length prefixes of the CPace design: unsigned LEB128.
void append_leb128(std::vector<std::uint8_t>& out, std::size_t value);
std::size_t leb128_size(std::size_t value) noexcept;
std::vector<std::uint8_t> prepend_len(std::span<const std::uint8_t> x);
std::vector<std::uint8_t> lv_cat(std::initializer_list<std::span<const std::uint8_t>> parts);

// 128 - 1 - |prepend_len(PRS)| - |prepend_len(DSI)|, or 0 when negative.
std::size_t cpace_zero_padding_length(std::size_t prs_size) noexcept;
// lv_cat(DSI, PRS, zero padding, CI, sid); holds the password, so secret.
kz::base::Secret generator_string(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                                  std::span<const std::uint8_t> sid);
// calculate_generator: the one-way map of SHA-512(generator string).
Point calculate_generator(std::span<const std::uint8_t> prs, std::span<const std::uint8_t> ci,
                          std::span<const std::uint8_t> sid);

// A secret scalar: 64 uniform bytes reduced modulo the group order.
Scalar scalar_from_uniform(std::span<const std::uint8_t, 64> uniform) noexcept;
// Draws 64 bytes from rng and reduces them; Rng when the source fails.
[[nodiscard]] std::expected<Scalar, PakeError> draw_scalar(RandomSource& rng);

// y * g for the party's own share (InvalidSharedKey for the identity).
[[nodiscard]] std::expected<Point, CpaceError> public_share(const Scalar& y, const Point& g);
// scalar_mult_vfy: decodes the peer's share (InvalidPublicKey) and refuses an
// identity result (InvalidSharedKey).
[[nodiscard]]
std::expected<SharedPoint, CpaceError> shared_point(const Scalar& y, std::span<const std::uint8_t, 32> peer);

// SHA-512(lv_cat(ISK DSI, sid, K) || first || second): the initiator's
// message first, the responder's second.
Isk compute_isk(std::span<const std::uint8_t> sid, const SharedPoint& k, std::span<const std::uint8_t> first,
                std::span<const std::uint8_t> second);
MacKey cpace_mac_key(const Isk& isk);
Tag cpace_tag(const MacKey& mac_key, std::span<const std::uint8_t> message);
// Constant time over all 64 bytes.
[[nodiscard]]
std::expected<void, InvalidAuthTag> check_tag(const Tag& expected, std::span<const std::uint8_t> received);

// The 50-byte message: version, party, sid, share.
struct CpaceMessage {
  std::uint8_t party = 0;
  Sid sid{};
  Point share{};
};
[[nodiscard]] std::expected<CpaceMessage, CpaceError> parse_cpace_message(std::span<const std::uint8_t> bytes);
CpaceMessageBytes build_cpace_message(std::uint8_t party, const Sid& sid, const Point& share);

// HKDF-SHA-512 (RFC 5869) on HMAC-SHA-512; out may be 1..255*64 bytes.
// False only for an impossible length.
bool hkdf_sha512(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

}  // namespace kz::pake
