#include "kz/pake/access_code.hpp"

#include <cstring>

#include "kz/base/sodium.hpp"

namespace kz::pake {

namespace {
// The largest multiple of 10^10 that fits in 64 bits, minus one: drawing
// below it keeps the code uniform.
constexpr std::uint64_t kCodeDrawLimit = 18'446'744'069'999'999'999ull;
constexpr std::uint64_t kCodeModulus = 10'000'000'000ull;

std::array<std::uint8_t, kCounterKeySize> key_array(CounterKey key) {
  std::array<std::uint8_t, kCounterKeySize> out{};
  std::memcpy(out.data(), key.data(), out.size());
  return out;
}
}  // namespace

std::string attempt_store_failure_text(std::string_view store_text) {
  return fmt::format("contador do código indisponível: {}", store_text);
}

std::expected<std::optional<std::uint8_t>, std::string> MemoryAttemptStore::get(CounterKey key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key_array(key));
  if (it == counts_.end()) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>{it->second};
}

std::expected<void, std::string> MemoryAttemptStore::set(CounterKey key, std::uint8_t count) {
  std::lock_guard lock(mutex_);
  counts_[key_array(key)] = count;
  return {};
}

AgentCode::AgentCode(kz::base::SecretString code, std::shared_ptr<AttemptStore> store, CounterKey key) noexcept
    : code_(std::move(code)), store_(std::move(store)), key_(key) {}

std::optional<std::uint8_t> AgentCode::read_count() const {
  if (!store_) return std::nullopt;
  auto got = store_->get(key_.span());
  if (!got) return std::nullopt;  // a read failure counts as no entry
  return *got;
}

void AgentCode::lock_code() {
  invalid_ = true;
  // The flag alone blocks the code for the rest of the run if this write fails.
  if (store_) (void)store_->set(key_.span(), kCounterUnusable);
}

bool AgentCode::code_usable() const {
  if (invalid_) return false;
  auto count = read_count();
  return count && *count < kMaxAttempts;
}

std::uint8_t AgentCode::remaining_attempts() const {
  if (invalid_) return 0;
  auto count = read_count();
  if (!count || *count >= kMaxAttempts) return 0;
  return static_cast<std::uint8_t>(kMaxAttempts - *count);
}

void AgentCode::invalidate_code() { lock_code(); }

std::expected<void, PakeError> AgentCode::register_code_attempt() {
  if (invalid_ || active_) return std::unexpected(PakeError::CodeInvalid);
  auto count = read_count();
  if (count && *count < kMaxAttempts) {
    if (store_->set(key_.span(), static_cast<std::uint8_t>(*count + 1))) {
      active_ = true;
      return {};
    }
  }
  // Exhausted, unreadable, or the count could not be raised: never allow an
  // attempt that was not counted.
  lock_code();
  return std::unexpected(PakeError::CodeInvalid);
}

void AgentCode::release_code_attempt() {
  active_ = false;
  if (!invalid_) {
    auto count = read_count();
    if (count && *count < kMaxAttempts) return;
  }
  lock_code();
}

void AgentCode::consume_code() {
  active_ = false;
  lock_code();
}

bool AgentCode::mark_pake_sid_used(const PakeSid& sid) { return used_sids_.insert(sid).second; }

std::expected<AgentCode, PakeError> generate_access_code(RandomSource& rng, std::shared_ptr<AttemptStore> store) {
  std::uint64_t draw = 0;
  do {
    if (!rng.fill({reinterpret_cast<std::uint8_t*>(&draw), sizeof draw})) {
      kz::base::wipe(&draw, sizeof draw);
      return std::unexpected(PakeError::Rng);
    }
  } while (draw > kCodeDrawLimit);
  std::uint64_t value = draw % kCodeModulus;
  kz::base::wipe(&draw, sizeof draw);

  auto digits = kz::base::SecretString::with_capacity(kAccessCodeDigits);
  char text[kAccessCodeDigits];
  for (std::size_t i = kAccessCodeDigits; i-- > 0;) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  digits.append({text, kAccessCodeDigits});
  kz::base::wipe(text, sizeof text);

  SecretBytes<kCounterKeySize> key;
  if (!rng.fill(key.span())) return std::unexpected(PakeError::Rng);
  if (!store || !store->set(key.span(), 0)) return std::unexpected(PakeError::CodeInvalid);
  return AgentCode(std::move(digits), std::move(store), key.span());
}

kz::base::SecretString format_access_code(std::string_view d) {
  if (d.size() != kAccessCodeDigits) return kz::base::SecretString(d);
  auto out = kz::base::SecretString::with_capacity(kAccessCodeDigits + 2);
  out.append(d.substr(0, 3));
  out.append(" ");
  out.append(d.substr(3, 3));
  out.append(" ");
  out.append(d.substr(6, 4));
  return out;
}

kz::base::SecretString format_access_code(const AgentCode& code) { return format_access_code(code.digits().view()); }

kz::base::SecretString normalize_access_code(std::string_view text) {
  auto out = kz::base::SecretString::with_capacity(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '-' || c == '.') continue;
    // U+00A0 in UTF-8.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    out.append({&c, 1});
  }
  return out;
}

std::expected<kz::base::SecretString, PakeError> parse_access_code(std::string_view text) {
  auto normal = normalize_access_code(text);
  if (normal.size() != kAccessCodeDigits) return std::unexpected(PakeError::CodeFormat);
  for (char c : normal.view())
    if (c < '0' || c > '9') return std::unexpected(PakeError::CodeFormat);
  return normal;
}

AgentCode agent_code_from_text(std::string_view text, CounterKey key, std::shared_ptr<AttemptStore> store) {
  auto parsed = parse_access_code(text);
  if (!parsed) {
    AgentCode code(kz::base::SecretString{}, std::move(store), key);
    code.invalid_ = true;
    return code;
  }
  AgentCode code(std::move(*parsed), std::move(store), key);
  auto count = code.read_count();
  code.invalid_ = !(count && *count < kMaxAttempts);
  return code;
}

}  // namespace kz::pake
