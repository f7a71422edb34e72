// Edits of a decoded payload map by label, for the tests that re-sign a
// payload with one field changed. The encoder sorts, so where a label lands
// in the map does not matter.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kz/identity/cbor.hpp"

namespace kz::identity::testutil {

// Replaces label `label` of a map, or adds it.
inline void set(CborValue::Map& m, std::uint64_t label, CborValue v) {
  for (auto& [k, val] : m)
    if (k.is_uint() && k.as_uint() == label) {
      val = std::move(v);
      return;
    }
  m.emplace_back(CborValue::uint(label), std::move(v));
}

inline void drop(CborValue::Map& m, std::uint64_t label) {
  std::erase_if(m, [&](const CborValue::Pair& p) { return p.first.is_uint() && p.first.as_uint() == label; });
}

// The map under label `label`, to edit in place.
inline CborValue::Map& sub(CborValue::Map& m, std::uint64_t label) {
  for (auto& [k, v] : m)
    if (k.is_uint() && k.as_uint() == label) return v.as_map();
  throw std::logic_error("no such label");
}

}  // namespace kz::identity::testutil
