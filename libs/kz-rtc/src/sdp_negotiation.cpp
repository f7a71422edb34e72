// The offer/answer rules of the engine: what we accept from a browser's offer,
// what our own offer says, and how we read an answer to it.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kz/rtc/sdp.hpp"

namespace kz::rtc {

namespace {

constexpr std::string_view kRtpProtocol = "UDP/TLS/RTP/SAVPF";
constexpr std::string_view kSctpProtocol = "UDP/DTLS/SCTP";
constexpr std::string_view kSctpFormat = "webrtc-datachannel";
constexpr std::string_view kNullConnection = "IN IP4 0.0.0.0";
// RFC 8841: the size a peer takes when the attribute is absent.
constexpr std::uint32_t kDefaultRemoteMaxMessage = 65536;
constexpr std::uint8_t kOfferVideoPayloadType = 102;
constexpr std::string_view kOfferVideoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

RtcError unsupported(std::string text) { return RtcError(RtcErrorKind::Unsupported, std::move(text)); }
RtcError invalid(std::string text) { return RtcError(RtcErrorKind::Parse, std::move(text)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t sp = s.find(' ', pos);
    const std::size_t end = sp == std::string_view::npos ? s.size() : sp;
    if (end > pos) out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A media-level attribute, else the session-level one.
std::optional<std::string_view> transport_attribute(const SessionDescription& sdp, const MediaDescription& m,
                                                    std::string_view name) {
  if (auto v = m.attributes.first(name)) return v;
  return sdp.attributes.first(name);
}

std::optional<std::vector<std::string>> bundle_group(const SessionDescription& sdp) {
  for (auto g : sdp.attributes.all("group")) {
    auto w = words(g);
    if (!w.empty() && w[0] == "BUNDLE") return std::vector<std::string>(w.begin() + 1, w.end());
  }
  return std::nullopt;
}

MediaDirection direction_of(const MediaDescription& m) {
  MediaDirection d = MediaDirection::SendRecv;  // RFC 8866's default
  for (const auto& a : m.attributes.list) {
    if (a.name == "sendrecv") d = MediaDirection::SendRecv;
    else if (a.name == "sendonly") d = MediaDirection::SendOnly;
    else if (a.name == "recvonly") d = MediaDirection::RecvOnly;
    else if (a.name == "inactive") d = MediaDirection::Inactive;
  }
  return d;
}

bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

struct RemoteTransport {
  std::string ufrag, pwd;
  Fingerprint fingerprint;
  std::optional<std::string> setup;
};

// ICE credentials (RFC 8839 grammar), a fingerprint we can check (sha-256
// preferred among several) and the setup role of the section carrying the
// bundle's transport.
std::expected<RemoteTransport, RtcError> remote_transport(const SessionDescription& sdp, const MediaDescription& m) {
  RemoteTransport t;
  auto ufrag = transport_attribute(sdp, m, "ice-ufrag");
  auto pwd = transport_attribute(sdp, m, "ice-pwd");
  if (!ufrag || !pwd) return std::unexpected(invalid("SDP without ice-ufrag and ice-pwd"));
  if (ufrag->size() < 4 || ufrag->size() > 256 || !ice_chars(*ufrag)) {
    return std::unexpected(invalid("SDP ice-ufrag is not 4 to 256 ice-chars"));
  }
  if (pwd->size() < 22 || pwd->size() > 256 || !ice_chars(*pwd)) {
    return std::unexpected(invalid("SDP ice-pwd is not 22 to 256 ice-chars"));
  }
  t.ufrag = std::string(*ufrag);
  t.pwd = std::string(*pwd);
  auto fingerprints = m.attributes.all("fingerprint");
  if (fingerprints.empty()) fingerprints = sdp.attributes.all("fingerprint");
  std::optional<Fingerprint> chosen;
  std::optional<RtcError> last_error;
  for (auto f : fingerprints) {
    auto fp = parse_sdp_fingerprint(f);
    if (!fp) {
      last_error = fp.error();
      continue;
    }
    if (!chosen || (fp->algorithm == "sha-256" && chosen->algorithm != "sha-256")) chosen = std::move(*fp);
  }
  if (!chosen) {
    return std::unexpected(last_error ? *last_error : invalid("SDP without a DTLS fingerprint"));
  }
  t.fingerprint = std::move(*chosen);
  if (auto s = transport_attribute(sdp, m, "setup")) t.setup = std::string(*s);
  return t;
}

struct H264Choice {
  std::uint8_t payload_type;
  std::string fmtp;
};

// The first H.264 format with packetization mode 1 and constrained baseline
// 42e01f, else baseline 42001f, else any 42xxxx that allows level asymmetry.
std::optional<H264Choice> choose_h264(const MediaDescription& m) {
  std::optional<H264Choice> tiers[3];
  for (const auto& f : m.formats) {
    auto pt = number<unsigned>(f);
    if (!pt || *pt > 127) continue;
    bool is_h264 = false;
    for (auto v : m.attributes.all("rtpmap")) {
      auto map = parse_rtpmap(v);
      if (map && map->payload_type == *pt && lower(map->encoding) == "h264" && map->clock_rate == 90000) {
        is_h264 = true;
      }
    }
    if (!is_h264) continue;
    std::optional<Fmtp> fmtp;
    std::string fmtp_text;
    for (auto v : m.attributes.all("fmtp")) {
      auto parsed = parse_fmtp(v);
      if (parsed && parsed->payload_type == *pt) {
        fmtp = std::move(parsed);
        fmtp_text = std::string(v.substr(v.find(' ') + 1));
        break;
      }
    }
    if (!fmtp) continue;
    const auto mode = fmtp->get("packetization-mode");
    if (!mode || *mode != "1") continue;
    const std::string profile = lower(fmtp->get("profile-level-id").value_or(""));
    const bool asymmetry = fmtp->get("level-asymmetry-allowed").value_or("") == "1";
    int tier = -1;
    if (profile == "42e01f") tier = 0;
    else if (profile == "42001f") tier = 1;
    else if (profile.size() == 6 && profile.starts_with("42") && asymmetry) tier = 2;
    if (tier >= 0 && !tiers[tier]) tiers[tier] = H264Choice{static_cast<std::uint8_t>(*pt), std::move(fmtp_text)};
  }
  for (auto& t : tiers) {
    if (t) return t;
  }
  return std::nullopt;
}

// The id a section's offer gives the playout-delay extension, when it can
// travel in a one-byte element (1 to 14) towards the offerer.
std::optional<std::uint8_t> offered_playout_delay_id(const MediaDescription& m) {
  for (auto v : m.attributes.all("extmap")) {
    const auto w = words(v);
    if (w.size() < 2 || w[1] != kPlayoutDelayUri) continue;
    std::string_view id = w[0];
    if (const auto slash = id.find('/'); slash != std::string_view::npos) {
      // The direction is the offerer's: it must be one in which it receives.
      const std::string_view direction = id.substr(slash + 1);
      if (direction != "recvonly" && direction != "sendrecv") continue;
      id = id.substr(0, slash);
    }
    if (auto n = number<unsigned>(id); n && *n >= 1 && *n <= 14) return static_cast<std::uint8_t>(*n);
  }
  return std::nullopt;
}

void add_transport(MediaDescription& m, const LocalDescriptionParams& p, SdpSetup setup, std::string_view mid) {
  m.attributes.add("ice-ufrag", p.ice_ufrag);
  m.attributes.add("ice-pwd", p.ice_pwd);
  m.attributes.add("ice-options", "trickle");
  m.attributes.add("fingerprint", p.fingerprint.sdp_value());
  m.attributes.add("setup", std::string(sdp_setup_text(setup)));
  m.attributes.add("mid", std::string(mid));
}

MediaDescription video_section(const LocalDescriptionParams& p, SdpSetup setup, std::string_view mid,
                               MediaDirection direction, std::uint8_t pt, std::string_view fmtp,
                               const std::vector<std::string>& feedback, bool rsize,
                               std::optional<std::uint8_t> playout_delay_id = std::nullopt) {
  MediaDescription m;
  m.media = "video";
  m.port = 9;
  m.protocol = std::string(kRtpProtocol);
  m.formats = {std::to_string(pt)};
  m.connections = {std::string(kNullConnection)};
  m.attributes.add("rtcp", "9 IN IP4 0.0.0.0");
  add_transport(m, p, setup, mid);
  m.attributes.add(std::string(media_direction_text(direction)));
  const bool sending = direction == MediaDirection::SendOnly || direction == MediaDirection::SendRecv;
  if (sending) m.attributes.add("msid", p.msid_stream + " " + p.msid_track);
  m.attributes.add("rtcp-mux");
  if (rsize) m.attributes.add("rtcp-rsize");
  if (playout_delay_id) m.attributes.add("extmap", fmt::format("{} {}", *playout_delay_id, kPlayoutDelayUri));
  m.attributes.add("rtpmap", fmt::format("{} H264/90000", pt));
  for (const auto& fb : feedback) m.attributes.add("rtcp-fb", fmt::format("{} {}", pt, fb));
  m.attributes.add("fmtp", fmt::format("{} {}", pt, fmtp));
  if (sending) m.attributes.add("ssrc", fmt::format("{} cname:{}", p.video_ssrc, p.cname));
  return m;
}

MediaDescription data_section(const LocalDescriptionParams& p, SdpSetup setup, std::string_view mid) {
  MediaDescription m;
  m.media = "application";
  m.port = 9;
  m.protocol = std::string(kSctpProtocol);
  m.formats = {std::string(kSctpFormat)};
  m.connections = {std::string(kNullConnection)};
  add_transport(m, p, setup, mid);
  m.attributes.add("sctp-port", std::to_string(kSctpPort));
  m.attributes.add("max-message-size", std::to_string(kMaxMessageSize));
  return m;
}

MediaDescription rejected_section(const MediaDescription& offered) {
  MediaDescription m;
  m.media = offered.media;
  m.port = 0;
  m.protocol = offered.protocol;
  m.formats = offered.formats;
  m.connections = {std::string(kNullConnection)};
  if (auto mid = offered.mid()) m.attributes.add("mid", std::string(*mid));
  return m;
}

SessionDescription session_skeleton(const LocalDescriptionParams& p) {
  SessionDescription s;
  s.origin = SdpOrigin{"-", p.session_id, p.session_version, "IN", "IP4", "127.0.0.1"};
  s.session_name = "-";
  s.times = {"0 0"};
  return s;
}

void add_candidates(MediaDescription& m, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    // Accept both the attribute value and a full `a=candidate:` / `candidate:` text.
    std::string_view v = c;
    if (v.starts_with("a=")) v.remove_prefix(2);
    if (v.starts_with("candidate:")) v.remove_prefix(10);
    m.attributes.add("candidate", std::string(v));
  }
}

void collect_candidates(const MediaDescription& m, std::string_view mid, std::vector<RemoteCandidate>& out) {
  for (auto c : m.attributes.all("candidate")) {
    out.push_back(RemoteCandidate{std::string(mid), "candidate:" + std::string(c)});
  }
}

std::uint32_t remote_max_message(const MediaDescription& m) {
  if (auto v = m.attributes.first("max-message-size")) {
    if (auto n = number<std::uint32_t>(*v)) return *n;
  }
  return kDefaultRemoteMaxMessage;
}

std::uint16_t remote_sctp_port(const MediaDescription& m) {
  if (auto v = m.attributes.first("sctp-port")) {
    if (auto n = number<std::uint16_t>(*v)) return *n;
  }
  return kSctpPort;
}

}  // namespace

std::expected<Answer, RtcError> build_answer(const SessionDescription& offer, const AnswerParams& params) {
  Answer answer;
  answer.sdp = session_skeleton(params);
  Negotiated& n = answer.negotiated;
  n.remote_ice_lite = offer.attributes.has("ice-lite");
  const auto group = bundle_group(offer);

  std::optional<RemoteTransport> transport;
  std::optional<SdpSetup> local_setup;
  for (const MediaDescription& m : offer.media) {
    const auto mid = m.mid();
    bool accept = m.port != 0 && mid && !mid->empty();
    if (accept && group) accept = std::find(group->begin(), group->end(), *mid) != group->end();
    // Without a BUNDLE group there is one transport per section: take one.
    if (accept && !group) accept = n.bundle.empty();

    std::optional<H264Choice> h264;
    bool is_data = false;
    if (accept) {
      if (m.media == "video" && !n.video && m.protocol == kRtpProtocol && m.attributes.has("rtcp-mux")) {
        h264 = choose_h264(m);
        accept = h264.has_value();
      } else if (m.media == "application" && !n.data && m.protocol == kSctpProtocol &&
                 m.formats == std::vector<std::string>{std::string(kSctpFormat)}) {
        is_data = true;
      } else {
        accept = false;
      }
    }
    if (!accept) {
      answer.sdp.media.push_back(rejected_section(m));
      continue;
    }

    if (!transport) {
      auto t = remote_transport(offer, m);
      if (!t) return std::unexpected(t.error());
      const std::string setup = t->setup.value_or("actpass");
      if (setup == "actpass" && params.setup == SdpSetup::Passive) {
        local_setup = SdpSetup::Passive;
        n.dtls_role = DtlsRole::Server;
      } else if (setup == "actpass" || setup == "passive") {
        local_setup = SdpSetup::Active;
        n.dtls_role = DtlsRole::Client;
      } else if (setup == "active") {
        local_setup = SdpSetup::Passive;
        n.dtls_role = DtlsRole::Server;
      } else {
        return std::unexpected(unsupported(fmt::format("SDP setup {} is not supported", setup)));
      }
      n.remote_ice_ufrag = t->ufrag;
      n.remote_ice_pwd = t->pwd;
      n.remote_fingerprint = t->fingerprint;
      transport = std::move(*t);
    }
    collect_candidates(m, *mid, n.remote_candidates);

    MediaDescription section;
    if (is_data) {
      section = data_section(params, *local_setup, *mid);
      n.data = NegotiatedData{std::string(*mid), remote_sctp_port(m), remote_max_message(m)};
    } else {
      const MediaDirection offered = direction_of(m);
      const bool peer_receives = offered == MediaDirection::RecvOnly || offered == MediaDirection::SendRecv;
      const bool peer_sends = offered == MediaDirection::SendOnly || offered == MediaDirection::SendRecv;
      const bool we_send = peer_receives && params.send_video;
      const bool we_receive = peer_sends && params.receive_video;
      const MediaDirection ours = we_send && we_receive ? MediaDirection::SendRecv
                                  : we_send             ? MediaDirection::SendOnly
                                  : we_receive          ? MediaDirection::RecvOnly
                                                        : MediaDirection::Inactive;
      std::vector<std::string> feedback;
      for (std::string_view fb : {"nack", "nack pli", "ccm fir"}) {
        const std::string wanted = fmt::format("{} {}", h264->payload_type, fb);
        for (auto v : m.attributes.all("rtcp-fb")) {
          if (v == wanted) {
            feedback.emplace_back(fb);
            break;
          }
        }
      }
      const bool rsize = m.attributes.has("rtcp-rsize");
      // Only a stream we send can carry it.
      const auto playout_delay = we_send ? offered_playout_delay_id(m) : std::nullopt;
      section = video_section(params, *local_setup, *mid, ours, h264->payload_type, h264->fmtp, feedback, rsize,
                              playout_delay);
      n.video = NegotiatedVideo{std::string(*mid), h264->payload_type, h264->fmtp, ours, rsize, playout_delay};
    }
    if (n.bundle.empty()) add_candidates(section, params.candidates);
    n.bundle.emplace_back(*mid);
    answer.sdp.media.push_back(std::move(section));
  }
  if (n.bundle.empty()) return std::unexpected(unsupported("SDP offer has no section this engine accepts"));

  // The answer's group lists accepted mids in the offer's group order.
  if (group) {
    std::vector<std::string> ordered;
    for (const auto& mid : *group) {
      if (std::find(n.bundle.begin(), n.bundle.end(), mid) != n.bundle.end()) ordered.push_back(mid);
    }
    n.bundle = std::move(ordered);
  }
  std::string bundle = "BUNDLE";
  for (const auto& mid : n.bundle) bundle += " " + mid;
  answer.sdp.attributes.add("group", std::move(bundle));
  answer.sdp.attributes.add("msid-semantic", " WMS " + params.msid_stream);
  return answer;
}

SessionDescription build_offer(const OfferParams& params) {
  SessionDescription s = session_skeleton(params);
  std::vector<std::string> mids;
  if (params.video) {
    const std::string mid = std::to_string(mids.size());
    s.media.push_back(video_section(params, SdpSetup::ActPass, mid, *params.video, kOfferVideoPayloadType,
                                    kOfferVideoFmtp, {"nack", "nack pli", "ccm fir"}, true));
    mids.push_back(mid);
  }
  if (params.data) {
    const std::string mid = std::to_string(mids.size());
    s.media.push_back(data_section(params, SdpSetup::ActPass, mid));
    mids.push_back(mid);
  }
  if (!s.media.empty()) add_candidates(s.media.front(), params.candidates);
  std::string bundle = "BUNDLE";
  for (const auto& mid : mids) bundle += " " + mid;
  s.attributes.add("group", std::move(bundle));
  s.attributes.add("msid-semantic", " WMS " + params.msid_stream);
  return s;
}

std::expected<Negotiated, RtcError> accept_answer(const SessionDescription& offer, const SessionDescription& answer) {
  if (answer.media.size() != offer.media.size()) {
    return std::unexpected(invalid("SDP answer does not have one section per offered section"));
  }
  Negotiated n;
  n.remote_ice_lite = answer.attributes.has("ice-lite");
  bool have_transport = false;
  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    const MediaDescription& o = offer.media[i];
    const MediaDescription& a = answer.media[i];
    if (a.media != o.media) return std::unexpected(invalid(fmt::format("SDP answer section {} changes the media", i)));
    if (a.port == 0 || o.port == 0) continue;
    const auto mid = a.mid();
    if (!mid || mid != o.mid()) return std::unexpected(invalid(fmt::format("SDP answer section {} changes the mid", i)));
    if (a.protocol != o.protocol) {
      return std::unexpected(invalid(fmt::format("SDP answer section {} changes the protocol", i)));
    }
    if (!have_transport) {
      auto t = remote_transport(answer, a);
      if (!t) return std::unexpected(t.error());
      if (t->setup == "active") {
        n.dtls_role = DtlsRole::Server;
      } else if (t->setup == "passive") {
        n.dtls_role = DtlsRole::Client;
      } else {
        return std::unexpected(invalid("SDP answer must choose setup active or passive"));
      }
      n.remote_ice_ufrag = t->ufrag;
      n.remote_ice_pwd = t->pwd;
      n.remote_fingerprint = t->fingerprint;
      have_transport = true;
    }
    collect_candidates(a, *mid, n.remote_candidates);
    n.bundle.emplace_back(*mid);
    if (a.media == "video") {
      if (a.formats.empty() || std::find(o.formats.begin(), o.formats.end(), a.formats.front()) == o.formats.end()) {
        return std::unexpected(invalid("SDP answer chose a video format that was not offered"));
      }
      auto pt = number<unsigned>(a.formats.front());
      if (!pt || *pt > 127) return std::unexpected(invalid("SDP answer video format is not a payload type"));
      std::string fmtp;
      for (auto v : o.attributes.all("fmtp")) {
        auto f = parse_fmtp(v);
        if (f && f->payload_type == *pt) fmtp = std::string(v.substr(v.find(' ') + 1));
      }
      // What the peer says it does, seen from our side, within what we offered.
      const MediaDirection theirs = direction_of(a);
      const MediaDirection offered = direction_of(o);
      const bool we_send = (theirs == MediaDirection::RecvOnly || theirs == MediaDirection::SendRecv) &&
                           (offered == MediaDirection::SendOnly || offered == MediaDirection::SendRecv);
      const bool we_receive = (theirs == MediaDirection::SendOnly || theirs == MediaDirection::SendRecv) &&
                              (offered == MediaDirection::RecvOnly || offered == MediaDirection::SendRecv);
      const MediaDirection local = we_send && we_receive ? MediaDirection::SendRecv
                                   : we_send             ? MediaDirection::SendOnly
                                   : we_receive          ? MediaDirection::RecvOnly
                                                         : MediaDirection::Inactive;
      n.video = NegotiatedVideo{std::string(*mid), static_cast<std::uint8_t>(*pt), fmtp, local,
                                a.attributes.has("rtcp-rsize")};
    } else if (a.media == "application") {
      n.data = NegotiatedData{std::string(*mid), remote_sctp_port(a), remote_max_message(a)};
    }
  }
  if (!have_transport) return std::unexpected(unsupported("SDP answer accepted no section"));
  if (auto group = bundle_group(answer)) n.bundle = *group;
  return n;
}

}  // namespace kz::rtc
