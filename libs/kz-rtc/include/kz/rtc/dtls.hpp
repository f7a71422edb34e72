// A sans-I/O DTLS 1.2 endpoint over OpenSSL 3, for DTLS-SRTP (RFC 5764).
//
//   auto ep = DtlsEndpoint::create(certificate, DtlsRole::Client).value();
//   ep.start(now);                                   // client: ClientHello
//   while (auto d = ep.poll_datagram()) send(*d);    // one datagram each
//   ep.handle_datagram(now, received);               // after each receive
//   if (auto t = ep.timeout()) arm(*t);              // then handle_timeout(t)
//
// Nothing here reads a clock: retransmission deadlines are computed from the
// instants handed in. OpenSSL's own timer (which reads the wall clock) is kept
// far in the future and only made due when our deadline passes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kz/base/secret.hpp"
#include "kz/rtc/certificate.hpp"
#include "kz/rtc/error.hpp"
#include "kz/rtc/time.hpp"

namespace kz::rtc {

enum class DtlsRole { Client, Server };
enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };
enum class DtlsState { New, Connecting, Connected, Closed, Failed };

std::string_view srtp_profile_name(SrtpProfile profile);
// Master key and salt lengths of a profile (RFC 5764, RFC 7714).
std::size_t srtp_key_length(SrtpProfile profile);
std::size_t srtp_salt_length(SrtpProfile profile);

// The SRTP master keys of one association, from the DTLS keying export.
// `local` protects what we send; `remote` unprotects what the peer sends.
// Each is key followed by salt.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  base::Secret local;
  base::Secret remote;

  SrtpKeys() = default;
  SrtpKeys(SrtpProfile p, base::Secret l, base::Secret r)
      : profile(p), local(std::move(l)), remote(std::move(r)) {}
  SrtpKeys(const SrtpKeys& o) : profile(o.profile), local(o.local.clone()), remote(o.remote.clone()) {}
  SrtpKeys& operator=(const SrtpKeys& o) {
    if (this != &o) *this = SrtpKeys(o);
    return *this;
  }
  SrtpKeys(SrtpKeys&&) noexcept = default;
  SrtpKeys& operator=(SrtpKeys&&) noexcept = default;
};

struct DtlsOptions {
  // Retransmission of handshake flights: the first wait, doubled after each
  // retransmission up to the cap (RFC 6347 section 4.2.4.1).
  Duration initial_retransmit = std::chrono::seconds(1);
  Duration max_retransmit = std::chrono::seconds(8);
  // DTLS-SRTP profiles offered, in order of preference (as a server, the
  // first of ours that the client offers wins).
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80};
};

// The link MTU the endpoint packs records into: each datagram it emits is at
// most this long, which leaves room for IP, UDP and a TURN header below 1280.
inline constexpr std::size_t kDtlsLinkMtu = 1200;

class DtlsEndpoint {
 public:
  static std::expected<DtlsEndpoint, RtcError> create(const DtlsCertificate& certificate, DtlsRole role,
                                                      DtlsOptions options = {});

  DtlsEndpoint(DtlsEndpoint&&) noexcept;
  DtlsEndpoint& operator=(DtlsEndpoint&&) noexcept;
  ~DtlsEndpoint();

  DtlsRole role() const noexcept;

  // When set before the peer's certificate arrives, the handshake fails
  // unless that certificate has this fingerprint. Without it any
  // certificate is taken and the caller compares `peer_fingerprint()`.
  void expect_peer_fingerprint(Fingerprint fingerprint);

  // Begins the handshake: the client sends its ClientHello, the server starts
  // waiting for one. Calling it again does nothing.
  void start(Instant now);
  // One received DTLS datagram. Records that fail their checks are dropped
  // by OpenSSL without a state change; a fatal handshake error moves to
  // Failed and is returned (an alert may be waiting in poll_datagram).
  std::expected<void, RtcError> handle_datagram(Instant now, std::span<const std::uint8_t> datagram);
  void handle_timeout(Instant now);
  std::optional<std::vector<std::uint8_t>> poll_datagram();
  std::optional<Instant> timeout() const;

  DtlsState state() const noexcept;
  // True once the peer sent close_notify.
  bool closed_by_peer() const noexcept;
  // The error that moved the endpoint to Failed.
  const std::optional<RtcError>& failure() const noexcept;

  // Digest of the peer's certificate, once it has been received.
  std::optional<Fingerprint> peer_fingerprint(std::string_view algorithm = "sha-256") const;
  std::optional<SrtpProfile> srtp_profile() const;
  std::optional<SrtpKeys> srtp_keys() const;

  // Application data (one record each way), after Connected.
  std::expected<void, RtcError> write(std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> poll_application_data();

  // Sends close_notify and moves to Closed.
  void close(Instant now);

  struct Impl;

 private:
  explicit DtlsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::rtc
