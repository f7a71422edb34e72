// The engine's STUN decoder and datagram classifier on arbitrary bytes:
// nothing may read past the input, and whatever decodes must expose its
// attributes within the message and re-encode to a message that decodes
// alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/rtc/demux.hpp"
#include "kz/rtc/stun.hpp"

using namespace kz::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto kind = classify_datagram(in);
  auto m = stun::Message::decode(in);
  if (!m) return 0;
  // STUN allows methods the classifier's 0-3 first-byte range leaves out (RFC 7983).
  if (data[0] <= 3 && kind != DatagramKind::Stun) std::abort();
  for (const auto& a : m->attributes()) {
    if (a.offset + a.length > size) std::abort();
  }
  (void)m->username();
  (void)m->priority();
  (void)m->use_candidate();
  (void)m->ice_controlling();
  (void)m->ice_controlled();
  (void)m->error_code();
  (void)m->xor_mapped_address();
  (void)m->mapped_address();
  (void)m->verify_integrity(stun::key_bytes("VOkJxbRl1RmTxUk/WvJxBt"));

  // Rebuild from the attributes before MESSAGE-INTEGRITY and sign anew
  // (when the 32 bytes this adds still fit the length field).
  if (size + 32 > 0xFFFF) return 0;
  stun::MessageBuilder b(m->method(), m->cls(), m->transaction_id());
  std::size_t kept = 0;
  for (const auto& a : m->attributes()) {
    if (a.type == stun::attr::kMessageIntegrity || a.type == stun::attr::kFingerprint) break;
    b.add(a.type, m->bytes().subspan(a.offset, a.length));
    ++kept;
  }
  const auto again = b.finish(stun::key_bytes("k"), true);
  auto re = stun::Message::decode(again);
  if (!re || !re->verify_integrity(stun::key_bytes("k")) || !re->has_fingerprint()) std::abort();
  if (re->attributes().size() != kept + 2) std::abort();
  if (re->method() != m->method() || re->cls() != m->cls() || re->transaction_id() != m->transaction_id())
    std::abort();
  return 0;
}
