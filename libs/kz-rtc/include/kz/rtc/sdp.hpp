// SDP (RFC 8866) as WebRTC uses it: a bounded parser and a writer, and the
// offer/answer rules of this engine (RFC 8829 as browsers apply them).
//
//   auto offer = parse_sdp(text);                         // SessionDescription
//   auto a = build_answer(*offer, AnswerParams{...});     // {sdp, negotiated}
//   std::string answer_text = write_sdp(a->sdp);
//
// The parser keeps every line it understands in order (attributes by name and
// raw value), refuses type letters it does not know, lines out of the order
// RFC 8866 fixes, control characters, and anything beyond its limits. It never
// reads outside the text it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kz/rtc/certificate.hpp"
#include "kz/rtc/dtls.hpp"
#include "kz/rtc/error.hpp"

namespace kz::rtc {

struct SdpLimits {
  std::size_t max_bytes = 65536;
  std::size_t max_line = 4096;
  std::size_t max_media = 32;
  std::size_t max_attributes = 4096;  // over the whole description
};

// `a=name` or `a=name:value`.
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// Attributes of one level, with look-ups by name.
struct SdpAttributes {
  std::vector<SdpAttribute> list;

  bool has(std::string_view name) const;
  // Value of the first attribute of that name ("" for a flag).
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name) { list.push_back({std::move(name), std::nullopt}); }
  void add(std::string name, std::string value) { list.push_back({std::move(name), std::move(value)}); }

  friend bool operator==(const SdpAttributes&, const SdpAttributes&) = default;
};

struct SdpOrigin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";

  friend bool operator==(const SdpOrigin&, const SdpOrigin&) = default;
};

struct MediaDescription {
  std::string media;     // video, audio, application, ...
  std::uint16_t port = 9;
  std::optional<std::uint32_t> port_count;
  std::string protocol;  // UDP/TLS/RTP/SAVPF, UDP/DTLS/SCTP, ...
  std::vector<std::string> formats;
  std::optional<std::string> title;  // i=
  std::vector<std::string> connections;  // c= values
  std::vector<std::string> bandwidths;   // b= values
  std::optional<std::string> key;        // k=
  SdpAttributes attributes;

  std::optional<std::string_view> mid() const { return attributes.first("mid"); }

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  SdpOrigin origin;
  std::string session_name = "-";
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<std::string> connection;   // c=
  std::vector<std::string> bandwidths;     // b=
  std::vector<std::string> times{"0 0"};   // t= (each may be followed by r= lines, kept in `repeats`)
  std::vector<std::string> repeats;        // r=
  std::optional<std::string> zone;         // z=
  std::optional<std::string> key;          // k=
  SdpAttributes attributes;
  std::vector<MediaDescription> media;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

std::expected<SessionDescription, RtcError> parse_sdp(std::string_view text, const SdpLimits& limits = {});
// CRLF line endings, RFC 8866 order.
std::string write_sdp(const SessionDescription& sdp);

// --- WebRTC attribute values ------------------------------------------------

struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written ("H264")
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels;
};
std::optional<RtpMap> parse_rtpmap(std::string_view value);

struct Fmtp {
  std::uint8_t payload_type = 0;
  std::vector<std::pair<std::string, std::string>> parameters;
  // Value of a parameter, by case-insensitive name.
  std::optional<std::string_view> get(std::string_view name) const;
};
std::optional<Fmtp> parse_fmtp(std::string_view value);

// `sha-256 AB:CD:...`: algorithm lower-cased, digest of the length the
// algorithm gives.
std::expected<Fingerprint, RtcError> parse_sdp_fingerprint(std::string_view value);

enum class SdpSetup { ActPass, Active, Passive };
std::string_view sdp_setup_text(SdpSetup setup);

enum class MediaDirection { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view media_direction_text(MediaDirection direction);

// --- Offer and answer -------------------------------------------------------

inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::uint32_t kMaxMessageSize = 262144;
// The RTP header extension through which a sender bounds the receiver's
// playout delay; a screen's sender asks for none (minimum and maximum 0).
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// What the engine puts in its own description besides the sections.
struct LocalDescriptionParams {
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  std::vector<std::string> candidates;  // `a=candidate:` values, in the first section
  std::string session_id = "1";
  std::string session_version = "2";
  // Our video stream, when we send one.
  std::string msid_stream = "kz";
  std::string msid_track = "kz-video";
  std::uint32_t video_ssrc = 1;
  std::string cname = "kz";
};

struct AnswerParams : LocalDescriptionParams {
  // Our DTLS side when the offer leaves it to us (actpass): Active (we are
  // the DTLS client, the default) or Passive. An offer that fixes its side
  // decides alone.
  std::optional<SdpSetup> setup;
  // Whether we have video to send; without it the video section goes inactive.
  bool send_video = true;
  // Whether we take the peer's video when it offers to send (off: we only send).
  bool receive_video = false;
};

struct NegotiatedVideo {
  std::string mid;
  std::uint8_t payload_type = 0;
  std::string fmtp;  // the chosen H.264 format parameters, as offered
  MediaDirection local_direction = MediaDirection::SendOnly;
  bool rtcp_rsize = false;
  // The one-byte header extension id both sides agreed for the playout-delay
  // extension (kPlayoutDelayUri), when we send and the peer offered it.
  std::optional<std::uint8_t> playout_delay_id;
};

struct NegotiatedData {
  std::string mid;
  std::uint16_t remote_sctp_port = kSctpPort;
  std::uint32_t remote_max_message_size = 65536;  // RFC 8841's default when absent
};

struct RemoteCandidate {
  std::string mid;
  std::string candidate;  // the attribute value, "candidate:..."
};

// What an offer/answer exchange settled, from the local point of view.
struct Negotiated {
  DtlsRole dtls_role = DtlsRole::Client;
  std::string remote_ice_ufrag;
  std::string remote_ice_pwd;
  bool remote_ice_lite = false;
  Fingerprint remote_fingerprint;
  std::vector<std::string> bundle;  // accepted mids, first one carries the transport
  std::optional<NegotiatedVideo> video;
  std::optional<NegotiatedData> data;
  std::vector<RemoteCandidate> remote_candidates;
};

struct Answer {
  SessionDescription sdp;
  Negotiated negotiated;
};

// Answers a browser's offer: one bundled transport, at most one video section
// (H.264, we only send) and one data-channel section; every other section is
// refused with port 0. Fails when the offer lacks what any answer needs (ICE
// credentials, a usable fingerprint, a section we accept).
std::expected<Answer, RtcError> build_answer(const SessionDescription& offer, const AnswerParams& params);

struct OfferParams : LocalDescriptionParams {
  // Absent: no video section.
  std::optional<MediaDirection> video = MediaDirection::SendOnly;
  bool data = true;
};

// Our own offer: a video section with the given direction (H.264
// constrained baseline, packetization mode 1) and a data-channel section, one
// BUNDLE group, setup actpass.
SessionDescription build_offer(const OfferParams& params);

// Reads the peer's answer to an offer we built.
std::expected<Negotiated, RtcError> accept_answer(const SessionDescription& offer,
                                                  const SessionDescription& answer);

}  // namespace kz::rtc
