#include "kz/rtc/sdp.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kz::rtc {
namespace {

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(KZ_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& chromium_offer() {
  static const std::string text = read_fixture("chromium-156-offer.sdp");
  return text;
}

// Joins lines with CRLF.
std::string sdp_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

std::string lower_hex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::string kHead = sdp_lines({"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0"});

TEST(SdpParse, ChromiumOfferReadsAndWritesBackByteForByte) {
  ASSERT_FALSE(chromium_offer().empty());
  auto sdp = parse_sdp(chromium_offer());
  ASSERT_TRUE(sdp) << sdp.error().display();
  EXPECT_EQ(sdp->origin.session_id, "750359893672458248");
  EXPECT_EQ(sdp->attributes.first("group"), "BUNDLE 0 1");
  EXPECT_EQ(sdp->attributes.first("msid-semantic"), " WMS");
  ASSERT_EQ(sdp->media.size(), 2u);
  const auto& video = sdp->media[0];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(video.formats.size(), 34u);
  EXPECT_EQ(video.mid(), "0");
  EXPECT_TRUE(video.attributes.has("recvonly"));
  EXPECT_EQ(video.attributes.all("rtpmap").size(), 34u);
  EXPECT_EQ(sdp->media[1].formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(sdp->media[1].attributes.first("sctp-port"), "5000");
  EXPECT_EQ(write_sdp(*sdp), chromium_offer());
}

TEST(SdpParse, EveryPrefixOfARealOfferParsesOrFailsCleanly) {
  const std::string& text = chromium_offer();
  const std::size_t t_end = text.find("t=0 0\r\n") + 7;
  for (std::size_t len = 0; len <= text.size(); ++len) {
    auto r = parse_sdp(std::string_view(text).substr(0, len));
    const bool at_line_end = len >= t_end && (len == text.size() || text[len - 1] == '\n');
    if (at_line_end) {
      EXPECT_TRUE(r) << "prefix " << len << ": " << r.error().display();
    } else if (!r) {
      EXPECT_EQ(r.error().kind, RtcErrorKind::Parse) << len;
    }
  }
}

TEST(SdpParse, LenientLineEndingsAndEmptyValues) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"LF only", "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=x\n"},
      {"no final newline", kHead + "a=x"},
      {"trailing blank line", kHead + "a=x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->attributes.list, (std::vector<SdpAttribute>{{"x", std::nullopt}})) << c.name;
  }
  auto empty_value = parse_sdp(kHead + "a=foo:\r\na=bar\r\nm=video 9/2 RTP/AVP 96\r\nb=AS:100\r\n");
  ASSERT_TRUE(empty_value);
  EXPECT_EQ(empty_value->attributes.first("foo"), "");
  EXPECT_EQ(empty_value->media[0].port_count, 2u);
  EXPECT_EQ(write_sdp(*empty_value), kHead + "a=foo:\r\na=bar\r\nm=video 9/2 RTP/AVP 96\r\nb=AS:100\r\n");
}

TEST(SdpParse, RefusesMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  SdpLimits defaults;
  const Case cases[] = {
      {"empty", "", "lacks"},
      {"not v first", "o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\ns=-\r\nt=0 0\r\n", "must start with v="},
      {"v=1", "v=1\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "only v=0"},
      {"five origin fields", "v=0\r\no=- 1 2 IN IP4\r\ns=-\r\nt=0 0\r\n", "six fields"},
      {"double space in origin", "v=0\r\no=- 1  2 IN IP4 x\r\ns=-\r\nt=0 0\r\n", "six fields"},
      {"no t=", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=x\r\n", "lacks"},
      {"m before t", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=video 9 RTP/AVP 96\r\n", "before"},
      {"unknown type", kHead + "x=1\r\n", "unexpected line type 'x'"},
      {"type in media that belongs to session", kHead + "m=video 9 RTP/AVP 96\r\nt=0 0\r\n", "unexpected line type 't'"},
      {"attribute before time", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=x\r\nt=0 0\r\n", "out of order"},
      {"connection after attribute in media", kHead + "m=video 9 RTP/AVP 96\r\na=x\r\nc=IN IP4 0.0.0.0\r\n",
       "out of order"},
      {"second origin", kHead + "o=- 1 2 IN IP4 127.0.0.1\r\n", "out of order"},
      {"second session connection", kHead.substr(0, kHead.size() - 7) + "c=IN IP4 1.1.1.1\r\nc=IN IP4 1.1.1.1\r\nt=0 0\r\n",
       "second 'c='"},
      {"repeat without time", kHead + "a=x\r\nr=1 2 3\r\n", "out of order"},
      {"port too large", kHead + "m=video 65536 RTP/AVP 96\r\n", "port"},
      {"port not a number", kHead + "m=video x RTP/AVP 96\r\n", "port"},
      {"port count zero", kHead + "m=video 9/0 RTP/AVP 96\r\n", "port count"},
      {"no formats", kHead + "m=video 9 RTP/AVP\r\n", "m= needs"},
      {"trailing space in m", kHead + "m=video 9 RTP/AVP 96 \r\n", "m= needs"},
      {"NUL in a value", kHead + std::string("a=x\0y\r\n", 7), "control character"},
      {"CR inside a line", kHead + "a=x\ry\r\n", "control character"},
      {"empty line inside", kHead + "\r\na=x\r\n", "empty line"},
      {"no equals", kHead + "a:x\r\n", "not a <type>=<value>"},
      {"attribute name not a token", kHead + "a=fo o\r\n", "not a token"},
      {"attribute without name", kHead + "a=:x\r\n", "not a token"},
      {"empty session name", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=\r\nt=0 0\r\n", "empty session name"},
      {"line over the limit", kHead + "a=" + std::string(defaults.max_line, 'x') + "\r\n", "line too long"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, RtcErrorKind::Parse) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
  }
}

TEST(SdpParse, LimitsBoundTheWork) {
  SdpLimits small;
  small.max_bytes = 200;
  small.max_media = 2;
  small.max_attributes = 3;
  std::string media = kHead;
  for (int i = 0; i < 3; ++i) media += "m=video 9 RTP/AVP 96\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"bytes", kHead + "a=" + std::string(200, 'x') + "\r\n", "longer than 200 bytes"},
      {"media", media, "too many media"},
      {"attributes", kHead + "a=1\r\na=2\r\nm=video 9 RTP/AVP 96\r\na=3\r\na=4\r\n", "too many attributes"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text, small);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
  }
  EXPECT_TRUE(parse_sdp(kHead + "a=1\r\na=2\r\nm=video 9 RTP/AVP 96\r\na=3\r\n", small));
  EXPECT_FALSE(parse_sdp(chromium_offer(), SdpLimits{.max_bytes = chromium_offer().size() - 1}));
}

TEST(SdpValues, RtpmapFmtpAndFingerprint) {
  auto map = parse_rtpmap("111 opus/48000/2");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->payload_type, 111);
  EXPECT_EQ(map->encoding, "opus");
  EXPECT_EQ(map->clock_rate, 48000u);
  EXPECT_EQ(map->channels, 2u);
  for (const char* bad : {"", "96", "96 H264", "128 H264/90000", "96 /90000", "96 H264/0", "96 H264/x", "x H264/90000"}) {
    EXPECT_FALSE(parse_rtpmap(bad)) << bad;
  }
  auto fmtp = parse_fmtp("102 level-asymmetry-allowed=1;packetization-mode=1; profile-level-id=42001f");
  ASSERT_TRUE(fmtp);
  EXPECT_EQ(fmtp->payload_type, 102);
  EXPECT_EQ(fmtp->get("PROFILE-LEVEL-ID"), "42001f");
  EXPECT_EQ(fmtp->get("packetization-mode"), "1");
  EXPECT_FALSE(fmtp->get("sprop-parameter-sets"));
  EXPECT_FALSE(parse_fmtp("apt=96"));

  struct Case {
    std::string value;
    bool ok;
    RtcErrorKind kind;
  };
  const std::string hex32 =
      "97:41:19:68:C7:83:F0:46:41:5E:9E:26:32:8A:54:BF:7D:23:88:FF:44:9F:6C:52:F2:12:08:0E:72:FA:34:80";
  const Case cases[] = {
      {"sha-256 " + hex32, true, {}},
      {"SHA-256 " + lower_hex(hex32), true, {}},
      {"sha-256 " + hex32.substr(0, hex32.size() - 3), false, RtcErrorKind::Parse},
      {"sha-256 " + hex32 + ":00", false, RtcErrorKind::Parse},
      {"sha-256 " + std::string(hex32).replace(2, 1, "-"), false, RtcErrorKind::Parse},
      {"sha-256 " + std::string(hex32).replace(0, 1, "G"), false, RtcErrorKind::Parse},
      {"sha-256", false, RtcErrorKind::Parse},
      {"md5 " + hex32.substr(0, 47), false, RtcErrorKind::Unsupported},
  };
  for (const auto& c : cases) {
    auto fp = parse_sdp_fingerprint(c.value);
    ASSERT_EQ(fp.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(fp->algorithm, "sha-256");
      EXPECT_EQ(fp->hex_text(), hex32);
    } else {
      EXPECT_EQ(fp.error().kind, c.kind) << c.value;
    }
  }
}

}  // namespace
}  // namespace kz::rtc
