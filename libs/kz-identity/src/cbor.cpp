#include "kz/identity/cbor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "kz/proto/types.hpp"

namespace kz::identity {

CborValue text_list_value(std::span<const std::string> texts) {
  CborValue::Array items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(CborValue::text(std::string_view(t)));
  return CborValue::array(std::move(items));
}

CborValue text_list_value(std::vector<std::string>&& texts) {
  CborValue::Array items;
  items.reserve(texts.size());
  for (auto& t : texts) items.push_back(CborValue::text(std::move(t)));
  texts.clear();
  return CborValue::array(std::move(items));
}

void write_cbor_head(Bytes& out, std::uint8_t major_type, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(major_type << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  }
  int n;
  std::uint8_t ai;
  if (argument <= 0xFF) {
    n = 1, ai = 24;
  } else if (argument <= 0xFFFF) {
    n = 2, ai = 25;
  } else if (argument <= 0xFFFFFFFFULL) {
    n = 4, ai = 26;
  } else {
    n = 8, ai = 27;
  }
  out.push_back(static_cast<std::uint8_t>(m | ai));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

namespace {

// Bytewise order, the shorter first when one is a prefix of the other.
bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

bool all_uint_keys(const CborValue::Map& pairs) {
  return std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first.is_uint(); });
}

void encode_into(const CborValue& value, Bytes& out) {
  switch (value.kind()) {
    case CborValue::Kind::Uint:
      write_cbor_head(out, 0, value.as_uint());
      return;
    case CborValue::Kind::ByteString: {
      const auto& b = value.as_bytes();
      write_cbor_head(out, 2, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    case CborValue::Kind::TextString: {
      const auto& t = value.as_text();
      write_cbor_head(out, 3, t.size());
      out.insert(out.end(), t.begin(), t.end());
      return;
    }
    case CborValue::Kind::Bool:
      out.push_back(value.as_bool() ? 0xF5 : 0xF4);
      return;
    case CborValue::Kind::Array: {
      const auto& items = value.as_array();
      write_cbor_head(out, 4, items.size());
      for (const auto& item : items) encode_into(item, out);
      return;
    }
    case CborValue::Kind::Map: {
      const auto& pairs = value.as_map();
      write_cbor_head(out, 5, pairs.size());
      std::vector<std::size_t> order(pairs.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      if (all_uint_keys(pairs)) {
        // Shortest-form unsigned heads sort like their values.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return pairs[a].first.as_uint() < pairs[b].first.as_uint();
        });
        for (std::size_t i : order) {
          write_cbor_head(out, 0, pairs[i].first.as_uint());
          encode_into(pairs[i].second, out);
        }
        return;
      }
      std::vector<Bytes> keys = encode_keys(pairs);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return bytes_less(keys[a], keys[b]); });
      for (std::size_t i : order) {
        out.insert(out.end(), keys[i].begin(), keys[i].end());
        encode_into(pairs[i].second, out);
      }
      return;
    }
  }
}

}  // namespace

void encode_canonical_cbor(const CborValue& value, Bytes& out) { encode_into(value, out); }

Bytes canonical_cbor_bytes(const CborValue& value) {
  Bytes out;
  encode_into(value, out);
  return out;
}

std::vector<Bytes> encode_keys(const CborValue::Map& pairs) {
  std::vector<Bytes> keys;
  keys.reserve(pairs.size());
  for (const auto& p : pairs) keys.push_back(canonical_cbor_bytes(p.first));
  return keys;
}

namespace {

// A hash of a value's canonical encoding, computed as the value is read and
// without writing it: equal canonical bytes give equal hashes. A map's pairs
// are combined by addition, so the order they came in does not count. The
// seed is random per decoder, so an input cannot aim at collisions; a
// collision only costs an exact comparison (canonical_equal).
class ValueHash {
 public:
  ValueHash() : seed_(process_seed()) {}

  std::uint64_t scalar(CborValue::Kind kind, std::uint64_t v) const { return mix(mix(seed_ ^ tag(kind)) ^ v); }
  std::uint64_t content(CborValue::Kind kind, std::span<const std::uint8_t> bytes) const {
    std::uint64_t h = mix(seed_ ^ tag(kind) ^ bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      h = mix(h ^ w);
    }
    std::uint64_t last = 0;
    if (i < bytes.size()) std::memcpy(&last, bytes.data() + i, bytes.size() - i);
    return mix(h ^ last ^ 0xff);
  }
  std::uint64_t array_start(std::uint64_t count) const { return mix(seed_ ^ tag(CborValue::Kind::Array) ^ count); }
  std::uint64_t array_next(std::uint64_t h, std::uint64_t item) const { return mix(h ^ item); }
  std::uint64_t map_start(std::uint64_t count) const { return mix(seed_ ^ tag(CborValue::Kind::Map) ^ count); }
  std::uint64_t map_pair(std::uint64_t key, std::uint64_t value) const { return mix(mix(key ^ seed_) + value); }

 private:
  static std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) | rd();
    }();
    return seed;
  }
  static std::uint64_t tag(CborValue::Kind kind) { return (std::uint64_t{static_cast<std::uint8_t>(kind)} + 1) << 56; }
  // The finaliser of splitmix64.
  static std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t seed_;
};

// Whether two values have the same canonical encoding. Maps compare as sets
// of pairs; their keys are already known to be unique.
bool canonical_equal(const CborValue& a, const CborValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CborValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!canonical_equal(x[i], y[i])) return false;
      return true;
    }
    case CborValue::Kind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto same = std::find_if(y.begin(), y.end(), [&](const CborValue::Pair& p) {
          return canonical_equal(p.first, k) && canonical_equal(p.second, v);
        });
        if (same == y.end()) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// One pass, linear in the input: well-formedness and the value model are
// checked as the item is read; `canonical` drops to false at the first form
// that the encoder would not have written (equivalent to re-encoding and
// comparing). Key order is checked on the keys' own input bytes, and
// duplicate keys are found by the hash of their canonical form, so nothing
// is ever re-encoded.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // `id`: when given, also the hash of the value's canonical form (for keys
  // and what they hold).
  std::expected<CborValue, ContextError> item(std::size_t depth, std::uint64_t* id = nullptr) {
    Head h;
    if (!head(h)) return std::unexpected(ContextError::malformed());
    switch (h.major) {
      case 0:
        if (h.indefinite) return std::unexpected(ContextError::malformed());
        if (id) *id = hash_.scalar(CborValue::Kind::Uint, h.arg);
        return CborValue::uint(h.arg);
      case 1:
      case 6:
        return std::unexpected(ContextError::malformed());
      case 2:
      case 3:
        return string(h, id);
      case 4:
        return array(h, depth, id);
      case 5:
        return map(h, depth, id);
      default:
        return simple(h, id);
    }
  }

  bool at_end() const noexcept { return pos_ == in_.size(); }
  bool canonical() const noexcept { return canonical_; }

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t ai = 0;
    std::uint64_t arg = 0;
    bool indefinite = false;
  };

  std::size_t left() const noexcept { return in_.size() - pos_; }

  bool head(Head& h) {
    if (left() == 0) return false;
    const std::uint8_t ib = in_[pos_++];
    h.major = ib >> 5;
    h.ai = ib & 0x1F;
    if (h.ai < 24) {
      h.arg = h.ai;
      return true;
    }
    if (h.ai == 31) {
      h.indefinite = true;
      return true;
    }
    if (h.ai > 27) return false;
    const std::size_t n = std::size_t{1} << (h.ai - 24);
    if (left() < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    h.arg = v;
    if (h.major != 7) {
      const std::uint64_t min = h.ai == 24 ? 24 : h.ai == 25 ? 0x100 : h.ai == 26 ? 0x10000 : 0x100000000ULL;
      if (v < min) canonical_ = false;
    }
    return true;
  }

  std::expected<CborValue, ContextError> string(const Head& h, std::uint64_t* id) {
    const bool text = h.major == 3;
    const auto kind = text ? CborValue::Kind::TextString : CborValue::Kind::ByteString;
    Bytes out;
    if (!h.indefinite) {
      if (h.arg > left()) return std::unexpected(ContextError::malformed());
      const std::uint8_t* p = in_.data() + pos_;
      const auto n = static_cast<std::size_t>(h.arg);
      if (text && !kz::proto::is_valid_utf8({reinterpret_cast<const char*>(p), n}))
        return std::unexpected(ContextError::malformed());
      pos_ += n;
      if (id) *id = hash_.content(kind, {p, n});
      if (text) return CborValue::text(std::string(reinterpret_cast<const char*>(p), n));
      return CborValue::bytes(std::span<const std::uint8_t>(p, n));
    }
    canonical_ = false;
    // Chunks: definite strings of the same major type, up to the break.
    for (;;) {
      if (left() == 0) return std::unexpected(ContextError::malformed());
      if (in_[pos_] == 0xFF) {
        ++pos_;
        break;
      }
      Head c;
      if (!head(c) || c.major != h.major || c.indefinite || c.arg > left())
        return std::unexpected(ContextError::malformed());
      const std::uint8_t* p = in_.data() + pos_;
      const auto n = static_cast<std::size_t>(c.arg);
      if (text && !kz::proto::is_valid_utf8({reinterpret_cast<const char*>(p), n}))
        return std::unexpected(ContextError::malformed());
      out.insert(out.end(), p, p + n);
      pos_ += n;
    }
    if (id) *id = hash_.content(kind, out);
    if (text) return CborValue::text(std::string(out.begin(), out.end()));
    return CborValue::bytes(std::move(out));
  }

  bool at_break() {
    if (left() > 0 && in_[pos_] == 0xFF) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<CborValue, ContextError> array(const Head& h, std::size_t depth, std::uint64_t* id) {
    if (depth >= kCborMaxNesting) return std::unexpected(ContextError::malformed());
    CborValue::Array items;
    std::uint64_t items_hash = 0;
    auto read_item = [&]() -> std::expected<void, ContextError> {
      std::uint64_t item_hash = 0;
      auto v = item(depth + 1, id ? &item_hash : nullptr);
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
      if (id) items_hash = hash_.array_next(items_hash, item_hash);
      return {};
    };
    if (!h.indefinite) {
      // Every item takes at least one byte: never reserve beyond the input.
      if (h.arg > left()) return std::unexpected(ContextError::malformed());
      items.reserve(static_cast<std::size_t>(h.arg));
      for (std::uint64_t i = 0; i < h.arg; ++i)
        if (auto r = read_item(); !r) return std::unexpected(r.error());
    } else {
      canonical_ = false;
      for (;;) {
        if (left() == 0) return std::unexpected(ContextError::malformed());
        if (at_break()) break;
        if (auto r = read_item(); !r) return std::unexpected(r.error());
      }
    }
    if (id) *id = hash_.array_next(hash_.array_start(items.size()), items_hash);
    return CborValue::array(std::move(items));
  }

  std::expected<CborValue, ContextError> map(const Head& h, std::size_t depth, std::uint64_t* id) {
    if (depth >= kCborMaxNesting) return std::unexpected(ContextError::malformed());
    CborValue::Map pairs;
    // The keys' hashes go on one stack shared by all levels (no allocation
    // per map); this map's are those above `base`.
    const std::size_t base = key_hashes_.size();
    std::uint64_t pairs_hash = 0;
    // Whether the keys came in strictly ascending encoded order, each in
    // canonical form; then there is no duplicate to look for.
    bool ordered = true;
    std::size_t prev_begin = 0, prev_end = 0;
    auto read_pair = [&]() -> std::expected<void, ContextError> {
      const bool canonical_before = canonical_;
      canonical_ = true;
      const std::size_t kb = pos_;
      std::uint64_t key_hash = 0;
      auto k = item(depth + 1, &key_hash);
      if (!k) return std::unexpected(k.error());
      const std::size_t ke = pos_;
      const bool key_canonical = canonical_;
      canonical_ = canonical_before && key_canonical;
      if (!key_canonical) {
        ordered = false;
      } else if (ordered && !pairs.empty()) {
        const auto prev = in_.subspan(prev_begin, prev_end - prev_begin);
        const auto cur = in_.subspan(kb, ke - kb);
        if (!bytes_less(prev, cur)) ordered = false;
      }
      prev_begin = kb;
      prev_end = ke;
      std::uint64_t value_hash = 0;
      auto v = item(depth + 1, id ? &value_hash : nullptr);
      if (!v) return std::unexpected(v.error());
      pairs.emplace_back(std::move(*k), std::move(*v));
      key_hashes_.push_back(key_hash);
      if (id) pairs_hash += hash_.map_pair(key_hash, value_hash);
      return {};
    };
    auto read_all = [&]() -> std::expected<void, ContextError> {
      if (!h.indefinite) {
        if (h.arg > left() / 2) return std::unexpected(ContextError::malformed());
        pairs.reserve(static_cast<std::size_t>(h.arg));
        for (std::uint64_t i = 0; i < h.arg; ++i)
          if (auto r = read_pair(); !r) return std::unexpected(r.error());
        return {};
      }
      canonical_ = false;
      for (;;) {
        if (left() == 0) return std::unexpected(ContextError::malformed());
        if (at_break()) return {};
        if (auto r = read_pair(); !r) return std::unexpected(r.error());
      }
    };
    auto read = read_all();
    if (read && !ordered) {
      canonical_ = false;
      if (has_duplicate_key(pairs, base)) read = std::unexpected(ContextError::malformed());
    }
    key_hashes_.resize(base);
    if (!read) return std::unexpected(read.error());
    if (id) *id = hash_.map_pair(hash_.map_start(pairs.size()), pairs_hash);
    return CborValue::map(std::move(pairs));
  }

  // Keys with equal hashes are compared exactly.
  bool has_duplicate_key(const CborValue::Map& pairs, std::size_t base) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) order.emplace_back(key_hashes_[base + i], i);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t j = i + 1; j < order.size() && order[j].first == order[i].first; ++j)
        if (canonical_equal(pairs[order[i].second].first, pairs[order[j].second].first)) return true;
    return false;
  }

  std::expected<CborValue, ContextError> simple(const Head& h, std::uint64_t* id) {
    if (h.ai == 20 || h.ai == 21) {
      if (id) *id = hash_.scalar(CborValue::Kind::Bool, h.ai == 21);
      return CborValue::boolean(h.ai == 21);
    }
    // null, undefined, other simple values, floats, a stray break.
    return std::unexpected(ContextError::malformed());
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool canonical_ = true;
  ValueHash hash_;
  std::vector<std::uint64_t> key_hashes_;
};

}  // namespace

std::expected<CborValue, ContextError> decode_canonical_cbor(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto value = reader.item(0);
  if (!value) return value;
  if (!reader.canonical() || !reader.at_end()) return std::unexpected(ContextError::not_canonical());
  return value;
}

}  // namespace kz::identity
