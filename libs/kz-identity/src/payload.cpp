#include "kz/identity/payload.hpp"

#include <algorithm>

#include "kz/base/try.hpp"

namespace kz::identity {

Bytes build_external_aad(std::string_view domain_label, std::string_view signer_role,
                         std::optional<std::string_view> audience) {
  Bytes out;
  out.reserve(8 + domain_label.size() + signer_role.size() + (audience ? audience->size() + 4 : 0));
  write_cbor_head(out, 4, audience ? 3 : 2);
  for (std::string_view t : {domain_label, signer_role}) {
    write_cbor_head(out, 3, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  if (audience) {
    write_cbor_head(out, 3, audience->size());
    out.insert(out.end(), audience->begin(), audience->end());
  }
  return out;
}

namespace {

// Index of the first entry keyed by the unsigned `label`, or npos.
std::size_t find_label(const CborValue::Map& map, std::uint64_t label) {
  for (std::size_t i = 0; i < map.size(); ++i)
    if (map[i].first.is_uint() && map[i].first.as_uint() == label) return i;
  return static_cast<std::size_t>(-1);
}

CborValue remove_at(CborValue::Map& map, std::size_t i) {
  CborValue v = std::move(map[i].second);
  if (i + 1 != map.size()) map[i] = std::move(map.back());
  map.pop_back();
  return v;
}

const ContextError kMissing = ContextError::invalid_format(kMissingLabel);

}  // namespace

std::expected<CborValue, ContextError> take_value(CborValue::Map& map, std::uint64_t label) {
  const std::size_t i = find_label(map, label);
  if (i == static_cast<std::size_t>(-1)) return std::unexpected(kMissing);
  return remove_at(map, i);
}

std::optional<CborValue> take_optional(CborValue::Map& map, std::uint64_t label) {
  const std::size_t i = find_label(map, label);
  if (i == static_cast<std::size_t>(-1)) return std::nullopt;
  return remove_at(map, i);
}

std::expected<std::string, ContextError> take_text(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_text()) return std::unexpected(ContextError::malformed());
  return std::move(v.as_text());
}

std::expected<std::uint64_t, ContextError> take_unsigned(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_uint()) return std::unexpected(ContextError::malformed());
  return v.as_uint();
}

std::expected<bool, ContextError> take_bool(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_bool()) return std::unexpected(ContextError::malformed());
  return v.as_bool();
}

std::expected<std::vector<std::string>, ContextError> take_text_list(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_array()) return std::unexpected(ContextError::malformed());
  std::vector<std::string> texts;
  texts.reserve(v.as_array().size());
  for (auto& item : v.as_array()) {
    if (!item.is_text()) return std::unexpected(ContextError::malformed());
    texts.push_back(std::move(item.as_text()));
  }
  return texts;
}

std::expected<std::pair<std::string, Bytes>, ContextError> take_text_bytes_pair(CborValue::Map& map,
                                                                                std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_array()) return std::unexpected(ContextError::malformed());
  auto& items = v.as_array();
  if (items.size() != 2 || !items[0].is_text() || !items[1].is_bytes())
    return std::unexpected(ContextError::malformed());
  return std::pair<std::string, Bytes>(std::move(items[0].as_text()), std::move(items[1].as_bytes()));
}

namespace {
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, ContextError> fixed_of(const CborValue& value) {
  if (!value.is_bytes() || value.as_bytes().size() != N) return std::unexpected(ContextError::malformed());
  std::array<std::uint8_t, N> out;
  std::copy_n(value.as_bytes().begin(), N, out.begin());
  return out;
}
}  // namespace

std::expected<Bytes16, ContextError> bytes16_of(const CborValue& value) { return fixed_of<16>(value); }
std::expected<Bytes32, ContextError> bytes32_of(const CborValue& value) { return fixed_of<32>(value); }

std::expected<Bytes16, ContextError> take_bytes16(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  return bytes16_of(v);
}

std::expected<Bytes32, ContextError> take_bytes32(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  return bytes32_of(v);
}

std::expected<CborValue::Map, ContextError> take_map(CborValue::Map& map, std::uint64_t label) {
  KZ_TRY_ASSIGN(auto v, take_value(map, label));
  if (!v.is_map()) return std::unexpected(ContextError::malformed());
  return std::move(v.as_map());
}

std::expected<CborValue::Map, ContextError> decode_payload_map(std::span<const std::uint8_t> payload) {
  KZ_TRY_ASSIGN(auto v, decode_canonical_cbor(payload));
  if (!v.is_map()) return std::unexpected(ContextError::malformed());
  return std::move(v.as_map());
}

std::expected<void, ContextError> take_format_version(CborValue::Map& map) {
  KZ_TRY_ASSIGN(auto v, take_unsigned(map, 1));
  if (v != kFormatVersion) return std::unexpected(ContextError::version());
  return {};
}

bool texts_strictly_ascending(const std::vector<std::string>& texts) {
  for (std::size_t i = 1; i < texts.size(); ++i)
    if (!(texts[i - 1] < texts[i])) return false;  // std::string compares bytes, prefix first
  return true;
}

bool texts_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

bool texts_contain(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace kz::identity
