// Owning holders for secrets: the bytes live in one heap block that is never
// copied behind our back (moves hand the block over) and is zeroed on release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace kz::base {

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;

inline constexpr std::string_view kRedacted = "[REDIGIDO]";

namespace detail {
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t capacity);
  SecretBuffer(const std::uint8_t* data, std::size_t size, std::size_t capacity);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // Appends within the capacity given up front; growing would leave a copy behind.
  bool append(const std::uint8_t* data, std::size_t size) noexcept;
  void resize(std::size_t size) noexcept;
  void clear() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
}  // namespace detail

// Secret bytes: keys, tokens, the counter key.
class Secret {
 public:
  Secret() = default;
  // size zero bytes
  explicit Secret(std::size_t size) : buf_(size) { buf_.resize(size); }
  explicit Secret(std::span<const std::uint8_t> bytes)
      : buf_(bytes.data(), bytes.size(), bytes.size()) {}
  static Secret with_capacity(std::size_t capacity) { return Secret(detail::SecretBuffer(capacity)); }

  std::span<std::uint8_t> bytes() noexcept { return {buf_.data(), buf_.size()}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), buf_.size()}; }
  std::uint8_t* data() noexcept { return buf_.data(); }
  const std::uint8_t* data() const noexcept { return buf_.data(); }
  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  bool append(std::span<const std::uint8_t> bytes) noexcept { return buf_.append(bytes.data(), bytes.size()); }
  void resize(std::size_t size) noexcept { buf_.resize(size); }
  void clear() noexcept { buf_.clear(); }
  Secret clone() const { return Secret(bytes()); }

  // Constant-time comparison.
  friend bool operator==(const Secret& a, const Secret& b) noexcept;

 private:
  explicit Secret(detail::SecretBuffer buf) : buf_(std::move(buf)) {}
  detail::SecretBuffer buf_;
};

// Secret text: the agent token, the access code's display text, bearer headers.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text)
      : buf_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), text.size()) {}
  static SecretString with_capacity(std::size_t capacity) { return SecretString(detail::SecretBuffer(capacity)); }

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  const char* data() const noexcept { return reinterpret_cast<const char*>(buf_.data()); }
  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  bool append(std::string_view text) noexcept {
    return buf_.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  void clear() noexcept { buf_.clear(); }
  SecretString clone() const { return SecretString(view()); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  explicit SecretString(detail::SecretBuffer buf) : buf_(std::move(buf)) {}
  detail::SecretBuffer buf_;
};

}  // namespace kz::base

// Secrets format as the redaction marker, never as their value.
template <>
struct fmt::formatter<kz::base::Secret> : fmt::formatter<std::string_view> {
  auto format(const kz::base::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::base::kRedacted, ctx);
  }
};
template <>
struct fmt::formatter<kz::base::SecretString> : fmt::formatter<std::string_view> {
  auto format(const kz::base::SecretString&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::base::kRedacted, ctx);
  }
};
