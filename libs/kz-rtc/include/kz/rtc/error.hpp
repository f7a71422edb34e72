// The error of every fallible engine operation: a kind for code to branch on
// and a text for logs. The engine knows nothing of the system's user texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kz::rtc {

enum class RtcErrorKind {
  Parse,         // malformed input (STUN, SDP, DTLS record, ...)
  Integrity,     // a check failed (MESSAGE-INTEGRITY, FINGERPRINT, SRTP auth)
  InvalidState,  // the call does not fit the current state
  Unsupported,   // well-formed but not something we take
  Crypto,        // OpenSSL / libsrtp2 refused
  Closed,        // the peer connection is gone
  Sctp,          // the data-channel association (usrsctp) failed or was shut down
};

struct [[nodiscard]] RtcError {
  RtcErrorKind kind = RtcErrorKind::Parse;
  std::string text;

  RtcError(RtcErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  const std::string& display() const noexcept { return text; }
};

}  // namespace kz::rtc

template <>
struct fmt::formatter<kz::rtc::RtcError> : fmt::formatter<std::string_view> {
  auto format(const kz::rtc::RtcError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
