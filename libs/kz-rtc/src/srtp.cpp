#include "kz/rtc/srtp.hpp"

#include <mutex>

#include <srtp2/srtp.h>

#include <fmt/format.h>

namespace kz::rtc {

namespace {

// Room libsrtp2 may append: the auth tag, MKI, and the SRTCP index.
constexpr std::size_t kTrailerRoom = SRTP_MAX_TRAILER_LEN + 4;

bool srtp_library_ready() {
  static const bool ready = srtp_init() == srtp_err_status_ok;
  return ready;
}

RtcError srtp_error(std::string_view what, srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return RtcError(RtcErrorKind::Integrity, fmt::format("{}: replayed packet", what));
    case srtp_err_status_auth_fail:
      return RtcError(RtcErrorKind::Integrity, fmt::format("{}: authentication failed", what));
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return RtcError(RtcErrorKind::Parse, fmt::format("{}: malformed packet", what));
    default:
      return RtcError(RtcErrorKind::Crypto, fmt::format("{}: libsrtp2 error {}", what, static_cast<int>(status)));
  }
}

}  // namespace

struct SrtpSession::Context {
  srtp_t session = nullptr;
  ~Context() {
    if (session != nullptr) srtp_dealloc(session);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Context> context, SrtpDirection direction, SrtpProfile profile)
    : context_(std::move(context)), direction_(direction), profile_(profile) {}
SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;
SrtpSession::~SrtpSession() = default;

std::expected<SrtpSession, RtcError> SrtpSession::create(const SrtpKeys& keys, SrtpDirection direction) {
  if (!srtp_library_ready()) {
    return std::unexpected(RtcError(RtcErrorKind::Crypto, "libsrtp2 did not initialise"));
  }
  const base::Secret& key = direction == SrtpDirection::Outbound ? keys.local : keys.remote;
  if (key.size() != srtp_key_length(keys.profile) + srtp_salt_length(keys.profile)) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTP master key of the wrong length"));
  }
  srtp_policy_t policy{};
  if (keys.profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = direction == SrtpDirection::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.ssrc.value = 0;
  // libsrtp2 copies the key into its own context while creating it.
  policy.key = const_cast<unsigned char*>(key.data());
  policy.window_size = kSrtpReplayWindow;
  // A NACK answer resends a packet with its old sequence number.
  policy.allow_repeat_tx = direction == SrtpDirection::Outbound ? 1 : 0;
  policy.next = nullptr;

  auto context = std::make_unique<Context>();
  const srtp_err_status_t status = srtp_create(&context->session, &policy);
  if (status != srtp_err_status_ok) {
    context->session = nullptr;
    return std::unexpected(srtp_error("SRTP session", status));
  }
  return SrtpSession(std::move(context), direction, keys.profile);
}

namespace {

template <typename Fn>
std::expected<void, RtcError> transform(std::vector<std::uint8_t>& packet, std::size_t room, std::string_view what,
                                        Fn&& fn) {
  const std::size_t original = packet.size();
  if (original > static_cast<std::size_t>(INT32_MAX) - room) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, fmt::format("{}: packet too long", what)));
  }
  packet.resize(original + room);
  int len = static_cast<int>(original);
  const srtp_err_status_t status = fn(packet.data(), &len);
  if (status != srtp_err_status_ok) {
    packet.resize(original);
    return std::unexpected(srtp_error(what, status));
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

}  // namespace

std::expected<void, RtcError> SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  if (direction_ != SrtpDirection::Outbound) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTP protect on an inbound session"));
  }
  return transform(packet, kTrailerRoom, "SRTP protect",
                   [&](std::uint8_t* p, int* len) { return srtp_protect(context_->session, p, len); });
}

std::expected<void, RtcError> SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  if (direction_ != SrtpDirection::Inbound) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTP unprotect on an outbound session"));
  }
  // Work on a copy: libsrtp2 decrypts in place before it checks a replay in
  // some paths, and a refused packet must be left untouched.
  std::vector<std::uint8_t> work = packet;
  auto r = transform(work, 0, "SRTP unprotect",
                     [&](std::uint8_t* p, int* len) { return srtp_unprotect(context_->session, p, len); });
  if (r) packet = std::move(work);
  return r;
}

std::expected<void, RtcError> SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  if (direction_ != SrtpDirection::Outbound) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTCP protect on an inbound session"));
  }
  return transform(packet, kTrailerRoom, "SRTCP protect",
                   [&](std::uint8_t* p, int* len) { return srtp_protect_rtcp(context_->session, p, len); });
}

std::expected<void, RtcError> SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  if (direction_ != SrtpDirection::Inbound) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SRTCP unprotect on an outbound session"));
  }
  std::vector<std::uint8_t> work = packet;
  auto r = transform(work, 0, "SRTCP unprotect",
                     [&](std::uint8_t* p, int* len) { return srtp_unprotect_rtcp(context_->session, p, len); });
  if (r) packet = std::move(work);
  return r;
}

}  // namespace kz::rtc
