#include "kz/pake/counter_file.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kz/pake/cpace.hpp"

#include "kz/platform/private_dir.hpp"
#include "kz/base/sodium.hpp"

namespace kz::pake {

namespace {
// One byte more than a record, so that a longer file is seen as such.
constexpr std::size_t kCounterReadLimit = kCounterRecordSize + 1;
}  // namespace

std::expected<std::optional<std::uint8_t>, std::string> FileAttemptStore::get(CounterKey key) {
  std::lock_guard lock(mutex_);
  SecretBytes<kCounterReadLimit> buf;
  auto n = file_.read_at(buf.span(), 0);
  if (!n) return std::unexpected(n.error().display());
  const std::uint8_t* b = buf.data();
  if (*n != kCounterRecordSize || !kz::base::constant_time_equal({b, 4}, kCounterMagic) ||
      !kz::base::constant_time_equal({b + 4, kCounterKeySize}, key))
    return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>{b[4 + kCounterKeySize]};
}

std::expected<void, std::string> FileAttemptStore::set(CounterKey key, std::uint8_t count) {
  std::lock_guard lock(mutex_);
  SecretBytes<kCounterRecordSize> record;
  std::uint8_t* r = record.data();
  std::copy(kCounterMagic.begin(), kCounterMagic.end(), r);
  std::copy(key.begin(), key.end(), r + 4);
  r[4 + kCounterKeySize] = count;
  if (auto w = file_.write_at(record.span(), 0); !w) return std::unexpected(w.error().display());
  if (auto t = file_.truncate(kCounterRecordSize); !t) return std::unexpected(t.error().display());
  if (auto s = file_.sync(); !s) return std::unexpected(s.error().display());
  return {};
}

std::expected<std::shared_ptr<FileAttemptStore>, std::string> create_counter_file(RandomSource& rng,
                                                                                 const std::filesystem::path& dir) {
  std::array<std::uint8_t, 12> name_bytes{};
  if (!rng.fill(name_bytes))
    return std::unexpected(fmt::format("contador do código ({}): {}", dir.string(), display(PakeError::Rng)));
  char hex[2 * name_bytes.size() + 1];
  sodium_bin2hex(hex, sizeof hex, name_bytes.data(), name_bytes.size());
  std::filesystem::path path = dir / fmt::format("kovra-wz-{}.ctr", std::string_view(hex, 2 * name_bytes.size()));

  auto file = kz::platform::OwnerFile::create(path);
  if (!file) {
    char buf[256];
    const char* text = ::strerror_r(file.error().code, buf, sizeof buf);
    return std::unexpected(fmt::format("contador do código ({}): {}", path.string(), text));
  }
  return std::make_shared<FileAttemptStore>(std::move(*file));
}

std::expected<std::shared_ptr<FileAttemptStore>, std::string> create_counter_file(RandomSource& rng) {
  auto dir = kz::platform::private_temp_dir();
  if (!dir) return std::unexpected(fmt::format("contador do código: {}", dir.error().display()));
  return create_counter_file(rng, *dir);
}

}  // namespace kz::pake
