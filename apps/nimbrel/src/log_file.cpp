#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "app_error.hpp"
#include "kz/platform/private_dir.hpp"

namespace kovra_wz {

std::string utc_stamp(std::uint64_t unix_seconds) {
  auto days = static_cast<std::int64_t>(unix_seconds / 86400);
  auto rem = unix_seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const std::int64_t era = days / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::string sanitize_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_log_line(std::string_view text, std::uint64_t unix_seconds, long pid) {
  return fmt::format("{} pid={} {}\n", utc_stamp(unix_seconds), pid, sanitize_log_text(text));
}

std::optional<std::filesystem::path> log_file_path() {
  auto dir = kz::platform::private_temp_dir();
  if (!dir) return std::nullopt;
  return *dir / "KOVRA" / "wz.log";
}

bool write_log_line_to(const std::filesystem::path& file, std::string_view text, std::uint64_t unix_seconds,
                       long pid) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  // O_NOFOLLOW: a link planted in place of the file is not followed;
  // O_NONBLOCK: a planted FIFO cannot hold us up (refused below).
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kLogSizeLimit) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return false;
    }
  }
  auto line = format_log_line(text, unix_seconds, pid);
  // One write per line, so lines of concurrent writers do not interleave.
  auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
  return written == static_cast<ssize_t>(line.size());
}

bool try_write_log_line(std::string_view text) {
  auto path = log_file_path();
  if (!path) return false;
  return write_log_line_to(*path, text, unix_now(), static_cast<long>(::getpid()));
}

void write_log_line(std::string_view text) { static_cast<void>(try_write_log_line(text)); }

}  // namespace kovra_wz
