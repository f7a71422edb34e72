// The small CBOR value model of signed payloads and its deterministic codec
// (RFC 8949 section 4.2.1 core deterministic encoding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kz/base/variant_ref.hpp"
#include "kz/identity/errors.hpp"

namespace kz::identity {

using Bytes = std::vector<std::uint8_t>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Exactly six cases; negative integers, floats, null, undefined, other simple
// values and tags have no representation.
class CborValue {
 public:
  // Case names of the model: Uint, Bytes, Text, Bool, Array, Map.
  enum class Kind : std::uint8_t { Uint = 0, ByteString = 1, TextString = 2, Bool = 3, Array = 4, Map = 5 };
  using Array = std::vector<CborValue>;
  using Pair = std::pair<CborValue, CborValue>;
  // Pairs stay in the order they were built; the encoder sorts.
  using Map = std::vector<Pair>;

  CborValue() : v_(std::uint64_t{0}) {}
  static CborValue uint(std::uint64_t n) { return CborValue(Storage(std::in_place_index<0>, n)); }
  static CborValue bytes(identity::Bytes b) { return CborValue(Storage(std::in_place_index<1>, std::move(b))); }
  static CborValue bytes(std::span<const std::uint8_t> b) {
    return CborValue(Storage(std::in_place_index<1>, b.begin(), b.end()));
  }
  static CborValue text(std::string t) { return CborValue(Storage(std::in_place_index<2>, std::move(t))); }
  static CborValue text(std::string_view t) { return CborValue(Storage(std::in_place_index<2>, t)); }
  static CborValue text(const char* t) { return text(std::string_view(t)); }
  static CborValue boolean(bool b) { return CborValue(Storage(std::in_place_index<3>, b)); }
  static CborValue array(Array items = {}) { return CborValue(Storage(std::in_place_index<4>, std::move(items))); }
  static CborValue map(Map pairs = {}) { return CborValue(Storage(std::in_place_index<5>, std::move(pairs))); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_uint() const noexcept { return kind() == Kind::Uint; }
  bool is_bytes() const noexcept { return kind() == Kind::ByteString; }
  bool is_text() const noexcept { return kind() == Kind::TextString; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_map() const noexcept { return kind() == Kind::Map; }

  // Accessors: the caller checks the kind first.
  std::uint64_t as_uint() const noexcept { return kz::base::variant_ref<0>(v_); }
  const identity::Bytes& as_bytes() const noexcept { return kz::base::variant_ref<1>(v_); }
  identity::Bytes& as_bytes() noexcept { return kz::base::variant_ref<1>(v_); }
  const std::string& as_text() const noexcept { return kz::base::variant_ref<2>(v_); }
  std::string& as_text() noexcept { return kz::base::variant_ref<2>(v_); }
  bool as_bool() const noexcept { return kz::base::variant_ref<3>(v_); }
  const Array& as_array() const noexcept { return kz::base::variant_ref<4>(v_); }
  Array& as_array() noexcept { return kz::base::variant_ref<4>(v_); }
  const Map& as_map() const noexcept { return kz::base::variant_ref<5>(v_); }
  Map& as_map() noexcept { return kz::base::variant_ref<5>(v_); }

  // Same case and equal contents; maps compare pair by pair in stored order.
  friend bool operator==(const CborValue& a, const CborValue& b) { return a.v_ == b.v_; }

 private:
  using Storage = std::variant<std::uint64_t, identity::Bytes, std::string, bool, Array, Map>;
  explicit CborValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// Builders for the common shapes.
CborValue text_list_value(std::span<const std::string> texts);
CborValue text_list_value(std::vector<std::string>&& texts);

// Appends the head of a data item (major type 0..7) in shortest form.
void write_cbor_head(Bytes& out, std::uint8_t major_type, std::uint64_t argument);

// Appends the canonical encoding of `value`. Cannot fail.
void encode_canonical_cbor(const CborValue& value, Bytes& out);
Bytes canonical_cbor_bytes(const CborValue& value);

// Each key of a map encoded on its own; the encoder sorts with them.
std::vector<Bytes> encode_keys(const CborValue::Map& pairs);

// Nesting limit of the reader (containers inside containers).
inline constexpr std::size_t kCborMaxNesting = 256;

// Accepts exactly the canonical encoding of one value of the model.
// Malformed: not one well-formed item, a kind outside the model, a duplicate
// map key, nesting deeper than kCborMaxNesting. NotCanonical: well formed but
// not the canonical bytes (long heads, indefinite lengths, key order,
// trailing bytes).
[[nodiscard]] std::expected<CborValue, ContextError> decode_canonical_cbor(std::span<const std::uint8_t> bytes);

}  // namespace kz::identity
