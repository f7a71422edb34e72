// SRTP and SRTCP (RFC 3711, RFC 7714) over libsrtp2, keyed from the DTLS
// export. One session protects what we send (any SSRC of ours), another
// unprotects what the peer sends, with a replay window of 1024 packets.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "kz/rtc/dtls.hpp"
#include "kz/rtc/error.hpp"

namespace kz::rtc {

enum class SrtpDirection { Outbound, Inbound };

inline constexpr std::size_t kSrtpReplayWindow = 1024;

class SrtpSession {
 public:
  // Outbound takes `keys.local`, inbound `keys.remote`.
  static std::expected<SrtpSession, RtcError> create(const SrtpKeys& keys, SrtpDirection direction);

  SrtpSession(SrtpSession&&) noexcept;
  SrtpSession& operator=(SrtpSession&&) noexcept;
  ~SrtpSession();

  SrtpDirection direction() const noexcept { return direction_; }
  SrtpProfile profile() const noexcept { return profile_; }

  // In place: the packet grows by the tag (and SRTCP index) or shrinks back.
  // A packet that fails authentication or replays one already seen is
  // refused with Integrity and left as it was.
  std::expected<void, RtcError> protect_rtp(std::vector<std::uint8_t>& packet);
  std::expected<void, RtcError> unprotect_rtp(std::vector<std::uint8_t>& packet);
  std::expected<void, RtcError> protect_rtcp(std::vector<std::uint8_t>& packet);
  std::expected<void, RtcError> unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  struct Context;
  SrtpSession(std::unique_ptr<Context> context, SrtpDirection direction, SrtpProfile profile);
  std::unique_ptr<Context> context_;
  SrtpDirection direction_;
  SrtpProfile profile_;
};

}  // namespace kz::rtc
