// The per-user private temporary directory: where the agent keeps files that
// no other local user may read or replace (the attempt counter, the log).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kz::platform {

// A failed file-system step: what was being done (usually a path) and errno.
struct FileError {
  std::string context;
  int code = 0;

  // "<context>: <system text>", or just the context when there is no errno.
  std::string display() const;
};

// $XDG_RUNTIME_DIR when it is set, absolute and private; otherwise
// /tmp/kovra-<uid>, created with mode 0700 if missing. Either way the
// directory is checked with check_private_dir before it is returned.
[[nodiscard]] std::expected<std::filesystem::path, FileError> private_temp_dir();

// The same choice with the inputs given: runtime_dir stands for
// $XDG_RUNTIME_DIR (none or empty: unset), tmp_base for /tmp.
[[nodiscard]] std::expected<std::filesystem::path, FileError> private_temp_dir(
    std::optional<std::string_view> runtime_dir, const std::filesystem::path& tmp_base);

// Refuses anything but a real directory (not a symbolic link) owned by the
// effective user with no group or other permission bits.
[[nodiscard]] std::expected<void, FileError> check_private_dir(const std::filesystem::path& dir);

}  // namespace kz::platform

template <>
struct fmt::formatter<kz::platform::FileError> : fmt::formatter<std::string_view> {
  auto format(const kz::platform::FileError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
