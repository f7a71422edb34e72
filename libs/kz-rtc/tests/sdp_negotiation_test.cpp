#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kz/rtc/sdp.hpp"

namespace kz::rtc {
namespace {

std::string chromium_offer() {
  std::ifstream in(std::string(KZ_FIXTURES) + "/chromium-156-offer.sdp", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kFingerprint =
    "sha-256 97:41:19:68:C7:83:F0:46:41:5E:9E:26:32:8A:54:BF:7D:23:88:FF:44:9F:6C:52:F2:12:08:0E:72:FA:34:80";

AnswerParams answer_params() {
  AnswerParams p;
  p.ice_ufrag = "kzUf";
  p.ice_pwd = "kzpasswordkzpassword12";
  p.fingerprint = Fingerprint{"sha-256", std::vector<std::uint8_t>(32, 0xAB)};
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  p.video_ssrc = 0x1234;
  p.cname = "kzcname";
  return p;
}

// A browser-like offer: session head, a transport block per section.
struct OfferText {
  std::string session_extra = "a=group:BUNDLE 0 1\r\n";
  std::vector<std::string> sections;

  std::string text() const {
    std::string s = "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_extra;
    for (const auto& m : sections) s += m;
    return s;
  }
};

std::string transport(std::string_view mid, std::string_view setup = "actpass") {
  return "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Ched\r\na=ice-pwd:qPPteNTT8BVq8L/uVi9kHTPC\r\na=ice-options:trickle\r\n"
         "a=fingerprint:" + kFingerprint + "\r\na=setup:" + std::string(setup) + "\r\na=mid:" + std::string(mid) + "\r\n";
}

// A video section with the given H.264 formats: {pt, fmtp} (empty fmtp: none).
std::string video(std::string_view mid, std::vector<std::pair<int, std::string>> formats,
                  std::string_view direction = "recvonly", bool rtcp_mux = true, std::string_view encoding = "H264/90000") {
  std::string m = "m=video 9 UDP/TLS/RTP/SAVPF";
  for (const auto& f : formats) m += " " + std::to_string(f.first);
  m += "\r\n" + transport(mid) + "a=" + std::string(direction) + "\r\n";
  if (rtcp_mux) m += "a=rtcp-mux\r\n";
  for (const auto& [pt, fmtp] : formats) {
    m += "a=rtpmap:" + std::to_string(pt) + " " + std::string(encoding) + "\r\n";
    m += "a=rtcp-fb:" + std::to_string(pt) + " nack\r\n";
    if (!fmtp.empty()) m += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  }
  return m;
}

std::string data(std::string_view mid, std::string_view extra = "a=sctp-port:5000\r\na=max-message-size:262144\r\n") {
  return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + transport(mid) + std::string(extra);
}

std::expected<Answer, RtcError> answer_text(const std::string& offer, const AnswerParams& p = answer_params()) {
  auto parsed = parse_sdp(offer);
  if (!parsed) return std::unexpected(parsed.error());
  return build_answer(*parsed, p);
}

TEST(SdpAnswer, AnswersTheChromiumOffer) {
  auto a = answer_text(chromium_offer());
  ASSERT_TRUE(a) << a.error().display();
  const std::string text = write_sdp(a->sdp);
  auto reparsed = parse_sdp(text);
  ASSERT_TRUE(reparsed) << reparsed.error().display();
  EXPECT_EQ(*reparsed, a->sdp);

  EXPECT_EQ(a->sdp.attributes.first("group"), "BUNDLE 0 1");
  EXPECT_NE(text.find("\r\na=msid-semantic: WMS kz\r\n"), std::string::npos);
  ASSERT_EQ(a->sdp.media.size(), 2u);
  const auto& v = a->sdp.media[0];
  EXPECT_EQ(v.port, 9);
  EXPECT_EQ(v.formats, std::vector<std::string>{"108"}) << "42e01f with packetization-mode 1";
  EXPECT_TRUE(v.attributes.has("sendonly"));
  EXPECT_TRUE(v.attributes.has("rtcp-mux"));
  EXPECT_TRUE(v.attributes.has("rtcp-rsize"));
  EXPECT_EQ(v.attributes.all("rtcp-fb"), (std::vector<std::string_view>{"108 nack", "108 nack pli", "108 ccm fir"}));
  EXPECT_EQ(v.attributes.first("rtpmap"), "108 H264/90000");
  EXPECT_EQ(v.attributes.first("fmtp"), "108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(v.attributes.first("msid"), "kz kz-video");
  EXPECT_EQ(v.attributes.first("ssrc"), "4660 cname:kzcname");
  EXPECT_EQ(v.attributes.all("candidate"),
            std::vector<std::string_view>{"1 1 udp 2130706431 127.0.0.1 40000 typ host"});
  EXPECT_EQ(v.attributes.all("extmap"),
            std::vector<std::string_view>{"5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"})
      << "the one header extension we send, under the offer's id";

  const auto& d = a->sdp.media[1];
  EXPECT_EQ(d.media, "application");
  EXPECT_EQ(d.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(d.formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(d.attributes.first("sctp-port"), "5000");
  EXPECT_EQ(d.attributes.first("max-message-size"), "262144");
  EXPECT_FALSE(d.attributes.has("candidate")) << "candidates go in the bundle's first section";

  for (const auto& m : a->sdp.media) {
    EXPECT_EQ(m.attributes.first("ice-ufrag"), "kzUf");
    EXPECT_EQ(m.attributes.first("ice-pwd"), "kzpasswordkzpassword12");
    EXPECT_EQ(m.attributes.first("ice-options"), "trickle");
    EXPECT_EQ(m.attributes.first("fingerprint"), answer_params().fingerprint.sdp_value());
    EXPECT_EQ(m.attributes.first("setup"), "active");
  }

  const Negotiated& n = a->negotiated;
  EXPECT_EQ(n.dtls_role, DtlsRole::Client);
  EXPECT_EQ(n.remote_ice_ufrag, "Ched");
  EXPECT_EQ(n.remote_ice_pwd, "qPPteNTT8BVq8L/uVi9kHTPC");
  EXPECT_EQ(n.remote_fingerprint.sdp_value(), kFingerprint);
  EXPECT_EQ(n.bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_TRUE(n.video && n.data);
  EXPECT_EQ(n.video->payload_type, 108);
  EXPECT_EQ(n.video->local_direction, MediaDirection::SendOnly);
  EXPECT_EQ(n.video->playout_delay_id, 5);
  EXPECT_EQ(n.data->remote_sctp_port, 5000);
  EXPECT_EQ(n.data->remote_max_message_size, 262144u);
}

TEST(SdpAnswer, H264ChoiceRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> formats;
    std::optional<int> chosen;  // absent: video refused
    std::string_view encoding = "H264/90000";
  };
  const std::string laa = "level-asymmetry-allowed=1;";
  const Case cases[] = {
      {"constrained baseline over baseline, whatever the order",
       {{100, "packetization-mode=1;profile-level-id=42001f"}, {101, "packetization-mode=1;profile-level-id=42e01f"}},
       101},
      {"first of two equal ones",
       {{110, "packetization-mode=1;profile-level-id=42e01f"}, {111, "packetization-mode=1;profile-level-id=42e01f"}},
       110},
      {"mode 0 never",
       {{100, "packetization-mode=0;profile-level-id=42e01f"}, {101, "packetization-mode=1;profile-level-id=42001f"}},
       101},
      {"missing mode is mode 0", {{100, "profile-level-id=42e01f"}}, std::nullopt},
      {"baseline family needs level asymmetry",
       {{100, laa + "packetization-mode=1;profile-level-id=4d001f"}, {101, laa + "packetization-mode=1;profile-level-id=42c01f"}},
       101},
      {"other baseline level without asymmetry", {{100, "packetization-mode=1;profile-level-id=42c01f"}}, std::nullopt},
      {"main and high only", {{100, laa + "packetization-mode=1;profile-level-id=4d001f"}, {101, laa + "packetization-mode=1;profile-level-id=640c1f"}}, std::nullopt},
      {"upper-case profile", {{120, "packetization-mode=1;profile-level-id=42E01F"}}, 120},
      {"no fmtp", {{100, ""}}, std::nullopt},
      {"wrong clock", {{100, "packetization-mode=1;profile-level-id=42e01f"}}, std::nullopt, "H264/8000"},
      {"not H.264", {{96, ""}}, std::nullopt, "VP8/90000"},
  };
  for (const auto& c : cases) {
    OfferText o;
    o.sections = {video("0", c.formats, "recvonly", true, c.encoding), data("1")};
    auto a = answer_text(o.text());
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    const auto& v = a->sdp.media[0];
    if (c.chosen) {
      EXPECT_EQ(v.port, 9) << c.name;
      EXPECT_EQ(v.formats, std::vector<std::string>{std::to_string(*c.chosen)}) << c.name;
      ASSERT_TRUE(a->negotiated.video) << c.name;
      EXPECT_EQ(a->negotiated.video->payload_type, *c.chosen) << c.name;
      EXPECT_EQ(a->sdp.attributes.first("group"), "BUNDLE 0 1") << c.name;
    } else {
      EXPECT_EQ(v.port, 0) << c.name;
      EXPECT_EQ(v.mid(), "0") << c.name;
      EXPECT_FALSE(a->negotiated.video) << c.name;
      EXPECT_EQ(a->sdp.attributes.first("group"), "BUNDLE 1") << c.name << ": refused section leaves the bundle";
    }
  }
}

TEST(SdpAnswer, DirectionIsReversedAndLimitedToSending) {
  struct Case {
    std::string_view offered;
    bool send_video;
    MediaDirection answered;
  };
  const Case cases[] = {
      {"recvonly", true, MediaDirection::SendOnly},   {"sendrecv", true, MediaDirection::SendOnly},
      {"sendonly", true, MediaDirection::Inactive},   {"inactive", true, MediaDirection::Inactive},
      {"recvonly", false, MediaDirection::Inactive},
  };
  const std::string h264 = "packetization-mode=1;profile-level-id=42e01f";
  for (const auto& c : cases) {
    OfferText o;
    o.sections = {video("0", {{102, h264}}, c.offered), data("1")};
    AnswerParams p = answer_params();
    p.send_video = c.send_video;
    auto a = answer_text(o.text(), p);
    ASSERT_TRUE(a) << c.offered;
    const auto& v = a->sdp.media[0];
    const std::string_view text = media_direction_text(c.answered);
    EXPECT_TRUE(v.attributes.has(text)) << c.offered << " -> " << text;
    for (std::string_view other : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
      if (other != text) {
        EXPECT_FALSE(v.attributes.has(other)) << c.offered;
      }
    }
    const bool sending = c.answered == MediaDirection::SendOnly;
    EXPECT_EQ(v.attributes.has("msid"), sending) << c.offered;
    EXPECT_EQ(v.attributes.has("ssrc"), sending) << c.offered;
    EXPECT_EQ(a->negotiated.video->local_direction, c.answered) << c.offered;
  }
}

TEST(SdpAnswer, PlayoutDelayExtensionOnlyOnAStreamWeSendInAOneByteId) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    const char* name;
    std::vector<std::string> extmaps;  // values of the offer's a=extmap lines
    std::string_view offered = "recvonly";
    bool send_video = true;
    std::optional<int> id;
  };
  const Case cases[] = {
      {"offered", {"4 " + uri}, "recvonly", true, 4},
      {"among others", {"3 urn:ietf:params:rtp-hdrext:toffset", "7 " + uri + " x"}, "recvonly", true, 7},
      {"offerer receives it", {"4/recvonly " + uri}, "sendrecv", true, 4},
      {"offerer only sends it", {"4/sendonly " + uri}, "sendrecv", true, std::nullopt},
      {"two-byte id", {"15 " + uri}, "recvonly", true, std::nullopt},
      {"id 0", {"0 " + uri}, "recvonly", true, std::nullopt},
      {"not a number", {"x " + uri}, "recvonly", true, std::nullopt},
      {"not offered", {"3 urn:ietf:params:rtp-hdrext:toffset"}, "recvonly", true, std::nullopt},
      {"we do not send: peer sends only", {"4 " + uri}, "sendonly", true, std::nullopt},
      {"we do not send: no video to give", {"4 " + uri}, "recvonly", false, std::nullopt},
  };
  const std::string h264 = "packetization-mode=1;profile-level-id=42e01f";
  for (const auto& c : cases) {
    std::string section = video("0", {{102, h264}}, c.offered);
    for (const auto& e : c.extmaps) section += "a=extmap:" + e + "\r\n";
    OfferText o;
    o.sections = {section, data("1")};
    AnswerParams p = answer_params();
    p.send_video = c.send_video;
    auto a = answer_text(o.text(), p);
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    ASSERT_TRUE(a->negotiated.video) << c.name;
    const auto extmaps = a->sdp.media[0].attributes.all("extmap");
    if (c.id) {
      EXPECT_EQ(a->negotiated.video->playout_delay_id, *c.id) << c.name;
      EXPECT_EQ(extmaps, std::vector<std::string_view>{std::to_string(*c.id) + " " + uri}) << c.name;
    } else {
      EXPECT_FALSE(a->negotiated.video->playout_delay_id) << c.name;
      EXPECT_TRUE(extmaps.empty()) << c.name;
    }
  }
}

TEST(SdpAnswer, UnsupportedSectionsGetPortZeroAndLeaveTheBundle) {
  const std::string h264 = "packetization-mode=1;profile-level-id=42e01f";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + transport("a") + "a=rtpmap:111 opus/48000/2\r\n";
  const std::string old_sctp = "m=application 9 DTLS/SCTP 5000\r\n" + transport("d");
  const std::string stopped = "m=video 0 UDP/TLS/RTP/SAVPF 102\r\n" + transport("s") +
                              "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + h264 + "\r\n";
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::string> sections;
    std::vector<std::uint16_t> ports;
    std::string bundle;
  };
  const Case cases[] = {
      {"audio", "a=group:BUNDLE a 0 1\r\n", {audio, video("0", {{102, h264}}), data("1")}, {0, 9, 9}, "BUNDLE 0 1"},
      {"second video", "a=group:BUNDLE 0 v 1\r\n", {video("0", {{102, h264}}), video("v", {{102, h264}}), data("1")},
       {9, 0, 9}, "BUNDLE 0 1"},
      {"second data section", "a=group:BUNDLE 0 1 x\r\n", {video("0", {{102, h264}}), data("1"), data("x")}, {9, 9, 0},
       "BUNDLE 0 1"},
      {"old SCTP form", "a=group:BUNDLE 0 d\r\n", {video("0", {{102, h264}}), old_sctp}, {9, 0}, "BUNDLE 0"},
      {"outside the BUNDLE group", "a=group:BUNDLE 0\r\n", {video("0", {{102, h264}}), data("1")}, {9, 0}, "BUNDLE 0"},
      {"offered with port 0", "a=group:BUNDLE 1\r\n", {stopped, data("1")}, {0, 9}, "BUNDLE 1"},
      {"video without rtcp-mux", "a=group:BUNDLE 0 1\r\n", {video("0", {{102, h264}}, "recvonly", false), data("1")},
       {0, 9}, "BUNDLE 1"},
      {"no BUNDLE: only the first section", "", {video("0", {{102, h264}}), data("1")}, {9, 0}, "BUNDLE 0"},
      {"bundle order is the offer's", "a=group:BUNDLE 1 0\r\n", {video("0", {{102, h264}}), data("1")}, {9, 9},
       "BUNDLE 1 0"},
  };
  for (const auto& c : cases) {
    OfferText o;
    o.session_extra = c.group;
    o.sections = c.sections;
    auto a = answer_text(o.text());
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    ASSERT_EQ(a->sdp.media.size(), c.ports.size()) << c.name;
    auto offer = parse_sdp(o.text()).value();
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      const auto& m = a->sdp.media[i];
      EXPECT_EQ(m.port, c.ports[i]) << c.name << " section " << i;
      EXPECT_EQ(m.media, offer.media[i].media) << c.name;
      EXPECT_EQ(m.mid(), offer.media[i].mid()) << c.name;
      if (m.port == 0) {
        EXPECT_FALSE(m.attributes.has("ice-ufrag")) << c.name;
        EXPECT_FALSE(m.formats.empty()) << c.name;
      }
    }
    EXPECT_EQ(a->sdp.attributes.first("group"), c.bundle) << c.name;
    EXPECT_TRUE(parse_sdp(write_sdp(a->sdp))) << c.name;
  }
}

TEST(SdpAnswer, SetupDecidesTheDtlsRole) {
  struct Case {
    std::string setup;  // empty: attribute absent
    std::optional<std::pair<std::string_view, DtlsRole>> result;
    std::optional<SdpSetup> ours = std::nullopt;
  };
  const Case cases[] = {
      {"actpass", {{"active", DtlsRole::Client}}},
      {"actpass", {{"passive", DtlsRole::Server}}, SdpSetup::Passive},
      {"actpass", {{"active", DtlsRole::Client}}, SdpSetup::Active},
      {"active", {{"passive", DtlsRole::Server}}},
      {"active", {{"passive", DtlsRole::Server}}, SdpSetup::Active},
      {"passive", {{"active", DtlsRole::Client}}},
      {"passive", {{"active", DtlsRole::Client}}, SdpSetup::Passive},
      {"", {{"active", DtlsRole::Client}}},
      {"holdconn", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string offer = "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 1\r\n" + data("1");
    const std::string line = "a=setup:actpass\r\n";
    offer.replace(offer.find(line), line.size(), c.setup.empty() ? "" : "a=setup:" + c.setup + "\r\n");
    AnswerParams p = answer_params();
    p.setup = c.ours;
    auto a = answer_text(offer, p);
    if (!c.result) {
      ASSERT_FALSE(a) << c.setup;
      EXPECT_EQ(a.error().kind, RtcErrorKind::Unsupported);
      continue;
    }
    ASSERT_TRUE(a) << c.setup << ": " << a.error().display();
    EXPECT_EQ(a->sdp.media[0].attributes.first("setup"), c.result->first) << c.setup;
    EXPECT_EQ(a->negotiated.dtls_role, c.result->second) << c.setup;
  }
}

TEST(SdpAnswer, RefusesOffersWithoutAUsableTransport) {
  struct Case {
    const char* name;
    std::string from, to;
    RtcErrorKind kind;
    const char* error;
  };
  const Case cases[] = {
      {"no ice-pwd", "a=ice-pwd:qPPteNTT8BVq8L/uVi9kHTPC\r\n", "", RtcErrorKind::Parse, "ice-pwd"},
      {"short ufrag", "a=ice-ufrag:Ched", "a=ice-ufrag:Che", RtcErrorKind::Parse, "ice-ufrag"},
      {"ufrag with a space", "a=ice-ufrag:Ched", "a=ice-ufrag:Ch d", RtcErrorKind::Parse, "ice-ufrag"},
      {"short pwd", "a=ice-pwd:qPPteNTT8BVq8L/uVi9kHTPC", "a=ice-pwd:qPPteNTT8BVq8L/uVi9kH", RtcErrorKind::Parse, "ice-pwd"},
      {"no fingerprint", "a=fingerprint:" + kFingerprint + "\r\n", "", RtcErrorKind::Parse, "fingerprint"},
      {"only an unknown hash", "a=fingerprint:sha-256", "a=fingerprint:md5", RtcErrorKind::Unsupported, "md5"},
      {"cut digest", kFingerprint, kFingerprint.substr(0, kFingerprint.size() - 3), RtcErrorKind::Parse, "length"},
      {"nothing acceptable", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
       "m=application 9 TCP/DTLS/SCTP webrtc-datachannel", RtcErrorKind::Unsupported, "no section"},
  };
  for (const auto& c : cases) {
    std::string offer = "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 1\r\n" + data("1");
    const auto at = offer.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    offer.replace(at, c.from.size(), c.to);
    auto a = answer_text(offer);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().kind, c.kind) << c.name;
    EXPECT_NE(a.error().display().find(c.error), std::string::npos) << c.name << ": " << a.error().display();
  }
}

TEST(SdpAnswer, SessionLevelTransportAndPreferredFingerprintAndCandidates) {
  // Transport attributes at session level, two fingerprints (sha-256 wins),
  // candidates in the offer and a default max-message-size.
  const std::string sha1 = "sha-1 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
  std::string offer =
      "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE d\r\na=ice-lite\r\n"
      "a=ice-ufrag:Sess\r\na=ice-pwd:sessionpasswordsession\r\na=fingerprint:" + sha1 +
      "\r\na=fingerprint:" + kFingerprint + "\r\na=setup:active\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\na=sctp-port:5001\r\n"
      "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n";
  auto a = answer_text(offer);
  ASSERT_TRUE(a) << a.error().display();
  const Negotiated& n = a->negotiated;
  EXPECT_TRUE(n.remote_ice_lite);
  EXPECT_EQ(n.remote_ice_ufrag, "Sess");
  EXPECT_EQ(n.remote_fingerprint.sdp_value(), kFingerprint);
  EXPECT_EQ(n.dtls_role, DtlsRole::Server);
  ASSERT_TRUE(n.data);
  EXPECT_EQ(n.data->remote_sctp_port, 5001);
  EXPECT_EQ(n.data->remote_max_message_size, 65536u);
  ASSERT_EQ(n.remote_candidates.size(), 1u);
  EXPECT_EQ(n.remote_candidates[0].mid, "d");
  EXPECT_EQ(n.remote_candidates[0].candidate, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
}

TEST(SdpOffer, OurOfferAnsweredByOurAnswerer) {
  struct Case {
    std::optional<MediaDirection> video;
    bool data;
    std::size_t sections;
    std::optional<MediaDirection> local_after;  // our direction once answered
  };
  const Case cases[] = {
      {MediaDirection::RecvOnly, true, 2, MediaDirection::RecvOnly},
      {MediaDirection::SendRecv, true, 2, MediaDirection::RecvOnly},
      {MediaDirection::SendOnly, true, 2, MediaDirection::Inactive},
      {std::nullopt, true, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    OfferParams op;
    static_cast<LocalDescriptionParams&>(op) = answer_params();
    op.ice_ufrag = "offr";
    op.video = c.video;
    op.data = c.data;
    const SessionDescription offer = build_offer(op);
    ASSERT_EQ(offer.media.size(), c.sections);
    for (const auto& m : offer.media) EXPECT_EQ(m.attributes.first("setup"), "actpass");
    auto parsed = parse_sdp(write_sdp(offer));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, offer);

    auto a = build_answer(*parsed, answer_params());
    ASSERT_TRUE(a) << a.error().display();
    auto n = accept_answer(offer, *parse_sdp(write_sdp(a->sdp)));
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(n->dtls_role, DtlsRole::Server) << "the answerer took active";
    EXPECT_EQ(n->remote_ice_ufrag, "kzUf");
    EXPECT_EQ(n->remote_fingerprint, answer_params().fingerprint);
    ASSERT_TRUE(n->data);
    EXPECT_EQ(n->data->remote_max_message_size, kMaxMessageSize);
    EXPECT_EQ(n->video.has_value(), c.local_after.has_value());
    if (c.local_after) {
      EXPECT_EQ(n->video->local_direction, *c.local_after);
      EXPECT_EQ(n->video->payload_type, 102);
      EXPECT_EQ(n->bundle, (std::vector<std::string>{"0", "1"}));
    }
  }
}

TEST(SdpOffer, AcceptAnswerRefusesAnswersThatDoNotFit) {
  OfferParams op;
  static_cast<LocalDescriptionParams&>(op) = answer_params();
  op.video = MediaDirection::RecvOnly;
  const SessionDescription offer = build_offer(op);
  const SessionDescription good = build_answer(offer, answer_params()).value().sdp;
  ASSERT_TRUE(accept_answer(offer, good));
  struct Case {
    const char* name;
    void (*edit)(SessionDescription&);
  };
  const Case cases[] = {
      {"actpass in an answer",
       [](SessionDescription& s) {
         for (auto& m : s.media) {
           for (auto& a : m.attributes.list) {
             if (a.name == "setup") a.value = "actpass";
           }
         }
       }},
      {"section missing", [](SessionDescription& s) { s.media.pop_back(); }},
      {"media changed", [](SessionDescription& s) { s.media[0].media = "audio"; }},
      {"payload type not offered", [](SessionDescription& s) { s.media[0].formats = {"99"}; }},
      {"mid changed",
       [](SessionDescription& s) {
         for (auto& a : s.media[1].attributes.list) {
           if (a.name == "mid") a.value = "9";
         }
       }},
      {"everything refused",
       [](SessionDescription& s) {
         for (auto& m : s.media) m.port = 0;
       }},
  };
  for (const auto& c : cases) {
    SessionDescription bad = good;
    c.edit(bad);
    EXPECT_FALSE(accept_answer(offer, bad)) << c.name;
  }
}

}  // namespace
}  // namespace kz::rtc
