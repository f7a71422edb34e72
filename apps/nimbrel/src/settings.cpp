#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "kz/base/sodium.hpp"
#include "kz/identity/origin.hpp"
#include "kz/proto/json.hpp"
#include "kz/proto/types.hpp"
#include "nimbrel_build.hpp"

namespace kovra_wz {

namespace json = kz::proto::json;

IceServerCfg::IceServerCfg(const IceServerCfg& other) : urls(other.urls) {
  if (other.username) username = other.username->clone();
  if (other.credential) credential = other.credential->clone();
}

IceServerCfg& IceServerCfg::operator=(const IceServerCfg& other) {
  if (this != &other) {
    IceServerCfg copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::string IceServerCfg::debug_string() const {
  std::string out = "IceServerCfg { urls: [";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out += fmt::format("{}{:?}", i ? ", " : "", urls[i]);
  }
  out += fmt::format("], username: {}, credential: {} }}", username ? "Some([REDIGIDO])" : "None",
                     credential ? "Some([REDIGIDO])" : "None");
  return out;
}

BuiltIns BuiltIns::of_build() {
  return BuiltIns{kBuiltinApi, kBuiltinAuth, kBuiltinAuthzRootKey};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "wss" || scheme == "ws" || scheme == "ftp" ||
         scheme == "file";
}

json::Status read_url(json::Value& v, boost::urls::url& out) {
  auto text = json::read_str(v);
  if (!text) return std::unexpected(text.error());
  auto url = parse_absolute_url(*text);
  if (!url) return std::unexpected(json::custom(v, fmt::format("{}: {:?}", url.error(), redact_userinfo(*text))));
  out = std::move(*url);
  return {};
}

json::Status read_secret_opt(json::Value& v, std::optional<kz::base::SecretString>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto text = json::read_str(v);
  if (!text) return std::unexpected(text.error());
  out = kz::base::SecretString(*text);
  kz::base::wipe(v.get_string().data(), v.get_string().size());
  return {};
}

json::Status read_string_list(json::Value& v, std::vector<std::string>& out) {
  return json::read_array(v, [&](std::size_t, json::Value& item) -> json::Status {
    auto s = json::take_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
}

constexpr json::FieldSpec kServersFields[] = {{"api"}, {"auth"}};
constexpr json::FieldSpec kTrustFields[] = {{"authz_root_public_key"}};
constexpr json::FieldSpec kNetworkFields[] = {{"host_ips", false}, {"ice_servers", false}};
constexpr json::FieldSpec kVideoFields[] = {{"bitrate_bps", false}, {"max_fps", false}, {"monitor", false}};
constexpr json::FieldSpec kIceFields[] = {{"urls"}, {"username", false}, {"credential", false}};
constexpr json::FieldSpec kConfigFields[] = {{"servers"}, {"trust"}, {"network", false}, {"video", false}};

json::Status read_ice(json::Value& v, IceServerCfg& ice) {
  return json::read_record(v, kIceFields, "struct IceServerCfg", [&](std::size_t f, json::Value& x) -> json::Status {
    switch (f) {
      case 0: return read_string_list(x, ice.urls);
      case 1: return read_secret_opt(x, ice.username);
      default: return read_secret_opt(x, ice.credential);
    }
  });
}

json::Status read_network(json::Value& v, Network& n) {
  return json::read_record(v, kNetworkFields, "struct Network", [&](std::size_t f, json::Value& x) -> json::Status {
    if (f == 0) {
      return json::read_array(x, [&](std::size_t, json::Value& item) -> json::Status {
        auto s = json::read_str(item);
        if (!s) return std::unexpected(s.error());
        std::string text(*s);
        unsigned char buf[16];
        if (inet_pton(AF_INET, text.c_str(), buf) != 1 && inet_pton(AF_INET6, text.c_str(), buf) != 1) {
          return std::unexpected(json::custom(item, "invalid IP address syntax"));
        }
        n.host_ips.push_back(std::move(text));
        return {};
      });
    }
    return json::read_array(x, [&](std::size_t, json::Value& item) -> json::Status {
      IceServerCfg ice;
      if (auto s = read_ice(item, ice); !s) return s;
      n.ice_servers.push_back(std::move(ice));
      return {};
    });
  });
}

json::Status read_video(json::Value& v, Video& video) {
  return json::read_record(v, kVideoFields, "struct Video", [&](std::size_t f, json::Value& x) -> json::Status {
    switch (f) {
      case 0: {
        auto n = json::read_u32(x);
        if (!n) return std::unexpected(n.error());
        video.bitrate_bps = *n;
        return {};
      }
      case 1: {
        auto n = json::read_f32(x);
        if (!n) return std::unexpected(n.error());
        video.max_fps = *n;
        return {};
      }
      default: {
        auto n = json::read_u64(x);
        if (!n) return std::unexpected(n.error());
        video.monitor = *n;
        return {};
      }
    }
  });
}

std::expected<Config, json::Error> read_config(json::Value& root) {
  Config c;
  auto ok = json::read_record(root, kConfigFields, "struct Config", [&](std::size_t f, json::Value& v) -> json::Status {
    switch (f) {
      case 0:
        return json::read_record(v, kServersFields, "struct Servers", [&](std::size_t g, json::Value& x) {
          return read_url(x, g == 0 ? c.servers.api : c.servers.auth);
        });
      case 1:
        return json::read_record(v, kTrustFields, "struct Trust", [&](std::size_t, json::Value& x) -> json::Status {
          auto s = json::take_string(x);
          if (!s) return std::unexpected(s.error());
          c.trust.authz_root_public_key = std::move(*s);
          return {};
        });
      case 2: return read_network(v, c.network);
      default: return read_video(v, c.video);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace

std::expected<boost::urls::url, std::string> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  auto colon = text.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  if (has_scheme) {
    auto c0 = static_cast<unsigned char>(text[0]);
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) has_scheme = false;
    for (std::size_t i = 1; has_scheme && i < colon; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) has_scheme = false;
    }
  }
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
  auto parsed = boost::urls::parse_uri(text);
  std::string scheme = lower(text.substr(0, colon));
  if (!parsed) {
    if (special(scheme) && (text.size() == colon + 1 || text.substr(colon + 1).starts_with("//") == false)) {
      return std::unexpected(std::string("empty host"));
    }
    return std::unexpected(std::string("invalid URL syntax"));
  }
  boost::urls::url url(*parsed);
  url.set_scheme(scheme);
  if (special(scheme)) {
    if (!url.has_authority() || url.host().empty()) return std::unexpected(std::string("empty host"));
    if (url.has_port()) {
      if (url.port().empty()) {
        url.remove_port();
      } else {
        auto p = url.port();
        unsigned long v = 0;
        for (char ch : p) {
          v = v * 10 + static_cast<unsigned long>(ch - '0');
          if (v > 65535) return std::unexpected(std::string("invalid port number"));
        }
        auto d = default_port(scheme);
        if (d && v == *d) url.remove_port();
      }
    }
    if (url.host_type() == boost::urls::host_type::name) {
      url.set_encoded_host(lower(url.encoded_host()));
    } else if (url.host_type() == boost::urls::host_type::ipv6) {
      url.set_encoded_host(lower(url.encoded_host()));
    }
    if (url.encoded_path().empty()) {
      // Rebuilt as text: this Boost.URL writes "/./" when "/" is set on an empty path.
      std::string rebuilt = fmt::format("{}://{}/", std::string_view(url.scheme()),
                                        std::string_view(url.encoded_authority()));
      if (url.has_query()) rebuilt += fmt::format("?{}", std::string_view(url.encoded_query()));
      if (url.has_fragment()) rebuilt += fmt::format("#{}", std::string_view(url.encoded_fragment()));
      auto again = boost::urls::parse_uri(rebuilt);
      if (!again) return std::unexpected(std::string("invalid URL syntax"));
      url = boost::urls::url(*again);
    }
  }
  return url;
}

std::string redact_userinfo(std::string_view text) {
  // No parser vouches for this text, so anything before the last "@" ahead of
  // a query or fragment may be a password, slashes or not: too much hidden
  // beats a password shown.
  std::size_t start = 0;
  if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                   text.substr(0, colon).find_first_of("/\\?#@") == std::string_view::npos) {
    start = colon + 1;
  }
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = std::min(text.size(), text.find_first_of("?#", start));
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}[REDIGIDO]{}", text.substr(0, start), text.substr(start + at));
}

std::string redact_userinfo(const boost::urls::url& url) {
  std::string text(url.buffer());
  if (!url.has_userinfo()) return text;
  auto start = text.find("//");
  auto at = text.find('@', start);
  if (start == std::string::npos || at == std::string::npos) return text;
  return text.substr(0, start + 2) + "[REDIGIDO]" + text.substr(at);
}

std::expected<Config, SettingsError> parse_settings(std::string_view text) {
  auto config = json::read_document(text, [](json::Value& root) { return read_config(root); });
  if (!config) return std::unexpected(fmt::format("configuração inválida: {}", config.error().display()));
  if (auto ok = validate_settings(*config); !ok) return std::unexpected(ok.error());
  return std::move(*config);
}

std::expected<Config, SettingsError> load_settings(const std::string& path) {
  auto fail_with = [&](std::string_view why) {
    return std::unexpected(fmt::format("não foi possível ler {}: {}", path, why));
  };
  auto fail = [&](int err) { return fail_with(std::error_code(err, std::generic_category()).message()); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular
  // file is read, so /dev/zero or a pipe cannot feed us without end.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? fail(EISDIR) : fail_with("não é um arquivo comum");
  }
  const auto too_large = [&] { return fail_with(fmt::format("maior que {} bytes", kSettingsFileLimit)); };
  if (static_cast<std::uint64_t>(st.st_size) > kSettingsFileLimit) {
    ::close(fd);
    return too_large();
  }
  std::string text;
  // Reserved up front so growing leaves no unwiped copy of the file behind;
  // a file that grows past the limit while it is read is refused.
  text.reserve(kSettingsFileLimit + 1);
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      kz::base::wipe(text.data(), text.size());
      return fail(err);
    }
    if (n == 0) break;
    const auto room = kSettingsFileLimit + 1 - text.size();
    text.append(buf, std::min(static_cast<std::size_t>(n), room));
    if (text.size() > kSettingsFileLimit) break;
  }
  ::close(fd);
  kz::base::wipe(buf, sizeof buf);
  if (text.size() > kSettingsFileLimit) {
    kz::base::wipe(text.data(), text.size());
    return too_large();
  }
  if (!kz::proto::is_valid_utf8(text)) {
    kz::base::wipe(text.data(), text.size());
    return std::unexpected(fmt::format("não foi possível ler {}: stream did not contain valid UTF-8", path));
  }
  auto result = parse_settings(text);
  // The file may hold TURN credentials.
  kz::base::wipe(text.data(), text.size());
  return result;
}

std::expected<Config, SettingsError> default_settings(const BuiltIns& builtins) {
  Config c;
  auto api = parse_absolute_url(builtins.api);
  if (!api) return std::unexpected(std::string("KOVRA_WZ_API inválida"));
  auto auth = parse_absolute_url(builtins.auth);
  if (!auth) return std::unexpected(std::string("KOVRA_WZ_AUTH inválida"));
  c.servers.api = std::move(*api);
  c.servers.auth = std::move(*auth);
  c.trust.authz_root_public_key = std::string(builtins.authz_root_public_key);
  if (auto ok = validate_settings(c); !ok) return std::unexpected(ok.error());
  return c;
}

namespace {
bool https_without_query(const boost::urls::url& u) {
  return u.scheme() == "https" && !u.has_query() && !u.has_fragment();
}
}  // namespace

std::expected<void, SettingsError> validate_settings(const Config& c) {
  if (!https_without_query(c.servers.api)) return std::unexpected(std::string("servers.api tem de ser https:// sem consulta"));
  if (!https_without_query(c.servers.auth)) {
    return std::unexpected(std::string("servers.auth tem de ser https:// sem consulta"));
  }
  if (auto k = trust_root_key(c); !k) return std::unexpected(k.error());
  if (auto o = api_origin(c); !o) return std::unexpected(o.error());
  return {};
}

std::expected<std::array<std::uint8_t, 32>, SettingsError> trust_root_key(const Config& c) {
  kz::base::ensure_sodium();
  const auto& text = c.trust.authz_root_public_key;
  std::array<std::uint8_t, 32> key{};
  std::size_t len = 0;
  const char* end = nullptr;
  if (text.size() != 43 ||
      sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      len != 32 || end != text.data() + text.size()) {
    return std::unexpected(std::string("trust.authz_root_public_key não é base64url de 32 bytes"));
  }
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return std::unexpected(std::string("trust.authz_root_public_key não é uma chave Ed25519"));
  }
  return key;
}

std::expected<std::string, SettingsError> api_origin(const Config& c) {
  const auto& u = c.servers.api;
  std::string origin = fmt::format("{}://{}", u.scheme(), std::string_view(u.encoded_host_address()));
  if (u.host_type() == boost::urls::host_type::ipv6) {
    origin = fmt::format("{}://[{}]", u.scheme(), std::string_view(u.encoded_host_address()));
  }
  if (u.has_port() && !u.port().empty()) origin += fmt::format(":{}", std::string_view(u.port()));
  auto canonical = kz::identity::canonical_origin(origin);
  if (!canonical) return std::unexpected(std::string("origem da API fora da forma canônica"));
  return *canonical;
}

std::expected<std::string, SettingsError> signalling_url(const Config& c) {
  boost::urls::url u(c.servers.api);
  u.remove_query();
  u.remove_fragment();
  u.set_encoded_path("/v1/signaling/agent");
  u.set_scheme("wss");
  if (u.has_port() && u.port() == "443") u.remove_port();
  if (u.buffer().empty()) return std::unexpected(std::string("servers.api inválida"));
  return std::string(u.buffer());
}

}  // namespace kovra_wz
