// Fixed-size secret bytes kept inline (keys, scalars, shared keys): zeroed
// when they go away or are moved from, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "kz/base/secret.hpp"

namespace kz::pake {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) b_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : b_(other.b_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      b_ = other.b_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const noexcept { return SecretBytes(span()); }
  std::span<std::uint8_t, N> span() noexcept { return b_; }
  std::span<const std::uint8_t, N> span() const noexcept { return b_; }
  std::uint8_t* data() noexcept { return b_.data(); }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  void wipe() noexcept { kz::base::wipe(b_.data(), N); }

 private:
  std::array<std::uint8_t, N> b_{};
};

}  // namespace kz::pake

template <std::size_t N>
struct fmt::formatter<kz::pake::SecretBytes<N>> : fmt::formatter<std::string_view> {
  auto format(const kz::pake::SecretBytes<N>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kz::base::kRedacted, ctx);
  }
};
