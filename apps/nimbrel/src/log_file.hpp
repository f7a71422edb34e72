// The agent's own small log file: <private temp dir>/KOVRA/wz.log, one line
// per call, emptied once it has grown past 1 MiB. Never fails its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra_wz {

inline constexpr std::uint64_t kLogSizeLimit = 1'048'576;

// Appends one line to the agent's log file; any failure loses the line silently.
void write_log_line(std::string_view text);
// The same, telling whether the whole line was written: for a line that must
// not be lost, which then goes elsewhere.
[[nodiscard]] bool try_write_log_line(std::string_view text);

// The same with the file, the time and the process id given (tests).
bool write_log_line_to(const std::filesystem::path& file, std::string_view text, std::uint64_t unix_seconds,
                       long pid);

// Where write_log_line writes, when the private directory can be had.
std::optional<std::filesystem::path> log_file_path();

// "<stamp> pid=<pid> <text>\n" with every C0/C1 control character of the text
// replaced by one space.
std::string format_log_line(std::string_view text, std::uint64_t unix_seconds, long pid);
std::string sanitize_log_text(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ"
std::string utc_stamp(std::uint64_t unix_seconds);

}  // namespace kovra_wz
