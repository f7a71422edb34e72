// STUN codec: the RFC 5769 vectors decode, verify and re-encode byte for
// byte; the strict decoder refuses every malformed shape without reading
// past the datagram.
#include <gtest/gtest.h>

#include "kz/rtc/stun.hpp"
#include "test_bytes.hpp"

namespace kz::rtc::stun {
namespace {

using test::Bytes;
using test::fixture_hex;

constexpr std::string_view kShortTermPwd = "VOkJxbRl1RmTxUk/WvJxBt";
const TransactionId kVectorTid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunVectors, SampleRequest) {
  const Bytes wire = fixture_hex("rfc5769-sample-request.hex");
  auto m = Message::decode(wire);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->method(), kBinding);
  EXPECT_EQ(m->cls(), Class::Request);
  EXPECT_EQ(m->transaction_id(), kVectorTid);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->text(attr::kSoftware), "STUN test client");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_TRUE(m->has_fingerprint());
  EXPECT_TRUE(m->verify_integrity(key_bytes(kShortTermPwd)));
  EXPECT_FALSE(m->verify_integrity(key_bytes("VOkJxbRl1RmTxUk/WvJxBu")));

  auto again = MessageBuilder(kBinding, Class::Request, kVectorTid)
                   .padding(' ')
                   .add_text(attr::kSoftware, "STUN test client")
                   .add_u32(attr::kPriority, 0x6e0001ff)
                   .add_u64(attr::kIceControlled, 0x932ff9b151263b36ull)
                   .add_text(attr::kUsername, "evtj:h6vY")
                   .finish(key_bytes(kShortTermPwd), true);
  EXPECT_EQ(again, wire);
}

TEST(StunVectors, Responses) {
  struct Row {
    const char* file;
    SocketAddr mapped;
  };
  const Row rows[] = {
      {"rfc5769-ipv4-response.hex", SocketAddr{IpAddr::v4(192, 0, 2, 1), 32853}},
      {"rfc5769-ipv6-response.hex", SocketAddr{*IpAddr::parse("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const Bytes wire = fixture_hex(row.file);
    auto m = Message::decode(wire);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->cls(), Class::Success);
    EXPECT_EQ(m->transaction_id(), kVectorTid);
    EXPECT_EQ(m->text(attr::kSoftware), "test vector");
    EXPECT_EQ(m->xor_mapped_address(), row.mapped);
    EXPECT_TRUE(m->verify_integrity(key_bytes(kShortTermPwd)));
    auto again = MessageBuilder(kBinding, Class::Success, kVectorTid)
                     .padding(' ')
                     .add_text(attr::kSoftware, "test vector")
                     .add_xor_address(attr::kXorMappedAddress, row.mapped)
                     .finish(key_bytes(kShortTermPwd), true);
    EXPECT_EQ(again, wire);
  }
}

TEST(StunVectors, LongTermRequest) {
  const Bytes wire = fixture_hex("rfc5769-long-term-request.hex");
  auto m = Message::decode(wire);
  ASSERT_TRUE(m) << m.error().display();
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->username(), user);
  EXPECT_EQ(m->text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->text(attr::kRealm), "example.org");
  EXPECT_FALSE(m->has_fingerprint());
  const auto key = long_term_key(user, "example.org", "TheMatrIX");
  EXPECT_TRUE(m->verify_integrity(key));
  EXPECT_FALSE(m->verify_integrity(long_term_key(user, "example.org", "TheMatrix")));
  const TransactionId tid{0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
  auto again = MessageBuilder(kBinding, Class::Request, tid)
                   .add_text(attr::kUsername, user)
                   .add_text(attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA")
                   .add_text(attr::kRealm, "example.org")
                   .finish(key, false);
  EXPECT_EQ(again, wire);
}

// Every byte of a signed and fingerprinted message is covered by one of the two.
TEST(StunVectors, AnyChangedByteIsCaught) {
  const Bytes wire = fixture_hex("rfc5769-sample-request.hex");
  for (std::size_t i = 0; i < wire.size(); ++i) {
    Bytes bad = wire;
    bad[i] ^= 0x01;
    // Padding included: the CRC covers every byte before FINGERPRINT; a
    // changed FINGERPRINT type leaves an unknown attribute after
    // MESSAGE-INTEGRITY, which is dropped, so the message lost its FINGERPRINT.
    auto m = Message::decode(bad);
    EXPECT_FALSE(m && m->has_fingerprint() && m->verify_integrity(key_bytes(kShortTermPwd))) << "byte " << i;
  }
}

Bytes signed_request(std::vector<std::pair<std::uint16_t, Bytes>> attrs, bool integrity, bool fingerprint) {
  MessageBuilder b(kBinding, Class::Request, kVectorTid);
  for (auto& [t, v] : attrs) b.add(t, v);
  if (integrity) return std::move(b).finish(key_bytes("pwd"), fingerprint);
  return std::move(b).finish(std::nullopt, fingerprint);
}

TEST(StunDecode, RefusesMalformed) {
  const Bytes good = signed_request({{attr::kPriority, {1, 2, 3, 4}}}, true, true);
  ASSERT_TRUE(Message::decode(good));

  struct Row {
    const char* name;
    Bytes bytes;
    RtcErrorKind kind;
  };
  auto edit = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const Bytes header_only = signed_request({}, false, false);
  std::vector<Row> rows = {
      {"empty", {}, RtcErrorKind::Parse},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), RtcErrorKind::Parse},
      {"truncated by one", Bytes(good.begin(), good.end() - 1), RtcErrorKind::Parse},
      {"truncated by four", Bytes(good.begin(), good.end() - 4), RtcErrorKind::Parse},
      {"top bit", edit([](Bytes& b) { b[0] |= 0x80; }), RtcErrorKind::Parse},
      {"cookie", edit([](Bytes& b) { b[4] = 0x22; }), RtcErrorKind::Parse},
      {"length not multiple of 4", edit([](Bytes& b) { b[3] += 2; b.resize(b.size() + 2); }), RtcErrorKind::Parse},
      {"length larger than datagram", edit([](Bytes& b) { b[3] += 4; }), RtcErrorKind::Parse},
      {"length smaller than datagram", edit([](Bytes& b) { b[3] -= 4; }), RtcErrorKind::Parse},
      {"attribute header without its value",
       [&] {
         Bytes b = header_only;
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x04});
         b[3] = 4;
         return b;
       }(),
       RtcErrorKind::Parse},
      {"attribute past the end",
       [&] {
         Bytes b = header_only;
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'});
         b[3] = 8;
         return b;
       }(),
       RtcErrorKind::Parse},
      {"fingerprint wrong", edit([](Bytes& b) { b.back() ^= 0xFF; }), RtcErrorKind::Integrity},
      {"attribute after fingerprint",
       [&] {
         Bytes b = good;
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
         b[3] = static_cast<std::uint8_t>(b[3] + 4);
         return b;
       }(),
       RtcErrorKind::Parse},
      {"priority of 3 bytes", signed_request({{attr::kPriority, {1, 2, 3}}}, false, false), RtcErrorKind::Parse},
      {"use-candidate with a value", signed_request({{attr::kUseCandidate, {1}}}, false, false), RtcErrorKind::Parse},
      {"ice-controlling of 4 bytes", signed_request({{attr::kIceControlling, {1, 2, 3, 4}}}, false, false),
       RtcErrorKind::Parse},
      {"integrity of 16 bytes", signed_request({{attr::kMessageIntegrity, Bytes(16, 0)}}, false, false),
       RtcErrorKind::Parse},
      {"xor address family 1 length 20",
       signed_request({{attr::kXorMappedAddress, Bytes{0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
                      false, false),
       RtcErrorKind::Parse},
      {"xor address family 3", signed_request({{attr::kXorMappedAddress, Bytes{0, 3, 0, 1, 1, 2, 3, 4}}}, false, false),
       RtcErrorKind::Parse},
      {"error code class 7", signed_request({{attr::kErrorCode, Bytes{0, 0, 7, 0}}}, false, false),
       RtcErrorKind::Parse},
      {"error code number 100", signed_request({{attr::kErrorCode, Bytes{0, 0, 4, 100}}}, false, false),
       RtcErrorKind::Parse},
      {"username of 514 bytes", signed_request({{attr::kUsername, Bytes(514, 'u')}}, false, false),
       RtcErrorKind::Parse},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = Message::decode(row.bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, row.kind) << m.error().display();
  }
}

TEST(StunDecode, AttributesAfterIntegrityAreIgnored) {
  MessageBuilder b(kBinding, Class::Request, kVectorTid);
  b.add_text(attr::kUsername, "a:b");
  Bytes m = std::move(b).finish(key_bytes("pwd"), false);
  // A SOFTWARE attribute after MESSAGE-INTEGRITY: not reported, MAC still good.
  m.insert(m.end(), {0x80, 0x22, 0x00, 0x02, 'x', 'y', 0, 0});
  m[3] = static_cast<std::uint8_t>(m[3] + 8);
  auto d = Message::decode(m);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_FALSE(d->text(attr::kSoftware));
  EXPECT_TRUE(d->verify_integrity(key_bytes("pwd")));
}

TEST(StunDecode, FirstOccurrenceWinsAndTypesRoundTrip) {
  const SocketAddr v6{*IpAddr::parse("2001:db8::7"), 4242};
  auto wire = MessageBuilder(kBinding, Class::Error, kVectorTid)
                  .add_u32(attr::kPriority, 7)
                  .add_u32(attr::kPriority, 8)
                  .add_error_code(487, "Role Conflict")
                  .add_flag(attr::kUseCandidate)
                  .add_u64(attr::kIceControlling, 0x0102030405060708ull)
                  .add_xor_address(attr::kXorMappedAddress, v6)
                  .add_address(attr::kMappedAddress, SocketAddr{IpAddr::v4(10, 0, 0, 1), 9})
                  .finish(key_bytes("k"), true);
  auto m = Message::decode(wire);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->cls(), Class::Error);
  EXPECT_EQ(m->priority(), 7u);
  ASSERT_TRUE(m->error_code());
  EXPECT_EQ(m->error_code()->code, 487);
  EXPECT_EQ(m->error_code()->reason, "Role Conflict");
  EXPECT_TRUE(m->use_candidate());
  EXPECT_EQ(m->ice_controlling(), 0x0102030405060708ull);
  EXPECT_EQ(m->xor_mapped_address(), v6);
  EXPECT_EQ(m->mapped_address(), (SocketAddr{IpAddr::v4(10, 0, 0, 1), 9}));
  EXPECT_TRUE(m->verify_integrity(key_bytes("k")));
  EXPECT_FALSE(m->verify_integrity(key_bytes("K")));
}

TEST(StunDecode, WithoutIntegrityNothingVerifies) {
  auto wire = MessageBuilder(kBinding, Class::Request, kVectorTid).finish(std::nullopt, true);
  auto m = Message::decode(wire);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_integrity());
  EXPECT_FALSE(m->verify_integrity(key_bytes("")));
}

}  // namespace
}  // namespace kz::rtc::stun
