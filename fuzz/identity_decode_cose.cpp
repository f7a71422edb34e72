// The COSE_Sign1 decoder and the payload readers behind it: no crash, only
// the envelope's errors, and an accepted object re-encodes to its input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/identity/authz.hpp"
#include "kz/identity/context.hpp"
#include "kz/identity/cose.hpp"

namespace {
using kz::identity::AuthzError;
using kz::identity::ContextError;

const kz::identity::AuthzKeyList& no_keys() {
  static const kz::identity::AuthzKeyList list{};
  return list;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto object = kz::identity::decode_cose_sign1(input);
  const auto kid = kz::identity::peek_kid(input);
  if (object.has_value() != kid.has_value()) std::abort();
  if (!object) {
    const auto& e = object.error();
    const bool allowed = e.kind() == ContextError::Kind::Malformed || e.kind() == ContextError::Kind::NotCanonical ||
                         e == ContextError::invalid_format(kz::identity::kUnexpectedHeader);
    if (!allowed) std::abort();
    return 0;
  }
  if (object->protected_header.size() != kz::identity::kProtectedHeaderSize) std::abort();
  const auto again = kz::identity::encode_cose_sign1(*object);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();

  // The payload readers must take any bytes without crashing.
  (void)kz::identity::decode_context_payload(object->payload);
  // With an empty key list every token stops at the key lookup.
  const auto authz = kz::identity::verify_session_authz(input, no_keys(), std::nullopt, 0);
  if (authz || authz.error() != AuthzError::kid_unknown()) std::abort();
  return 0;
}
