#include "kz/rtc/sdp.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kz::rtc {

namespace {

RtcError parse_error(std::size_t line, std::string_view what) {
  return RtcError(RtcErrorKind::Parse, fmt::format("SDP line {}: {}", line, what));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits on single spaces; an empty token (two spaces, a leading or trailing
// one) makes the whole split fail.
std::optional<std::vector<std::string_view>> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t sp = s.find(' ', pos);
    const std::size_t end = sp == std::string_view::npos ? s.size() : sp;
    if (end == pos) return std::nullopt;
    out.push_back(s.substr(pos, end - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  T value{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// RFC 8866 token characters (att-field).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

int session_rank(char type) {
  switch (type) {
    case 'v': return 0;
    case 'o': return 1;
    case 's': return 2;
    case 'i': return 3;
    case 'u': return 4;
    case 'e': return 5;
    case 'p': return 6;
    case 'c': return 7;
    case 'b': return 8;
    case 't':
    case 'r': return 9;
    case 'z': return 10;
    case 'k': return 11;
    case 'a': return 12;
    default: return -1;
  }
}

int media_rank(char type) {
  switch (type) {
    case 'i': return 1;
    case 'c': return 2;
    case 'b': return 3;
    case 'k': return 4;
    case 'a': return 5;
    default: return -1;
  }
}

std::expected<SdpAttribute, RtcError> parse_attribute(std::size_t line, std::string_view value) {
  const std::size_t colon = value.find(':');
  SdpAttribute a;
  a.name = std::string(value.substr(0, colon));
  if (!is_token(a.name)) return std::unexpected(parse_error(line, "attribute name is not a token"));
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

std::expected<MediaDescription, RtcError> parse_media_line(std::size_t line, std::string_view value) {
  auto tokens = split_tokens(value);
  if (!tokens || tokens->size() < 4) return std::unexpected(parse_error(line, "m= needs media, port, protocol and formats"));
  MediaDescription m;
  if (!is_token((*tokens)[0])) return std::unexpected(parse_error(line, "m= media is not a token"));
  m.media = std::string((*tokens)[0]);
  std::string_view port = (*tokens)[1];
  const std::size_t slash = port.find('/');
  auto p = parse_number<std::uint16_t>(port.substr(0, slash));
  if (!p) return std::unexpected(parse_error(line, "m= port is not a number up to 65535"));
  m.port = *p;
  if (slash != std::string_view::npos) {
    auto n = parse_number<std::uint32_t>(port.substr(slash + 1));
    if (!n || *n == 0) return std::unexpected(parse_error(line, "m= port count is not a positive number"));
    m.port_count = *n;
  }
  m.protocol = std::string((*tokens)[2]);
  for (std::size_t i = 3; i < tokens->size(); ++i) m.formats.emplace_back((*tokens)[i]);
  return m;
}

}  // namespace

bool SdpAttributes::has(std::string_view name) const {
  return std::any_of(list.begin(), list.end(), [&](const SdpAttribute& a) { return a.name == name; });
}

std::optional<std::string_view> SdpAttributes::first(std::string_view name) const {
  for (const auto& a : list) {
    if (a.name == name) return a.value ? std::string_view(*a.value) : std::string_view();
  }
  return std::nullopt;
}

std::vector<std::string_view> SdpAttributes::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& a : list) {
    if (a.name == name) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  }
  return out;
}

std::expected<SessionDescription, RtcError> parse_sdp(std::string_view text, const SdpLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, fmt::format("SDP longer than {} bytes", limits.max_bytes)));
  }
  SessionDescription sdp;
  sdp.times.clear();
  bool in_media = false;
  int rank = -1;
  std::size_t attributes = 0;
  std::string seen_session;  // singleton session lines already read
  bool seen_media_title = false, seen_media_key = false;
  bool last_was_time = false;

  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limits.max_line) return std::unexpected(parse_error(line_no, "line too long"));
    if (line.empty()) {
      // Only trailing blank lines are tolerated.
      if (text.substr(pos).find_first_not_of("\r\n") == std::string_view::npos) break;
      return std::unexpected(parse_error(line_no, "empty line"));
    }
    if (line.size() < 2 || line[1] != '=') return std::unexpected(parse_error(line_no, "not a <type>=<value> line"));
    const char type = line[0];
    const std::string_view value = line.substr(2);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(parse_error(line_no, "control character"));
    }
    if (line_no == 1 && type != 'v') return std::unexpected(parse_error(line_no, "must start with v="));

    if (type == 'm') {
      if (sdp.times.empty() || sdp.session_name.empty()) {
        return std::unexpected(parse_error(line_no, "m= before the session's o=, s= and t= lines"));
      }
      if (sdp.media.size() >= limits.max_media) return std::unexpected(parse_error(line_no, "too many media sections"));
      auto m = parse_media_line(line_no, value);
      if (!m) return std::unexpected(m.error());
      sdp.media.push_back(std::move(*m));
      in_media = true;
      rank = 0;
      seen_media_title = seen_media_key = false;
      continue;
    }

    const int r = in_media ? media_rank(type) : session_rank(type);
    if (r < 0) {
      return std::unexpected(parse_error(line_no, fmt::format("unexpected line type '{}'", type)));
    }
    if (r < rank) return std::unexpected(parse_error(line_no, fmt::format("'{}=' out of order", type)));
    if (type == 'r' && !last_was_time) return std::unexpected(parse_error(line_no, "r= without t="));
    rank = r;
    last_was_time = !in_media && (type == 't' || type == 'r');

    if (type == 'a') {
      if (++attributes > limits.max_attributes) return std::unexpected(parse_error(line_no, "too many attributes"));
      auto a = parse_attribute(line_no, value);
      if (!a) return std::unexpected(a.error());
      (in_media ? sdp.media.back().attributes : sdp.attributes).list.push_back(std::move(*a));
      continue;
    }

    if (in_media) {
      MediaDescription& m = sdp.media.back();
      switch (type) {
        case 'i':
          if (seen_media_title) return std::unexpected(parse_error(line_no, "second i= in a media section"));
          seen_media_title = true;
          m.title = std::string(value);
          break;
        case 'c': m.connections.emplace_back(value); break;
        case 'b': m.bandwidths.emplace_back(value); break;
        case 'k':
          if (seen_media_key) return std::unexpected(parse_error(line_no, "second k= in a media section"));
          seen_media_key = true;
          m.key = std::string(value);
          break;
        default: break;
      }
      continue;
    }

    if (std::string_view("vosiuczk").find(type) != std::string_view::npos) {
      if (seen_session.find(type) != std::string::npos) {
        return std::unexpected(parse_error(line_no, fmt::format("second '{}=' line", type)));
      }
      seen_session += type;
    }
    switch (type) {
      case 'v':
        if (value != "0") return std::unexpected(parse_error(line_no, "only v=0 is known"));
        break;
      case 'o': {
        auto t = split_tokens(value);
        if (!t || t->size() != 6) return std::unexpected(parse_error(line_no, "o= needs six fields"));
        sdp.origin = SdpOrigin{std::string((*t)[0]), std::string((*t)[1]), std::string((*t)[2]),
                               std::string((*t)[3]), std::string((*t)[4]), std::string((*t)[5])};
        break;
      }
      case 's':
        if (value.empty()) return std::unexpected(parse_error(line_no, "empty session name"));
        sdp.session_name = std::string(value);
        break;
      case 'i': sdp.information = std::string(value); break;
      case 'u': sdp.uri = std::string(value); break;
      case 'e': sdp.emails.emplace_back(value); break;
      case 'p': sdp.phones.emplace_back(value); break;
      case 'c': sdp.connection = std::string(value); break;
      case 'b': sdp.bandwidths.emplace_back(value); break;
      case 't': sdp.times.emplace_back(value); break;
      case 'r': sdp.repeats.emplace_back(value); break;
      case 'z': sdp.zone = std::string(value); break;
      case 'k': sdp.key = std::string(value); break;
      default: break;
    }
  }
  if (seen_session.find('v') == std::string::npos || seen_session.find('o') == std::string::npos ||
      seen_session.find('s') == std::string::npos || sdp.times.empty()) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, "SDP lacks one of v=, o=, s=, t="));
  }
  return sdp;
}

std::string write_sdp(const SessionDescription& sdp) {
  std::string out;
  out.reserve(2048);
  auto line = [&](char type, std::string_view value) {
    out += type;
    out += '=';
    out += value;
    out += "\r\n";
  };
  auto attributes = [&](const SdpAttributes& attrs) {
    for (const auto& a : attrs.list) {
      line('a', a.value ? a.name + ":" + *a.value : a.name);
    }
  };
  line('v', "0");
  const SdpOrigin& o = sdp.origin;
  line('o', fmt::format("{} {} {} {} {} {}", o.username, o.session_id, o.session_version, o.net_type, o.addr_type,
                        o.address));
  line('s', sdp.session_name.empty() ? std::string_view("-") : std::string_view(sdp.session_name));
  if (sdp.information) line('i', *sdp.information);
  if (sdp.uri) line('u', *sdp.uri);
  for (const auto& e : sdp.emails) line('e', e);
  for (const auto& p : sdp.phones) line('p', p);
  if (sdp.connection) line('c', *sdp.connection);
  for (const auto& b : sdp.bandwidths) line('b', b);
  if (sdp.times.empty()) line('t', "0 0");
  for (const auto& t : sdp.times) line('t', t);
  for (const auto& r : sdp.repeats) line('r', r);
  if (sdp.zone) line('z', *sdp.zone);
  if (sdp.key) line('k', *sdp.key);
  attributes(sdp.attributes);
  for (const auto& m : sdp.media) {
    std::string mline = fmt::format("{} {}", m.media, m.port);
    if (m.port_count) mline += fmt::format("/{}", *m.port_count);
    mline += ' ';
    mline += m.protocol;
    for (const auto& f : m.formats) {
      mline += ' ';
      mline += f;
    }
    line('m', mline);
    if (m.title) line('i', *m.title);
    for (const auto& c : m.connections) line('c', c);
    for (const auto& b : m.bandwidths) line('b', b);
    if (m.key) line('k', *m.key);
    attributes(m.attributes);
  }
  return out;
}

// --- attribute values -------------------------------------------------------

std::optional<RtpMap> parse_rtpmap(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pt = parse_number<unsigned>(value.substr(0, sp));
  if (!pt || *pt > 127) return std::nullopt;
  std::string_view rest = value.substr(sp + 1);
  const std::size_t s1 = rest.find('/');
  if (s1 == std::string_view::npos || s1 == 0) return std::nullopt;
  RtpMap map;
  map.payload_type = static_cast<std::uint8_t>(*pt);
  map.encoding = std::string(rest.substr(0, s1));
  rest = rest.substr(s1 + 1);
  const std::size_t s2 = rest.find('/');
  auto clock = parse_number<std::uint32_t>(rest.substr(0, s2));
  if (!clock || *clock == 0) return std::nullopt;
  map.clock_rate = *clock;
  if (s2 != std::string_view::npos) {
    auto ch = parse_number<std::uint32_t>(rest.substr(s2 + 1));
    if (!ch) return std::nullopt;
    map.channels = *ch;
  }
  return map;
}

std::optional<std::string_view> Fmtp::get(std::string_view name) const {
  for (const auto& [k, v] : parameters) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<Fmtp> parse_fmtp(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pt = parse_number<unsigned>(value.substr(0, sp));
  if (!pt || *pt > 127) return std::nullopt;
  Fmtp f;
  f.payload_type = static_cast<std::uint8_t>(*pt);
  std::string_view rest = value.substr(sp + 1);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    f.parameters.emplace_back(std::string(item.substr(0, eq)),
                              eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
  }
  return f;
}

std::expected<Fingerprint, RtcError> parse_sdp_fingerprint(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, "fingerprint without a digest"));
  }
  const std::string algorithm = lower(value.substr(0, sp));
  std::size_t expected = 0;
  if (algorithm == "sha-1") expected = 20;
  else if (algorithm == "sha-224") expected = 28;
  else if (algorithm == "sha-256") expected = 32;
  else if (algorithm == "sha-384") expected = 48;
  else if (algorithm == "sha-512") expected = 64;
  else {
    return std::unexpected(
        RtcError(RtcErrorKind::Unsupported, fmt::format("unsupported fingerprint algorithm {}", algorithm)));
  }
  const std::string_view hex = value.substr(sp + 1);
  if (hex.size() != expected * 3 - 1) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, "fingerprint digest of the wrong length"));
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Fingerprint fp{algorithm, {}};
  fp.digest.reserve(expected);
  for (std::size_t i = 0; i < expected; ++i) {
    const int hi = nibble(hex[i * 3]);
    const int lo = nibble(hex[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < expected && hex[i * 3 + 2] != ':')) {
      return std::unexpected(RtcError(RtcErrorKind::Parse, "fingerprint digest is not colon-separated hex"));
    }
    fp.digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return fp;
}

std::string_view sdp_setup_text(SdpSetup setup) {
  switch (setup) {
    case SdpSetup::ActPass: return "actpass";
    case SdpSetup::Active: return "active";
    case SdpSetup::Passive: return "passive";
  }
  return "actpass";
}

std::string_view media_direction_text(MediaDirection direction) {
  switch (direction) {
    case MediaDirection::SendRecv: return "sendrecv";
    case MediaDirection::SendOnly: return "sendonly";
    case MediaDirection::RecvOnly: return "recvonly";
    case MediaDirection::Inactive: return "inactive";
  }
  return "inactive";
}

}  // namespace kz::rtc
