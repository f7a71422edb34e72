// Unpadded, canonical base64url (RFC 4648 section 5): the wire form of every
// byte-valued field of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kz/base/secret.hpp"
#include "kz/proto/types.hpp"

namespace kz::proto {

inline constexpr ContractError kBase64LengthError{"tamanho base64url inesperado"};
inline constexpr ContractError kBase64InvalidError{"base64url inválido ou não canônico"};
inline constexpr ContractError kBase64DecodedSizeError{"tamanho decodificado inesperado"};
inline constexpr ContractError kBase64RangeError{"tamanho base64url fora dos limites"};

// Characters of the canonical text of n bytes: 4*(n/3) plus 0, 2 or 3, which is
// floor((4n+2)/3). A fixed field of n bytes must have exactly this length.
constexpr std::size_t base64url_encoded_len(std::size_t n) noexcept {
  return 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode_base64url(std::span<const std::uint8_t> bytes);
// Appends the text to `out` (which is grown once, exactly).
void append_base64url(std::string& out, std::span<const std::uint8_t> bytes);
// For secret bytes: the text lives in a wiped holder.
kz::base::SecretString encode_base64url_secret(std::span<const std::uint8_t> bytes);

// Decodes a text that must hold exactly out.size() bytes. Checks, in order:
// the text length, the alphabet and canonical form, the decoded size.
[[nodiscard]]
std::expected<void, ContractError> decode_base64url_exact(std::string_view text, std::span<std::uint8_t> out);

// Decodes a text of min..=max characters (counted as Unicode scalar values).
[[nodiscard]]
std::expected<Bytes, ContractError> decode_base64url_bounded(std::string_view text, std::size_t min, std::size_t max);

}  // namespace kz::proto
