// The ten-digit access code that the user reads out to the technician, and
// the attempt counter that allows it three key exchanges.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kz/base/secret.hpp"
#include "kz/pake/error.hpp"
#include "kz/pake/random.hpp"
#include "kz/pake/secret_bytes.hpp"

namespace kz::pake {

inline constexpr std::size_t kCounterKeySize = 16;
inline constexpr std::size_t kAccessCodeDigits = 10;
// Counter values 0..2 are attempts begun on a usable code; 3 means the last
// attempt has begun; this one means unusable (locked, used up or withdrawn).
inline constexpr std::uint8_t kCounterUnusable = 255;
inline constexpr std::uint8_t kMaxAttempts = 3;

using CounterKey = std::span<const std::uint8_t, kCounterKeySize>;
using PakeSid = std::array<std::uint8_t, 16>;

// The attempt counter's storage, keyed by the code's 16-byte counter key.
// Implementations are shared between threads and lock their own access.
// Failures are the store's own text.
class AttemptStore {
 public:
  virtual ~AttemptStore() = default;
  // None when the store has no entry for the key.
  [[nodiscard]] virtual std::expected<std::optional<std::uint8_t>, std::string> get(CounterKey key) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set(CounterKey key, std::uint8_t count) = 0;
};

// The store as the text shown when it fails ("contador do código indisponível: {}").
std::string attempt_store_failure_text(std::string_view store_text);

// An in-memory store (tests and tools; the agent keeps its counter in a file).
class MemoryAttemptStore final : public AttemptStore {
 public:
  [[nodiscard]] std::expected<std::optional<std::uint8_t>, std::string> get(CounterKey key) override;
  [[nodiscard]] std::expected<void, std::string> set(CounterKey key, std::uint8_t count) override;

 private:
  std::mutex mutex_;
  std::map<std::array<std::uint8_t, kCounterKeySize>, std::uint8_t> counts_;
};

// One access code with its counter key and its attempt bookkeeping. It has no
// lock of its own: the run and the session use it one after the other.
class AgentCode {
 public:
  AgentCode(AgentCode&&) noexcept = default;
  AgentCode& operator=(AgentCode&&) noexcept = default;
  AgentCode(const AgentCode&) = delete;
  AgentCode& operator=(const AgentCode&) = delete;

  // True when the code is not invalid and the counter reads below 3.
  bool code_usable() const;
  // 3 - count while usable, else 0.
  std::uint8_t remaining_attempts() const;
  // Withdraws the code for good (store failures ignored).
  void invalidate_code();
  // Begins one key-exchange attempt: counts it in the store and marks it
  // active, or refuses with CodeInvalid (locking the code if the store fails).
  [[nodiscard]] std::expected<void, PakeError> register_code_attempt();
  // Ends a failed attempt; the third failure locks the code.
  void release_code_attempt();
  // Ends a successful attempt: the code is used up.
  void consume_code();
  // False when the key-exchange session id was already run with this code.
  bool mark_pake_sid_used(const PakeSid& sid);

  bool active() const noexcept { return active_; }
  bool invalid() const noexcept { return invalid_; }
  // The ten ASCII digits: the key exchange's password.
  std::span<const std::uint8_t> password() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(code_.data()), code_.size()};
  }
  // The digits as text (empty for a code built from an unreadable text).
  const kz::base::SecretString& digits() const noexcept { return code_; }
  CounterKey counter_key() const noexcept { return key_.span(); }
  const std::shared_ptr<AttemptStore>& store() const noexcept { return store_; }

 private:
  friend std::expected<AgentCode, PakeError> generate_access_code(RandomSource&, std::shared_ptr<AttemptStore>);
  friend AgentCode agent_code_from_text(std::string_view, CounterKey, std::shared_ptr<AttemptStore>);
  AgentCode(kz::base::SecretString code, std::shared_ptr<AttemptStore> store, CounterKey key) noexcept;

  void lock_code();
  std::optional<std::uint8_t> read_count() const;

  kz::base::SecretString code_;
  std::shared_ptr<AttemptStore> store_;
  std::set<PakeSid> used_sids_;
  SecretBytes<kCounterKeySize> key_;
  bool active_ = false;
  bool invalid_ = false;
};

// A new uniformly random ten-digit code with a new counter key, its counter
// set to 0. CodeInvalid when the store refuses that write, Rng when the
// random source fails.
[[nodiscard]]
std::expected<AgentCode, PakeError> generate_access_code(RandomSource& rng, std::shared_ptr<AttemptStore> store);

// "123 456 7890": the form the user is shown. Secret like the code itself.
kz::base::SecretString format_access_code(const AgentCode& code);
kz::base::SecretString format_access_code(std::string_view digits);

// Drops spaces, "-", "." and no-break spaces; keeps everything else.
kz::base::SecretString normalize_access_code(std::string_view text);
// The ten digits of a typed code, or CodeFormat.
[[nodiscard]] std::expected<kz::base::SecretString, PakeError> parse_access_code(std::string_view text);

// A code object for a typed code and an existing counter key (operator-side
// tools); an unreadable text gives an empty, invalid code.
AgentCode agent_code_from_text(std::string_view text, CounterKey key, std::shared_ptr<AttemptStore> store);

}  // namespace kz::pake

// Shows the bookkeeping only, never the code, the key or the store.
template <>
struct fmt::formatter<kz::pake::AgentCode> : fmt::formatter<std::string_view> {
  auto format(const kz::pake::AgentCode& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "AgentCode {{ active: {}, invalid: {} }}", c.active(), c.invalid());
  }
};
