// The settings of one run: read from the file named by --config or built in,
// then validated; the values the run derives from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "kz/base/secret.hpp"

namespace kovra_wz {

struct Servers {
  boost::urls::url api;
  boost::urls::url auth;
};

struct Trust {
  std::string authz_root_public_key;
};

struct IceServerCfg {
  std::vector<std::string> urls;
  std::optional<kz::base::SecretString> username;
  std::optional<kz::base::SecretString> credential;

  IceServerCfg() = default;
  IceServerCfg(const IceServerCfg& other);
  IceServerCfg& operator=(const IceServerCfg& other);
  IceServerCfg(IceServerCfg&&) noexcept = default;
  IceServerCfg& operator=(IceServerCfg&&) noexcept = default;

  // The URLs; a present user name or credential shows as "[REDIGIDO]".
  std::string debug_string() const;
};

struct Network {
  std::vector<std::string> host_ips;  // each a valid IPv4 or IPv6 text
  std::vector<IceServerCfg> ice_servers;
};

inline constexpr std::uint32_t kDefaultBitrateBps = 4'000'000;
inline constexpr float kDefaultMaxFps = 30.0F;

struct Video {
  std::uint32_t bitrate_bps = kDefaultBitrateBps;
  float max_fps = kDefaultMaxFps;
  std::uint64_t monitor = 0;
};

struct Config {
  Servers servers;
  Trust trust;
  Network network;
  Video video;
};

// The build's own values (CMake cache variables).
struct BuiltIns {
  std::string_view api;
  std::string_view auth;
  std::string_view authz_root_public_key;
  static BuiltIns of_build();
};

// Why the settings cannot be used: a text for the user, naming the file or
// field (configured URLs with their credentials redacted).
struct [[nodiscard]] SettingsError {
  std::string text;
  SettingsError(std::string t) : text(std::move(t)) {}  // NOLINT: every refusal is built from its text
  const std::string& display() const noexcept { return text; }
};

// A settings file is small; a larger one, or anything but a regular file, is refused.
inline constexpr std::size_t kSettingsFileLimit = 1'048'576;

std::expected<Config, SettingsError> load_settings(const std::string& path);
// Reads a settings text (the file's content); `path` only names it in errors.
std::expected<Config, SettingsError> parse_settings(std::string_view text);
std::expected<Config, SettingsError> default_settings(const BuiltIns& builtins = BuiltIns::of_build());
std::expected<void, SettingsError> validate_settings(const Config& config);

std::expected<std::array<std::uint8_t, 32>, SettingsError> trust_root_key(const Config& config);
std::expected<std::string, SettingsError> api_origin(const Config& config);
std::expected<std::string, SettingsError> signalling_url(const Config& config);

// A URL as the reader holds it: scheme and host in lower case, the scheme's
// default port dropped, an empty path written "/". Errors in the URL parser's words.
std::expected<boost::urls::url, std::string> parse_absolute_url(std::string_view text);
// The URL with any user name and password replaced by "[REDIGIDO]": every
// text that quotes a configured URL (log, errors) goes through one of these.
std::string redact_userinfo(const boost::urls::url& url);
// The same for a text that may not even parse as a URL.
std::string redact_userinfo(std::string_view text);

}  // namespace kovra_wz
