// The canonical CBOR reader: no crash, only its two errors, and whatever it
// accepts re-encodes to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/identity/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kz::identity::ContextError;
  const std::span<const std::uint8_t> input(data, size);
  const auto value = kz::identity::decode_canonical_cbor(input);
  if (!value) {
    const auto kind = value.error().kind();
    if (kind != ContextError::Kind::Malformed && kind != ContextError::Kind::NotCanonical) std::abort();
    return 0;
  }
  const auto again = kz::identity::canonical_cbor_bytes(*value);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
