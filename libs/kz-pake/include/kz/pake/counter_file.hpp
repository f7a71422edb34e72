// The attempt counter kept in an owner-only file that vanishes with the
// process: one 21-byte record, "KWZ1" + counter key + count.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kz/pake/access_code.hpp"
#include "kz/pake/random.hpp"
#include "kz/platform/owner_file.hpp"

namespace kz::pake {

inline constexpr std::array<std::uint8_t, 4> kCounterMagic{'K', 'W', 'Z', '1'};
inline constexpr std::size_t kCounterRecordSize = 21;

class FileAttemptStore final : public AttemptStore {
 public:
  explicit FileAttemptStore(kz::platform::OwnerFile file) noexcept : file_(std::move(file)) {}

  // load_attempt_counter: the count when the file holds exactly one record
  // for this key; none for anything else (empty, short, long, other magic,
  // other key), so an edited file locks the code instead of resetting it.
  [[nodiscard]] std::expected<std::optional<std::uint8_t>, std::string> get(CounterKey key) override;
  // store_attempt_counter: rewrites the record in place, cuts the file to it
  // and flushes it to the disk.
  [[nodiscard]] std::expected<void, std::string> set(CounterKey key, std::uint8_t count) override;

  const std::filesystem::path& path() const noexcept { return file_.path(); }
  // The open file itself, for tests that tamper with it.
  kz::platform::OwnerFile& file() noexcept { return file_; }

 private:
  std::mutex mutex_;
  kz::platform::OwnerFile file_;
};

// create_counter_file: "kovra-wz-<24 hex>.ctr" in the private temporary
// directory (or in dir), new, owner-only and already unlinked. The failure
// text is "contador do código (<path>): <system text>".
[[nodiscard]] std::expected<std::shared_ptr<FileAttemptStore>, std::string> create_counter_file(RandomSource& rng);
[[nodiscard]] std::expected<std::shared_ptr<FileAttemptStore>, std::string> create_counter_file(
    RandomSource& rng, const std::filesystem::path& dir);

}  // namespace kz::pake
