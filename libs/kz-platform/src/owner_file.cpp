#include "kz/platform/owner_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kz::platform {

std::expected<OwnerFile, FileError> OwnerFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError{path.string(), errno});
  OwnerFile file(fd, path);
  // The mode given to open is narrowed by the umask; the file must be
  // usable by its owner whatever the umask says.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(FileError{path.string(), err});
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(FileError{path.string(), errno});
  return file;
}

OwnerFile::OwnerFile(OwnerFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OwnerFile& OwnerFile::operator=(OwnerFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnerFile::~OwnerFile() { close(); }

void OwnerFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, FileError> OwnerFile::read_at(std::span<std::uint8_t> out,
                                                         std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{path_.string(), errno});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, FileError> OwnerFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{path_.string(), errno});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, FileError> OwnerFile::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(FileError{path_.string(), errno});
  return {};
}

std::expected<void, FileError> OwnerFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(FileError{path_.string(), errno});
  return {};
}

}  // namespace kz::platform
