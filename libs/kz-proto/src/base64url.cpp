#include "kz/proto/base64url.hpp"

#include <array>

#include "utf8.hpp"

namespace kz::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

void encode_into(char* out, std::span<const std::uint8_t> in) noexcept {
  std::size_t i = 0;
  const std::size_t n = in.size();
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
  }
}

// Decodes canonical unpadded base64url into out (room for floor(3n/4) bytes);
// returns the byte count, or -1 for a text that is not in canonical form.
std::ptrdiff_t decode_into(std::string_view text, std::uint8_t* out) noexcept {
  const std::size_t n = text.size();
  if (n % 4 == 1) return -1;
  std::size_t i = 0;
  std::uint8_t* o = out;
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t a = kTable[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    const std::uint8_t c = kTable[static_cast<unsigned char>(text[i + 2])];
    const std::uint8_t d = kTable[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) & 0xC0) return -1;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = n - i;
  if (rest == 2) {
    const std::uint8_t a = kTable[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    if ((a | b) & 0xC0) return -1;
    if (b & 0x0F) return -1;  // bits that carry no data
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    const std::uint8_t a = kTable[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    const std::uint8_t c = kTable[static_cast<unsigned char>(text[i + 2])];
    if ((a | b | c) & 0xC0) return -1;
    if (c & 0x03) return -1;
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    *o++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  }
  return o - out;
}

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64url(out, bytes);
  return out;
}

void append_base64url(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + base64url_encoded_len(bytes.size()));
  encode_into(out.data() + at, bytes);
}

kz::base::SecretString encode_base64url_secret(std::span<const std::uint8_t> bytes) {
  const std::size_t len = base64url_encoded_len(bytes.size());
  auto text = kz::base::SecretString::with_capacity(len);
  // Encode through a small wiped stack buffer, four characters at a time.
  std::size_t i = 0;
  char chunk[4];
  for (; i + 3 <= bytes.size(); i += 3) {
    encode_into(chunk, bytes.subspan(i, 3));
    text.append(std::string_view(chunk, 4));
  }
  if (i < bytes.size()) {
    const std::size_t rest = bytes.size() - i;
    encode_into(chunk, bytes.subspan(i));
    text.append(std::string_view(chunk, rest + 1));
  }
  kz::base::wipe(chunk, sizeof chunk);
  return text;
}

std::expected<void, ContractError> decode_base64url_exact(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != base64url_encoded_len(out.size())) return std::unexpected(kBase64LengthError);
  // floor(3n/4) of a text of the fixed length never exceeds out.size().
  std::array<std::uint8_t, 96> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  const std::size_t room = text.size() * 3 / 4;
  if (room > small.size()) {
    large.resize(room);
    buf = large.data();
  }
  const std::ptrdiff_t got = decode_into(text, buf);
  if (got < 0) {
    kz::base::wipe(buf, room);
    return std::unexpected(kBase64InvalidError);
  }
  if (static_cast<std::size_t>(got) != out.size()) {
    kz::base::wipe(buf, room);
    return std::unexpected(kBase64DecodedSizeError);
  }
  std::copy(buf, buf + got, out.begin());
  kz::base::wipe(buf, room);
  return {};
}

std::expected<Bytes, ContractError> decode_base64url_bounded(std::string_view text, std::size_t min,
                                                             std::size_t max) {
  std::size_t chars = 0;
  for (char c : text) chars += detail::is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  if (chars < min || chars > max) return std::unexpected(kBase64RangeError);
  Bytes out((text.size() + 3) / 4 * 3);
  const std::ptrdiff_t got = decode_into(text, out.data());
  if (got < 0) return std::unexpected(kBase64InvalidError);
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace kz::proto
