#include "kz/proto/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kz/proto/base64url.hpp"

namespace kz::proto {
namespace {

constexpr std::size_t kMax = 278528;

Bytes16 bytes16(std::uint8_t first) {
  Bytes16 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes32 bytes32(std::uint8_t first) {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

template <class T>
T text(std::string s) {
  auto t = T::make(std::move(s));
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : T{};
}

SecretArray<32> token(std::uint8_t fill) {
  Bytes32 raw{};
  raw.fill(fill);
  return SecretArray<32>(std::span<const std::uint8_t, 32>(raw));
}

// base64url of the sample values used below.
constexpr std::string_view kSid = "AAECAwQFBgcICQoLDA0ODw";                           // bytes 0..15
constexpr std::string_view kN16 = "ZGVmZ2hpamtsbW5vcHFycw";                           // bytes 100..115
constexpr std::string_view kN32 = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";      // bytes 200..231
constexpr std::string_view kTok = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";      // 32 x 0x07

std::string decode_error(std::string_view json, std::size_t max = kMax) {
  auto m = decode_message(json, max);
  if (m) {
    ADD_FAILURE() << "decoded: " << json;
    return {};
  }
  return m.error().display();
}

// Every variant, with the exact text the writer must produce for it.
struct Sample {
  Message message;
  std::string json;
};

std::vector<Sample> samples() {
  const std::string sid(kSid), n16(kN16), n32(kN32), tok(kTok);
  std::vector<Sample> s;
  s.push_back({Hello{1, Role::Agent}, R"({"type":"hello","protocol_version":1,"role":"agent"})"});
  s.push_back({HelloAck{18446744073709551615ULL}, R"({"type":"hello_ack","protocol_version":18446744073709551615})"});
  s.push_back({OperatorAuthChallenge{bytes16(0), bytes32(200)},
               R"({"type":"operator_auth_challenge","session_id":")" + sid + R"(","server_nonce":")" + n32 + R"("})"});
  s.push_back({OperatorAuth{token(7), Bytes{1, 2, 3, 4, 5}},
               R"({"type":"operator_auth","token":")" + tok + R"(","proof":"AQIDBAU"})"});
  s.push_back({OperatorAuthOk{bytes16(0)}, R"({"type":"operator_auth_ok","session_id":")" + sid + R"("})"});
  s.push_back({SessionRequest{bytes16(0), Scope::Nimbrel, text<PublicId>("123456789")},
               R"({"type":"session_request","session_id":")" + sid +
                   R"(","scope":"nimbrel","public_id":"123456789"})"});
  s.push_back({SessionRequest{bytes16(0), Scope::Stavel, std::nullopt},
               R"({"type":"session_request","session_id":")" + sid + R"(","scope":"stavel"})"});
  s.push_back({AuthorizationChallenge{bytes16(0), bytes16(100)},
               R"({"type":"authorization_challenge","session_id":")" + sid + R"(","nonce_agent":")" + n16 + R"("})"});
  s.push_back({Authorization{bytes16(0), Bytes{0xd2, 0x84, 0x43}},
               R"({"type":"authorization","session_id":")" + sid + R"(","cose_sign1":"0oRD"})"});
  s.push_back({SdpOffer{bytes16(0), text<Sdp>("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"), bytes16(100)},
               R"({"type":"sdp_offer","session_id":")" + sid +
                   R"(","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","nonce_operator":")" + n16 + R"("})"});
  s.push_back({SdpAnswer{bytes16(0), text<Sdp>("v=0 \"é\" \\ / \x01"), bytes16(100)},
               R"({"type":"sdp_answer","session_id":")" + sid + R"(","sdp":"v=0 \"é\" \\ / \u0001","nonce_agent":")" +
                   n16 + R"("})"});
  s.push_back({SessionContext{bytes16(0), Role::Operator, Bytes{0xd2, 0x84, 0x43}},
               R"({"type":"session_context","session_id":")" + sid + R"(","role":"operator","cose_sign1":"0oRD"})"});
  s.push_back({IceCandidate{bytes16(0), text<Candidate>("candidate:1 1 udp 1 127.0.0.1 5000 typ host"),
                            text<SdpMid>("0"), 0},
               R"({"type":"ice_candidate","session_id":")" + sid +
                   R"(","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":"0","sdp_mline_index":0})"});
  s.push_back({IceCandidate{bytes16(0), text<Candidate>(""), std::nullopt, std::nullopt},
               R"({"type":"ice_candidate","session_id":")" + sid +
                   R"(","candidate":"","sdp_mid":null,"sdp_mline_index":null})"});
  s.push_back({Consent{bytes16(0), ConsentDecision::Accepted, {text<Permission>("view"), text<Permission>("input")}},
               R"({"type":"consent","session_id":")" + sid +
                   R"(","decision":"accepted","accepted_permissions":["view","input"]})"});
  s.push_back({Consent{bytes16(0), ConsentDecision::Rejected, {}},
               R"({"type":"consent","session_id":")" + sid + R"(","decision":"rejected","accepted_permissions":[]})"});
  s.push_back({Pake{bytes16(0), Role::Operator, 0, bytes16(100), Bytes{1, 2, 3, 4, 5}},
               R"({"type":"pake","session_id":")" + sid + R"(","role":"operator","seq":0,"nonce_operator":")" + n16 +
                   R"(","payload":"AQIDBAU"})"});
  s.push_back({Pake{bytes16(0), Role::Agent, 7, std::nullopt, Bytes{1, 2, 3, 4, 5}},
               R"({"type":"pake","session_id":")" + sid + R"(","role":"agent","seq":7,"payload":"AQIDBAU"})"});
  s.push_back({PakeResult{bytes16(0), Bytes{0xd2, 0x84, 0x43}},
               R"({"type":"pake_result","session_id":")" + sid + R"(","cose_sign1":"0oRD"})"});
  s.push_back({PakeFailed{bytes16(0)}, R"({"type":"pake_failed","session_id":")" + sid + R"("})"});
  s.push_back({ReauthorizationRequired{bytes16(0), ReauthorizationReason::PermissionsChanged},
               R"({"type":"reauthorization_required","session_id":")" + sid + R"(","reason":"permissions_changed"})"});
  s.push_back({SessionEnd{bytes16(0), SessionEndReason::ReconnectWindowExceeded},
               R"({"type":"session_end","session_id":")" + sid + R"(","reason":"reconnect_window_exceeded"})"});
  s.push_back({ErrorMessage{text<ErrorCode>("auth.token_expired"), text<TraceId>("trace-0001_ab"), bytes16(0)},
               R"({"type":"error","code":"auth.token_expired","trace_id":"trace-0001_ab","session_id":")" + sid +
                   R"("})"});
  s.push_back({ErrorMessage{text<ErrorCode>("a"), text<TraceId>("ABCDEFGH"), std::nullopt},
               R"({"type":"error","code":"a","trace_id":"ABCDEFGH"})"});
  return s;
}

TEST(MessageCodec, EveryVariantWritesItsExactTextAndReadsBack) {
  std::vector<bool> covered(std::variant_size_v<Message>, false);
  for (const auto& sample : samples()) {
    SCOPED_TRACE(sample.json);
    covered[sample.message.index()] = true;
    auto text = encode_message(sample.message, kMax);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, sample.json);
    auto back = decode_message(*text, kMax);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, sample.message);
    EXPECT_EQ(message_tag(*back), message_tag(sample.message));
  }
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << kMessageTags[i];
}

TEST(MessageCodec, ExampleTexts) {
  EXPECT_EQ(*encode_message(Hello{1, Role::Agent}, kMax), R"({"type":"hello","protocol_version":1,"role":"agent"})");
  EXPECT_EQ(*encode_message(PakeFailed{Bytes16{}}, kMax), R"({"type":"pake_failed","session_id":"AAAAAAAAAAAAAAAAAAAAAA"})");
}

TEST(MessageCodec, SizeCapOnReading) {
  const std::string hello = R"({"type":"hello","protocol_version":1,"role":"agent"})";
  EXPECT_TRUE(decode_message(hello, hello.size()));
  auto over = decode_message(hello + " ", hello.size());
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is_too_large());
  EXPECT_EQ(over.error().display(), "mensagem acima do tamanho máximo");
  // Not JSON at all: refused for its size before any parsing.
  auto junk = decode_message(std::string(hello.size() + 1, '#'), hello.size());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), CodecError::too_large());
}

TEST(MessageCodec, SizeCapOnWriting) {
  const Message m = Hello{1, Role::Agent};
  const std::size_t len = encode_message(m, kMax)->size();
  EXPECT_TRUE(encode_message(m, len));
  auto over = encode_message(m, len - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is_too_large());
}

TEST(MessageCodec, TagAnywhereAndWhiteSpace) {
  const Message expected = Hello{3, Role::Operator};
  for (const char* json : {
           R"({"type":"hello","protocol_version":3,"role":"operator"})",
           R"({"protocol_version":3,"role":"operator","type":"hello"})",
           R"({"protocol_version":3,"type":"hello","role":"operator"})",
           " \t\r\n{ \"type\" : \"hello\" ,\n\"protocol_version\":3 , \"role\":\"operator\"}\n",
           R"({"\u0074ype":"hel\u006co","protocol_version":3,"role":"operator"})",
       }) {
    SCOPED_TRACE(json);
    auto m = decode_message(std::string_view(json), kMax);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, expected);
  }
}

struct Refusal {
  std::string json;
  std::string error;  // the whole display text
};

void expect_refusals(const std::vector<Refusal>& table) {
  for (const auto& r : table) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(decode_error(r.json), r.error);
  }
}

const std::string kPrefix = "mensagem fora do contrato: ";

TEST(MessageCodec, ScanPhaseRefusalsCarryTheirPlace) {
  const std::string all_tags =
      "one of `hello`, `hello_ack`, `operator_auth_challenge`, `operator_auth`, `operator_auth_ok`, "
      "`session_request`, `authorization_challenge`, `authorization`, `sdp_offer`, `sdp_answer`, "
      "`session_context`, `ice_candidate`, `consent`, `pake`, `pake_result`, `pake_failed`, "
      "`reauthorization_required`, `session_end`, `error`";
  expect_refusals({
      {"", kPrefix + "EOF while parsing a value at line 1 column 0"},
      {"   ", kPrefix + "EOF while parsing a value at line 1 column 3"},
      {"null", kPrefix + "invalid type: null, expected internally tagged enum Message at line 1 column 4"},
      {"[]", kPrefix + "invalid type: sequence, expected internally tagged enum Message at line 1 column 0"},
      {"42", kPrefix + "invalid type: integer `42`, expected internally tagged enum Message at line 1 column 2"},
      {R"("hello")", kPrefix + R"(invalid type: string "hello", expected internally tagged enum Message at line 1 column 7)"},
      {"{}", kPrefix + "missing field `type` at line 1 column 2"},
      {R"({"protocol_version":1,"role":"agent"})", kPrefix + "missing field `type` at line 1 column 37"},
      {R"({"type":"hello","type":"hello","protocol_version":1,"role":"agent"})",
       kPrefix + "duplicate field `type` at line 1 column 22"},
      // The duplicate is refused when its key is read, before its (broken) value.
      {R"({"type":"hello","protocol_version":1,"role":"agent","type":)",
       kPrefix + "duplicate field `type` at line 1 column 58"},
      {R"({"type":"Hello"})", kPrefix + "unknown variant `Hello`, expected " + all_tags + " at line 1 column 15"},
      {R"({"type":"x\u0007y"})", kPrefix + "unknown variant `x\\u{7}y`, expected " + all_tags + " at line 1 column 18"},
      {R"({"type":5})", kPrefix + "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", kPrefix + "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["hello"]})", kPrefix + "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":{}})", kPrefix + "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"type":"hello","protocol_version":1,"role":"agent"}x)", kPrefix + "trailing characters at line 1 column 53"},
      {"{\"type\":\"hello\",\n\"protocol_version\":1,\n\"role\":\"agent\"\n}\n  x",
       kPrefix + "trailing characters at line 5 column 3"},
      {R"({"type":"hello",})", kPrefix + "trailing comma at line 1 column 17"},
      {R"({"type":"hello" "role":"agent"})", kPrefix + "expected `,` or `}` at line 1 column 17"},
      {R"({"type":"hello","role")", kPrefix + "EOF while parsing an object at line 1 column 22"},
      {R"({type:"hello"})", kPrefix + "key must be a string at line 1 column 2"},
      {"{\"type\":\"hel\nlo\"}", kPrefix + "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"type":'hello'})", kPrefix + "expected value at line 1 column 9"},
      {R"({"type":"hello","protocol_version":01,"role":"agent"})", kPrefix + "invalid number at line 1 column 37"},
      {R"({"type":"hello","x":tru})", kPrefix + "expected ident at line 1 column 24"},
  });
}

TEST(MessageCodec, RecordPhaseRefusalsCarryNoPlace) {
  const std::string sid(kSid);
  expect_refusals({
      {R"({"type":"hello","protocol_version":1,"role":"agent","x":1})",
       kPrefix + "unknown field `x`, expected `protocol_version` or `role`"},
      {R"({"type":"pake_failed","session_id":")" + sid + R"(","seq":1})",
       kPrefix + "unknown field `seq`, expected `session_id`"},
      {R"({"type":"pake","session_id":")" + sid + R"(","sequence":1})",
       kPrefix + "unknown field `sequence`, expected one of `session_id`, `role`, `seq`, `nonce_operator`, `payload`"},
      {R"({"type":"hello","protocol_version":1,"Role":"agent"})",
       kPrefix + "unknown field `Role`, expected `protocol_version` or `role`"},
      {R"({"type":"hello","protocol_version":1,"protocol_version":1,"role":"agent"})",
       kPrefix + "duplicate field `protocol_version`"},
      {R"({"type":"hello","role":"agent"})", kPrefix + "missing field `protocol_version`"},
      {R"({"type":"hello"})", kPrefix + "missing field `protocol_version`"},
      {R"({"type":"pake_failed"})", kPrefix + "missing field `session_id`"},
      // Fields are checked when met, in document order: the bad role comes first.
      {R"({"type":"hello","role":"admin","protocol_version":0})",
       kPrefix + "unknown variant `admin`, expected `agent` or `operator`"},
      {R"({"type":"hello","protocol_version":0,"role":"admin"})", kPrefix + "protocol_version < 1"},
      {R"({"type":"hello","role":"agent","protocol_version":"1"})",
       kPrefix + R"(invalid type: string "1", expected u64)"},
      {R"({"type":"hello","role":5,"protocol_version":1})", kPrefix + "invalid type: integer `5`, expected enum Role"},
      {R"({"type":"hello","role":{"agent":null},"protocol_version":1})",
       kPrefix + "invalid type: map, expected enum Role"},
      {R"({"type":"hello","role":null,"protocol_version":1})", kPrefix + "invalid type: null, expected enum Role"},
      // A bad field is reported rather than trailing garbage after the message.
      {R"({"type":"hello","protocol_version":0,"role":"agent"} x)", kPrefix + "protocol_version < 1"},
      {R"({"type":"pake_failed","session_id":5})",
       kPrefix + "invalid type: integer `5`, expected texto base64url"},
      {R"({"type":"pake_failed","session_id":null})",
       kPrefix + "invalid type: null, expected texto base64url"},
      {R"({"type":"sdp_offer","session_id":")" + sid + R"(","sdp":"","nonce_operator":")" + sid + R"("})",
       kPrefix + "Sdp fora do formato do contrato"},
      {R"({"type":"sdp_offer","session_id":")" + sid + R"(","sdp":7,"nonce_operator":")" + sid + R"("})",
       kPrefix + "invalid type: integer `7`, expected a string"},
      {R"({"type":"sdp_offer","session_id":")" + sid + R"(","sdp":"v=0"})", kPrefix + "missing field `nonce_operator`"},
      {R"({"type":"error","code":"Auth","trace_id":"ABCDEFGH"})", kPrefix + "ErrorCode fora do formato do contrato"},
      {R"({"type":"error","code":"auth","trace_id":"ABC DEFGH"})", kPrefix + "TraceId fora do formato do contrato"},
      {R"({"type":"session_request","session_id":")" + sid + R"(","scope":"nimbrel","public_id":"+12345678"})",
       kPrefix + "PublicId fora do formato do contrato"},
      {R"({"type":"operator_auth","token":")" + sid + R"(","proof":"AQIDBAU"})",
       kPrefix + "tamanho base64url inesperado"},
      {R"({"type":"operator_auth","token":")" + std::string(kTok) + R"(","proof":"A"})",
       kPrefix + "tamanho base64url fora dos limites"},
      {R"({"type":"authorization","session_id":")" + sid + R"(","cose_sign1":")" + std::string(8193, 'A') + R"("})",
       kPrefix + "tamanho base64url fora dos limites"},
      {R"({"type":"pake","session_id":")" + sid + R"(","role":"agent","seq":1,"payload":")" + std::string(513, 'A') +
           R"("})",
       kPrefix + "tamanho base64url fora dos limites"},
      {R"({"type":"session_end","session_id":")" + sid + R"(","reason":"Expired"})",
       kPrefix +
           "unknown variant `Expired`, expected one of `ended_by_agent`, `ended_by_operator`, `ended_by_admin`, "
           "`expired`, `revoked`, `consent_rejected`, `consent_timeout`, `negotiation_failed`, "
           "`reconnect_window_exceeded`, `authorization_invalid`, `authorization_unavailable`, "
           "`authorization_expired`, `capacity_exhausted`"},
      // Unknown keys are escaped before they reach a log.
      {R"({"type":"pake_failed","session_id":")" + sid + R"(","a\u001b[31m\\":1})",
       kPrefix + "unknown field `a\\u{1b}[31m\\\\`, expected `session_id`"},
  });
}

TEST(MessageCodec, NumbersMustBeUnsignedIntegers) {
  const std::string head = R"({"type":"ice_candidate","session_id":")" + std::string(kSid) +
                           R"(","candidate":"c","sdp_mid":null,"sdp_mline_index":)";
  auto max = decode_message(head + "18446744073709551615}", kMax);
  ASSERT_TRUE(max) << max.error().display();
  EXPECT_EQ(std::get<IceCandidate>(*max).sdp_mline_index, 18446744073709551615ULL);

  struct Case {
    const char* number;
    const char* error;
  };
  for (const Case& c : {
           Case{"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
           Case{"-1", "invalid value: integer `-1`, expected u64"},
           Case{"-0", "invalid type: floating point `-0.0`, expected u64"},
           Case{"0.0", "invalid type: floating point `0.0`, expected u64"},
           Case{"1.0", "invalid type: floating point `1.0`, expected u64"},
           Case{"1e2", "invalid type: floating point `100.0`, expected u64"},
           Case{"true", "invalid type: boolean `true`, expected u64"},
           Case{"\"1\"", "invalid type: string \"1\", expected u64"},
       }) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(decode_error(head + c.number + "}"), kPrefix + c.error);
  }
  EXPECT_EQ(decode_error(R"({"type":"hello","protocol_version":1.0,"role":"agent"})"),
            kPrefix + "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(decode_error(R"({"type":"hello_ack","protocol_version":0})"), kPrefix + "protocol_version < 1");
  EXPECT_TRUE(decode_message(std::string_view(R"({"type":"hello_ack","protocol_version":1})"), kMax));
}

TEST(MessageCodec, PakeSeqBound) {
  const std::string head = R"({"type":"pake","session_id":")" + std::string(kSid) + R"(","role":"agent","seq":)";
  auto seven = decode_message(head + "7,\"payload\":\"AQIDBAU\"}", kMax);
  ASSERT_TRUE(seven) << seven.error().display();
  EXPECT_EQ(std::get<Pake>(*seven).seq, 7);
  EXPECT_EQ(decode_error(head + "8,\"payload\":\"AQIDBAU\"}"), kPrefix + "seq fora de 0..=7");
  EXPECT_EQ(decode_error(head + "256,\"payload\":\"AQIDBAU\"}"), kPrefix + "seq fora de 0..=7");
}

TEST(MessageCodec, NullableAndOmittableFields) {
  const std::string sid(kSid);
  // sdp_mid and sdp_mline_index: the keys are required, null means no value.
  EXPECT_EQ(decode_error(R"({"type":"ice_candidate","session_id":")" + sid + R"(","candidate":"c","sdp_mline_index":1})"),
            kPrefix + "missing field `sdp_mid`");
  EXPECT_EQ(decode_error(R"({"type":"ice_candidate","session_id":")" + sid + R"(","candidate":"c","sdp_mid":"0"})"),
            kPrefix + "missing field `sdp_mline_index`");
  auto nulls = decode_message(
      R"({"type":"ice_candidate","session_id":")" + sid + R"(","candidate":"c","sdp_mid":null,"sdp_mline_index":null})",
      kMax);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(std::get<IceCandidate>(*nulls).sdp_mid);
  EXPECT_FALSE(std::get<IceCandidate>(*nulls).sdp_mline_index);

  // public_id, nonce_operator and the error's session_id: absent or null both mean no value.
  for (const std::string& json : {
           R"({"type":"session_request","session_id":")" + sid + R"(","scope":"stavel"})",
           R"({"type":"session_request","session_id":")" + sid + R"(","scope":"stavel","public_id":null})",
       }) {
    SCOPED_TRACE(json);
    auto m = decode_message(json, kMax);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(std::get<SessionRequest>(*m).public_id);
    EXPECT_EQ(encode_message(*m, kMax)->find("public_id"), std::string::npos);
  }
  for (const char* json : {
           R"({"type":"error","code":"a","trace_id":"ABCDEFGH"})",
           R"({"type":"error","code":"a","trace_id":"ABCDEFGH","session_id":null})",
       }) {
    SCOPED_TRACE(json);
    auto m = decode_message(std::string_view(json), kMax);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(std::get<ErrorMessage>(*m).session_id);
    EXPECT_EQ(*encode_message(*m, kMax), R"({"type":"error","code":"a","trace_id":"ABCDEFGH"})");
  }
  auto pake = decode_message(R"({"type":"pake","session_id":")" + sid +
                                 R"(","role":"agent","seq":1,"nonce_operator":null,"payload":"AQIDBAU"})",
                             kMax);
  ASSERT_TRUE(pake) << pake.error().display();
  EXPECT_FALSE(std::get<Pake>(*pake).nonce_operator);

  // accepted_permissions is required and never null.
  EXPECT_EQ(decode_error(R"({"type":"consent","session_id":")" + sid + R"(","decision":"rejected","accepted_permissions":null})"),
            kPrefix + "invalid type: null, expected a sequence");
  EXPECT_EQ(decode_error(R"({"type":"consent","session_id":")" + sid + R"(","decision":"rejected"})"),
            kPrefix + "missing field `accepted_permissions`");
  EXPECT_EQ(decode_error(R"({"type":"consent","session_id":")" + sid + R"(","decision":"accepted","accepted_permissions":["view",1]})"),
            kPrefix + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(decode_error(R"({"type":"consent","session_id":")" + sid + R"(","decision":"accepted","accepted_permissions":["View"]})"),
            kPrefix + "Permission fora do formato do contrato");
}

TEST(MessageCodec, CrossFieldRules) {
  const std::string sid(kSid);
  auto perms = [](int n, bool repeat) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      if (i) list += ',';
      list += fmt::format("\"p{}\"", repeat && i == n - 1 ? 0 : i);
    }
    return list + "]";
  };
  auto consent = [&](const char* decision, const std::string& list) {
    return R"({"type":"consent","session_id":")" + sid + R"(","decision":")" + decision +
           R"(","accepted_permissions":)" + list + "}";
  };
  auto request = [&](const char* scope, const char* public_id) {
    std::string json = R"({"type":"session_request","session_id":")" + sid + R"(","scope":")" + scope + "\"";
    if (public_id) json += std::string(",\"public_id\":") + public_id;
    return json + "}";
  };
  auto pake = [&](const char* role, int seq, bool nonce) {
    return R"({"type":"pake","session_id":")" + sid + R"(","role":")" + role + R"(","seq":)" + std::to_string(seq) +
           (nonce ? R"(,"nonce_operator":")" + std::string(kN16) + "\"" : std::string()) + R"(,"payload":"AQIDBAU"})";
  };
  struct Case {
    std::string json;
    const char* error;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {consent("accepted", perms(32, false)), nullptr},
      {consent("accepted", perms(33, false)), "accepted_permissions acima do teto"},
      {consent("accepted", perms(33, true)), "accepted_permissions acima do teto"},
      {consent("accepted", R"(["view","view"])"), "accepted_permissions com item repetido"},
      {consent("rejected", R"(["view","view"])"), "accepted_permissions com item repetido"},
      {consent("rejected", R"(["view"])"), "rejected exige accepted_permissions vazio"},
      {consent("rejected", "[]"), nullptr},
      {consent("accepted", "[]"), nullptr},
      {request("nimbrel", nullptr), "nimbrel exige public_id"},
      {request("nimbrel", "null"), "nimbrel exige public_id"},
      {request("nimbrel", "\"123456789\""), nullptr},
      {request("stavel", "\"123456789\""), "stavel não admite public_id"},
      {request("stavel", nullptr), nullptr},
      {pake("operator", 0, false), "nonce_operator só (e sempre) no pake seq 0 do operador"},
      {pake("operator", 0, true), nullptr},
      {pake("operator", 2, true), "nonce_operator só (e sempre) no pake seq 0 do operador"},
      {pake("agent", 0, true), "nonce_operator só (e sempre) no pake seq 0 do operador"},
      {pake("agent", 0, false), nullptr},
      {pake("agent", 1, false), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = decode_message(c.json, kMax);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().display();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), kPrefix + c.error);
    }
  }
}

TEST(MessageCodec, ValidatorsOnTheirOwn) {
  EXPECT_EQ(validate_session_request({Bytes16{}, Scope::Nimbrel, std::nullopt}).error(), kNimbrelNeedsPublicId);
  EXPECT_EQ(validate_pake_nonce({Bytes16{}, Role::Agent, 3, bytes16(1), Bytes{1}}).error(), kPakeNonceRule);
  auto ok = validate_consent({bytes16(1), ConsentDecision::Accepted, {text<Permission>("view")}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_id, bytes16(1));
  ASSERT_EQ(ok->accepted_permissions.size(), 1U);
  EXPECT_EQ(ok->accepted_permissions[0].view(), "view");
}

TEST(MessageCodec, FixedByteFields) {
  const std::string head = R"({"type":"pake_failed","session_id":")";
  struct Case {
    std::string value;
    const char* error;  // nullptr: decodes
  };
  for (const Case& c : std::vector<Case>{
           {std::string(21, 'A'), "tamanho base64url inesperado"},
           {std::string(23, 'A'), "tamanho base64url inesperado"},
           {std::string(21, 'A') + "A", nullptr},
           {std::string(21, 'A') + "Q", nullptr},
           {std::string(21, 'A') + "g", nullptr},
           {std::string(21, 'A') + "w", nullptr},
           {std::string(21, 'A') + "B", "base64url inválido ou não canônico"},
           {std::string(20, 'A') + "+A", "base64url inválido ou não canônico"},
           {std::string(20, 'A') + "/A", "base64url inválido ou não canônico"},
           {std::string(20, 'A') + "==", "base64url inválido ou não canônico"},
       }) {
    SCOPED_TRACE(c.value);
    auto m = decode_message(head + c.value + "\"}", kMax);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().display();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), kPrefix + c.error);
    }
  }
}

TEST(MessageCodec, NestingLimitInsideAnUnknownKey) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The message is depth 1: 127 arrays inside reach depth 128 and are refused
  // while scanning, before the unknown key is reported.
  const std::string deep = R"({"type":"hello","x":)" + nested(127) + "}";
  EXPECT_EQ(decode_error(deep), kPrefix + "recursion limit exceeded at line 1 column 147");
  const std::string ok_depth = R"({"type":"hello","x":)" + nested(126) + "}";
  EXPECT_EQ(decode_error(ok_depth), kPrefix + "unknown field `x`, expected `protocol_version` or `role`");
  const std::string objects = R"({"type":"hello","x":)" + [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 127; ++i) s += "}";
    return s;
  }() + "}";
  EXPECT_EQ(decode_error(objects).rfind(kPrefix + "recursion limit exceeded at line 1 column ", 0), 0U);
}

TEST(MessageCodec, StringsAreStrictUtf8) {
  const std::string head = R"({"type":"sdp_offer","session_id":")" + std::string(kSid) + R"(","sdp":")";
  const std::string tail = R"(","nonce_operator":")" + std::string(kN16) + R"("})";
  auto sdp_of = [&](const std::string& raw) -> std::expected<std::string, std::string> {
    auto m = decode_message(head + raw + tail, kMax);
    if (!m) return std::unexpected(m.error().display());
    return std::get<SdpOffer>(*m).sdp.text();
  };
  EXPECT_EQ(sdp_of(R"(\ud83d\ude00)").value_or("?"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(sdp_of("\xC3\xA9").value_or("?"), "\xC3\xA9");
  EXPECT_EQ(sdp_of(R"(\u0000)").value_or("?"), std::string(1, '\0'));
  for (const std::string& bad : {std::string(R"(\ud83d)"), std::string(R"(\ud83dx)"), std::string(R"(\ude00)"),
                                std::string(R"(\ud83d\u0041)"), std::string("\xC3"), std::string("\xC0\xAF"),
                                std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("\xFF"),
                                std::string(R"(\x)"), std::string(R"(\u12G4)"), std::string("\t")}) {
    SCOPED_TRACE(bad);
    auto r = sdp_of(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(kPrefix, 0), 0U);
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST(MessageCodec, ContractTextBoundsThroughMessages) {
  const std::string sid(kSid);
  auto candidate = [&](const std::string& c, const std::string& mid) {
    return R"({"type":"ice_candidate","session_id":")" + sid + R"(","candidate":")" + c + R"(","sdp_mid":)" + mid +
           R"(,"sdp_mline_index":null})";
  };
  std::string two_byte_64;
  for (int i = 0; i < 64; ++i) two_byte_64 += "é";
  EXPECT_TRUE(decode_message(candidate(std::string(1024, 'c'), "\"" + two_byte_64 + "\""), kMax));
  EXPECT_EQ(decode_error(candidate(std::string(1025, 'c'), "null")), kPrefix + "Candidate fora do formato do contrato");
  EXPECT_EQ(decode_error(candidate("c", "\"" + two_byte_64 + "é\"")), kPrefix + "SdpMid fora do formato do contrato");
}

TEST(MessageCodec, OperatorAuthDebugFormHidesTheSecret) {
  const std::string expected = R"(OperatorAuth { token: "[REDIGIDO]", proof: "[REDIGIDO]" })";
  for (std::uint8_t fill : {0x00, 0x41, 0xFF}) {
    OperatorAuth auth{token(fill), Bytes(100, fill)};
    SCOPED_TRACE(fill);
    EXPECT_EQ(debug_string(auth), expected);
    EXPECT_EQ(debug_string(Message(auth)), expected);
    EXPECT_EQ(fmt::format("{}", auth), expected);
    EXPECT_EQ(fmt::format("{}", auth.token), "[REDIGIDO]");
  }
  // Other records show their values.
  EXPECT_EQ(debug_string(Message(Hello{2, Role::Operator})), "Hello { protocol_version: 2, role: operator }");
}

TEST(MessageCodec, SecretArrayWipesItsBytes) {
  alignas(SecretArray<32>) unsigned char storage[sizeof(SecretArray<32>)];
  auto* secret = new (storage) SecretArray<32>(token(0xAB));
  EXPECT_EQ(secret->bytes()[0], 0xAB);
  secret->~SecretArray<32>();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(MessageCodec, SecretArrayEquality) {
  EXPECT_EQ(token(1), token(1));
  EXPECT_NE(token(1), token(2));
  auto a = token(1);
  auto b = token(1);
  b.bytes()[31] ^= 1;
  EXPECT_NE(a, b);
}

TEST(MessageCodec, EnumerationsOnTheirOwn) {
  EXPECT_EQ(to_string(SessionEndReason::CapacityExhausted), "capacity_exhausted");
  EXPECT_EQ(enum_from_string<ReauthorizationReason>("reconnection").value(), ReauthorizationReason::Reconnection);
  EXPECT_EQ(enum_from_string<Scope>("Stavel").error(), "unknown variant `Stavel`, expected `stavel` or `nimbrel`");
  EXPECT_EQ(fmt::format("{}", ConsentDecision::Rejected), "rejected");
  // Every string of every enumeration reads back as its value.
  auto all = []<class E>(E) {
    for (std::size_t i = 0; i < std::size(EnumTraits<E>::kValues); ++i) {
      auto e = enum_from_string<E>(EnumTraits<E>::kValues[i]);
      ASSERT_TRUE(e);
      EXPECT_EQ(static_cast<std::size_t>(*e), i);
      EXPECT_EQ(to_string(*e), EnumTraits<E>::kValues[i]);
    }
  };
  all(Role{});
  all(Scope{});
  all(ConsentDecision{});
  all(ReauthorizationReason{});
  all(SessionEndReason{});
  EXPECT_EQ(std::size(EnumTraits<SessionEndReason>::kValues), 13U);
}

TEST(MessageCodec, DecodesFromBytes) {
  const std::string json = R"({"type":"hello","protocol_version":1,"role":"agent"})";
  std::vector<std::uint8_t> bytes(json.begin(), json.end());
  auto m = decode_message(std::span<const std::uint8_t>(bytes), kMax);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Message(Hello{1, Role::Agent}));
}

}  // namespace
}  // namespace kz::proto
