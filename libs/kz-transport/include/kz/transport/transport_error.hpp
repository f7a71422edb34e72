// The error of every fallible transport operation, and the transport's own
// 32-byte DTLS certificate fingerprint with the conversions into it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kz/rtc/error.hpp"

namespace kz::transport {

struct TransportError {
  struct Io { std::error_code error; };
  struct Config { std::string text; };
  struct Sdp { std::string text; };
  struct IceCandidate { std::string text; };
  struct Engine { std::string text; };
  struct TooLarge { std::string_view what; std::uint64_t size = 0; std::uint64_t limit = 0; };
  struct FingerprintNotBound {};
  struct FingerprintMismatch {};
  struct InvalidState { std::string_view text; };
  struct Backpressure {};
  struct Closed {};

  using Value = std::variant<Io, Config, Sdp, IceCandidate, Engine, TooLarge, FingerprintNotBound,
                             FingerprintMismatch, InvalidState, Backpressure, Closed>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  TransportError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant

  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const noexcept { return std::get_if<T>(&value); }

  // "configuração: …", "sdp com 70000 bytes excede o limite de 65536", "sessão encerrada", …
  std::string display() const;
};

// SHA-256 of a DTLS certificate.
struct DtlsFingerprint {
  std::array<std::uint8_t, 32> bytes{};

  // Upper-case hexadecimal pairs joined by ':' (95 characters).
  std::string text() const;
  // "DtlsFingerprint(AB:CD:…)".
  std::string debug_string() const;
  friend bool operator==(const DtlsFingerprint&, const DtlsFingerprint&) = default;
};

// The engine's fingerprint of a certificate (algorithm name, digest) as the
// transport's 32-byte value; Sdp errors for another algorithm or size.
std::expected<DtlsFingerprint, TransportError> parse_dtls_fingerprint(std::string_view algorithm,
                                                                      std::span<const std::uint8_t> digest);

// The bytes of an SDP fingerprint text ("AB:CD:..."); any length, no detail on failure.
std::optional<std::vector<std::uint8_t>> parse_fingerprint_hex(std::string_view text);

// An engine failure as Engine, with the engine error's own text.
TransportError engine_error(kz::rtc::RtcError&& error);

}  // namespace kz::transport

template <>
struct fmt::formatter<kz::transport::TransportError> : fmt::formatter<std::string_view> {
  auto format(const kz::transport::TransportError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
