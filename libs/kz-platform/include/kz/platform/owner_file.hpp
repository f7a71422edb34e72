// A file only its owner can use and that never outlives its handle: created
// new (never opened if it exists, never through a link) with mode 0600 and
// removed from its directory at once, so it disappears when it is closed or
// the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "kz/platform/private_dir.hpp"

namespace kz::platform {

class OwnerFile {
 public:
  // Creates path with O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600,
  // then unlinks it. An existing file or link at path is a failure.
  [[nodiscard]] static std::expected<OwnerFile, FileError> create(const std::filesystem::path& path);

  OwnerFile(OwnerFile&& other) noexcept;
  OwnerFile& operator=(OwnerFile&& other) noexcept;
  OwnerFile(const OwnerFile&) = delete;
  OwnerFile& operator=(const OwnerFile&) = delete;
  ~OwnerFile();

  // The path the file was created under (no longer in the directory).
  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }

  // Reads from offset until the buffer is full or the file ends; returns the
  // number of bytes read.
  [[nodiscard]] std::expected<std::size_t, FileError> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Writes all bytes at offset.
  [[nodiscard]] std::expected<void, FileError> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  [[nodiscard]] std::expected<void, FileError> truncate(std::uint64_t size);
  // Flushes the file's data to the disk.
  [[nodiscard]] std::expected<void, FileError> sync();

 private:
  OwnerFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  void close() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace kz::platform
