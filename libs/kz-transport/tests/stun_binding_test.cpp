// The Binding codec the driver uses with STUN servers, the fingerprint
// conversions and the transport's error texts.
#include <gtest/gtest.h>

#include "kz/transport/stun_binding.hpp"
#include "kz/transport/transport_error.hpp"

namespace kz::transport {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

const StunTransactionId kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes header(std::uint16_t length) {
  Bytes b{0x01, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), kTid.begin(), kTid.end());
  return b;
}

// A success response carrying the given attribute bytes, its length field filled in.
Bytes response(std::initializer_list<Bytes> attributes) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes b = header(static_cast<std::uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// 192.0.2.1:32853 in both forms.
const Bytes kXorV4{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
const Bytes kMappedV4{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1};
const Bytes kMappedV4Other{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x07, 10, 0, 0, 7};
const Bytes kMappedMalformed{0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00, 0x07, 10, 0, 0, 7};
const Bytes kXorFamily1Length20{0x00, 0x20, 0x00, 0x14, 0x00, 0x01, 0xa1, 0x47, 1, 2, 3, 4, 5, 6, 7, 8,
                                9,    10,   11,   12,   13,   14,   15,   16};
const Bytes kSoftware{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};

const ip::udp::endpoint kAddr(ip::make_address("192.0.2.1"), 32853);
const ip::udp::endpoint kOther(ip::make_address("10.0.0.7"), 7);

TEST(ParseBindingSuccess, EdgeCases) {
  struct Row {
    const char* name;
    Bytes datagram;
    std::optional<ip::udp::endpoint> mapped;
  };
  auto edit = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  const Bytes good = response({kXorV4});
  const std::vector<Row> rows = {
      {"xor-mapped", good, kAddr},
      {"no attributes", header(0), std::nullopt},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), std::nullopt},
      {"request type", edit(good, [](Bytes& b) { b[1] = 0x01, b[0] = 0x00; }), std::nullopt},
      {"error response type", edit(good, [](Bytes& b) { b[1] = 0x11; }), std::nullopt},
      {"first byte 64 or more", edit(good, [](Bytes& b) { b[0] = 0x41; }), std::nullopt},
      {"cookie", edit(good, [](Bytes& b) { b[7] = 0x43; }), std::nullopt},
      {"length one more", edit(good, [](Bytes& b) { b[3] += 1; }), std::nullopt},
      {"length one less", edit(good, [](Bytes& b) { b[3] -= 1; }), std::nullopt},
      {"length four more", edit(good, [](Bytes& b) { b[3] += 4; }), std::nullopt},
      {"length 256 more", edit(good, [](Bytes& b) { b[2] += 1; }), std::nullopt},
      {"length not multiple of 4", edit(good, [](Bytes& b) { b[3] += 2, b.resize(b.size() + 2); }), std::nullopt},
      {"mapped then xor", response({kMappedV4Other, kXorV4}), kAddr},
      {"xor then mapped", response({kXorV4, kMappedV4Other}), kAddr},
      {"mapped only", response({kSoftware, kMappedV4}), kAddr},
      {"two mapped: the second", response({kMappedV4Other, kMappedV4}), kAddr},
      {"valid mapped then malformed mapped", response({kMappedV4, kMappedMalformed}), std::nullopt},
      {"malformed xor after valid mapped", response({kMappedV4, kXorFamily1Length20}), std::nullopt},
      {"xor of three bytes", response({Bytes{0x00, 0x20, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}, kMappedV4}), std::nullopt},
      {"xor family 3", response({Bytes{0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}}),
       std::nullopt},
      {"padded length past the end", response({Bytes{0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'}}), std::nullopt},
      {"other attributes only", response({kSoftware}), std::nullopt},
      {"all-zero address",
       response({Bytes{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 0x21, 0x12, 0xA4, 0x42}}),
       ip::udp::endpoint(ip::make_address("0.0.0.0"), 1)},
      {"reserved byte not checked",
       response({Bytes{0x00, 0x20, 0x00, 0x08, 0xFF, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}}), kAddr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse_binding_success(row.datagram);
    ASSERT_EQ(r.has_value(), row.mapped.has_value());
    if (r) {
      EXPECT_EQ(r->mapped, *row.mapped);
      EXPECT_EQ(r->transaction_id, kTid);
    }
  }
}

TEST(BindingCodec, RequestAndSuccessRoundTrip) {
  const Bytes req = build_binding_request(kTid);
  ASSERT_EQ(req.size(), 20u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(parse_binding_request(req), kTid);
  // Only the type and the cookie are checked.
  Bytes longer = req;
  longer.push_back(0);
  EXPECT_EQ(parse_binding_request(longer), kTid);
  EXPECT_FALSE(parse_binding_request(Bytes(req.begin(), req.begin() + 19)));
  EXPECT_FALSE(parse_binding_request(response({kXorV4})));
  EXPECT_FALSE(parse_binding_success(req));

  for (const auto& addr : {kAddr, ip::udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)}) {
    SCOPED_TRACE(addr.address().to_string());
    const Bytes ok = build_binding_success(kTid, addr);
    EXPECT_EQ(ok.size(), addr.address().is_v4() ? 32u : 44u);
    auto parsed = parse_binding_success(ok);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mapped, addr);
    EXPECT_EQ(parsed->transaction_id, kTid);
  }
  EXPECT_EQ(build_binding_success(kTid, kAddr), response({kXorV4}));
}

TEST(DtlsFingerprintConversion, AlgorithmAndSize) {
  const Bytes digest(32, 0xAB);
  struct Row {
    const char* algorithm;
    std::size_t size;
    const char* error;
  };
  const Row rows[] = {
      {"sha-256", 32, nullptr},
      {"SHA-256", 32, nullptr},
      {"Sha-256", 32, nullptr},
      {"sha256", 32, "SDP: fingerprint DTLS com algoritmo não aceito: sha256"},
      {"sha-1", 32, "SDP: fingerprint DTLS com algoritmo não aceito: sha-1"},
      {"sha-256 ", 32, "SDP: fingerprint DTLS com algoritmo não aceito: sha-256 "},
      {"sha-256", 31, "SDP: fingerprint sha-256 com tamanho inválido"},
      {"sha-256", 33, "SDP: fingerprint sha-256 com tamanho inválido"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.algorithm);
    const Bytes d(row.size, 0xAB);
    auto r = parse_dtls_fingerprint(row.algorithm, d);
    if (!row.error) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->text().substr(0, 6), "AB:AB:");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<TransportError::Sdp>());
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
}

TEST(FingerprintHex, Table) {
  struct Row {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Row rows[] = {
      {"ab:CD", Bytes{0xAB, 0xCD}},
      {"AB:+C", Bytes{0xAB, 0x0C}},
      {"+A", Bytes{0x0A}},
      {"00", Bytes{0x00}},
      {"ABC:DE", std::nullopt},
      {"AB::CD", std::nullopt},
      {"AB:CD:", std::nullopt},
      {":AB", std::nullopt},
      {"", std::nullopt},
      {"A", std::nullopt},
      {"-1", std::nullopt},
      {"++", std::nullopt},
      {"A+", std::nullopt},
      {"G0", std::nullopt},
      {"AB CD", std::nullopt},
      {" A", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_fingerprint_hex(row.text), row.bytes);
  }
  // No length rule here: 32 pairs and 3 pairs alike.
  std::string long_text;
  for (int i = 0; i < 32; ++i) long_text += (i ? ":" : "") + fmt::format("{:02X}", i);
  auto r = parse_fingerprint_hex(long_text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
  EXPECT_EQ((*r)[31], 31);
}

TEST(TransportErrorText, EveryVariant) {
  struct Row {
    TransportError error;
    const char* text;
  };
  const Row rows[] = {
      {TransportError::Io{std::make_error_code(std::errc::connection_refused)},
       "E/S: Connection refused"},
      {TransportError::Config{"x"}, "configuração: x"},
      {TransportError::Sdp{"y"}, "SDP: y"},
      {TransportError::IceCandidate{"z"}, "candidato ICE: z"},
      {TransportError::Engine{"w"}, "motor WebRTC: w"},
      {TransportError::TooLarge{"sdp", 70000, 65536}, "sdp com 70000 bytes excede o limite de 65536"},
      {TransportError::FingerprintNotBound{}, "fingerprint DTLS remoto ainda não vinculado ao contexto assinado"},
      {TransportError::FingerprintMismatch{}, "fingerprint DTLS remoto diverge do esperado; sessão abortada"},
      {TransportError::InvalidState{"canal fechado"}, "estado inválido: canal fechado"},
      {TransportError::Backpressure{}, "buffer de envio cheio; tente de novo"},
      {TransportError::Closed{}, "sessão encerrada"},
  };
  std::size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.value.index(), index++);
    EXPECT_EQ(row.error.display(), row.text);
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
  }
}

TEST(EngineError, KeepsTheEngineText) {
  auto e = engine_error(kz::rtc::RtcError(kz::rtc::RtcErrorKind::Crypto, "DTLS: handshake failure"));
  ASSERT_TRUE(e.is<TransportError::Engine>());
  EXPECT_EQ(e.display(), "motor WebRTC: DTLS: handshake failure");
}

}  // namespace
}  // namespace kz::transport
