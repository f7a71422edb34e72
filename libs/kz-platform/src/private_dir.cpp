#include "kz/platform/private_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kz::platform {

std::string FileError::display() const {
  if (code == 0) return context;
  // strerror_r in its GNU form may return a static text instead of filling buf.
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{}: {}", context, text);
}

std::expected<void, FileError> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(FileError{dir.string(), errno});
  if (S_ISLNK(st.st_mode)) return std::unexpected(FileError{dir.string() + ": é um link simbólico", 0});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FileError{dir.string() + ": não é um diretório", 0});
  if (st.st_uid != ::geteuid())
    return std::unexpected(FileError{dir.string() + ": pertence a outro usuário", 0});
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected(FileError{dir.string() + ": acessível a outros usuários", 0});
  return {};
}

std::expected<std::filesystem::path, FileError> private_temp_dir(
    std::optional<std::string_view> runtime_dir, const std::filesystem::path& tmp_base) {
  if (runtime_dir && !runtime_dir->empty()) {
    std::filesystem::path candidate{std::string(*runtime_dir)};
    // A runtime directory that is not ours to trust is passed over, not used.
    if (candidate.is_absolute() && check_private_dir(candidate)) return candidate;
  }
  std::filesystem::path own = tmp_base / fmt::format("kovra-{}", ::geteuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(FileError{own.string(), errno});
  // Whether we just made it or it was there, it must now be ours alone: a
  // directory planted by someone else under the shared base is refused.
  if (auto ok = check_private_dir(own); !ok) return std::unexpected(ok.error());
  return own;
}

std::expected<std::filesystem::path, FileError> private_temp_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string_view> value;
  if (runtime != nullptr) value = runtime;
  return private_temp_dir(value, "/tmp");
}

}  // namespace kz::platform
