#include "kz/rtc/dtls.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "openssl_util.hpp"

// The retransmission trick below relies on OpenSSL 3.0/3.1 handing the BIO a
// pointer to the SSL object's own timer; 3.2 passes a copy instead.
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
#error "DTLS timer handling must be revisited for OpenSSL 3.2 and later"
#endif

namespace kz::rtc {

namespace {

constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";
// What OpenSSL's own (wall-clock) timer is set to: beyond any test or call,
// so it never fires by itself.
constexpr unsigned int kFarTimerUs = 3600u * 1000u * 1000u;
// Larger than any record OpenSSL may send us (2^14 plus expansion).
constexpr std::size_t kMaxRecord = 18 * 1024;

constexpr std::size_t kRecordHeader = 13;

// The shortest body a genuine protected record can have under `cipher`.
// OpenSSL 3.0 takes some shorter ones as fatal (an AEAD body below explicit
// nonce + tag fails its AAD step with an internal error), where RFC 6347
// 4.1.2.7 wants invalid records dropped; so they never reach it.
std::size_t protected_record_floor(const SSL_CIPHER* cipher) {
  if (SSL_CIPHER_is_aead(cipher) == 1) {
    if (SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) return 16;  // tag, implicit nonce
    const char* name = SSL_CIPHER_get_name(cipher);
    const std::size_t tag = name != nullptr && std::strstr(name, "CCM8") != nullptr ? 8 : 16;
    return 8 + tag;  // GCM and CCM: explicit nonce + tag
  }
  const EVP_CIPHER* enc = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  if (md == nullptr) return 0;
  const auto mac = static_cast<std::size_t>(EVP_MD_get_size(md));
  const auto block = enc != nullptr ? static_cast<std::size_t>(EVP_CIPHER_get_block_size(enc)) : 1;
  if (block <= 1) return mac;
  // CBC: explicit IV, then MAC and padding (at least one byte) in whole blocks,
  // or with encrypt-then-MAC at least one block and the MAC after it.
  const std::size_t mac_then_encrypt = (mac + 1 + block - 1) / block * block;
  return block + std::min(mac_then_encrypt, block + mac);
}

// `datagram` as OpenSSL may safely see it; nullopt when that is all of it.
// Where OpenSSL discards a header it does not like (another version, an
// impossible length) it skips only those 13 bytes and reads the body as
// further records, so such records go whole, and so do protected (epoch >= 1)
// records too short to be genuine (before a cipher is chosen, any). A first
// flight may carry DTLS 1.0's version in epoch 0 (a ClientHello does): during
// the handshake such a record gets the version OpenSSL checks, so that it is
// read whole either way. A cut record or header ends the datagram, as it does
// for OpenSSL.
std::optional<std::vector<std::uint8_t>> records_for_openssl(const SSL* ssl, std::span<const std::uint8_t> datagram) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) cipher = SSL_get_pending_cipher(ssl);
  const std::size_t shortest =
      cipher != nullptr ? protected_record_floor(cipher) : std::numeric_limits<std::size_t>::max();
  const int version = SSL_version(ssl);
  const bool known = version == DTLS1_2_VERSION || version == DTLS1_VERSION;
  const bool handshaking = SSL_is_init_finished(ssl) != 1;
  std::optional<std::vector<std::uint8_t>> kept;
  auto change_at = [&](std::size_t at) {
    if (!kept) kept.emplace(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(at));
  };
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t left = datagram.size() - at;
    const std::uint8_t* h = datagram.data() + at;
    const std::size_t length = left >= kRecordHeader ? (std::size_t{h[11]} << 8) | h[12] : 0;
    if (left < kRecordHeader || length > left - kRecordHeader) {
      change_at(at);
      break;
    }
    const std::size_t end = at + kRecordHeader + length;
    const int record_version = (int{h[1]} << 8) | h[2];
    const bool epoch0 = h[3] == 0 && h[4] == 0;
    const bool other_version = known && record_version != version && h[0] != SSL3_RT_ALERT;
    const bool first_flight = other_version && epoch0 && handshaking && record_version == DTLS1_VERSION;
    const bool keep = h[1] == 0xfe && length <= SSL3_RT_MAX_ENCRYPTED_LENGTH && (!other_version || first_flight) &&
                      (epoch0 || length >= shortest);
    if (!keep || first_flight) change_at(at);
    if (keep && kept) {
      const std::size_t from = kept->size();
      kept->insert(kept->end(), datagram.begin() + static_cast<std::ptrdiff_t>(at),
                   datagram.begin() + static_cast<std::ptrdiff_t>(end));
      if (first_flight) {
        (*kept)[from + 1] = static_cast<std::uint8_t>(version >> 8);
        (*kept)[from + 2] = static_cast<std::uint8_t>(version);
      }
    }
    at = end;
  }
  return kept;
}

}  // namespace

std::string_view srtp_profile_name(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}
std::size_t srtp_key_length(SrtpProfile) { return 16; }
std::size_t srtp_salt_length(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

struct DtlsEndpoint::Impl {
  DtlsRole role = DtlsRole::Client;
  DtlsOptions options;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DtlsState state = DtlsState::New;
  bool peer_closed = false;
  std::optional<RtcError> failure;
  std::optional<Fingerprint> expected_peer;
  std::optional<std::string> verify_error;

  // BIO side: the one datagram OpenSSL may read next, and what it wrote.
  std::optional<std::vector<std::uint8_t>> inbound;
  std::deque<std::vector<std::uint8_t>> outbound;
  std::deque<std::vector<std::uint8_t>> application;
  std::vector<std::uint8_t> read_buffer;  // SSL_read's, kept: one record at most

  // Timer bookkeeping on the caller's instants.
  timeval* openssl_timer = nullptr;
  bool timer_started = false;
  Duration interval{};
  std::optional<Instant> deadline;

  std::optional<SrtpProfile> profile;
  std::optional<SrtpKeys> keys;

  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void fail(std::string text) {
    state = DtlsState::Failed;
    deadline.reset();
    failure = RtcError(RtcErrorKind::Crypto, std::move(text));
  }

  void sync_timer(Instant now) {
    timeval tv{};
    const bool running = ssl != nullptr && DTLSv1_get_timeout(ssl, &tv) == 1;
    if (!running || state == DtlsState::Failed || state == DtlsState::Closed) {
      deadline.reset();
    } else if (timer_started || !deadline) {
      deadline = now + interval;
    }
    timer_started = false;
  }

  void on_connected() {
    state = DtlsState::Connected;
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
    if (selected == nullptr) return;  // a peer without DTLS-SRTP: data only
    if (selected->id == SRTP_AEAD_AES_128_GCM) {
      profile = SrtpProfile::AeadAes128Gcm;
    } else if (selected->id == SRTP_AES128_CM_SHA1_80) {
      profile = SrtpProfile::Aes128CmSha1_80;
    } else {
      return;
    }
    const std::size_t key_len = srtp_key_length(*profile);
    const std::size_t salt_len = srtp_salt_length(*profile);
    base::Secret material(2 * (key_len + salt_len));
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel.data(),
                                   kExporterLabel.size(), nullptr, 0, 0) != 1) {
      fail(detail::take_openssl_errors("keying material export"));
      return;
    }
    // RFC 5764 4.2: client key, server key, client salt, server salt.
    const std::uint8_t* m = material.data();
    auto join = [&](const std::uint8_t* key, const std::uint8_t* salt) {
      base::Secret s = base::Secret::with_capacity(key_len + salt_len);
      (void)s.append({key, key_len});
      (void)s.append({salt, salt_len});
      return s;
    };
    base::Secret client = join(m, m + 2 * key_len);
    base::Secret server = join(m + key_len, m + 2 * key_len + salt_len);
    if (role == DtlsRole::Client) {
      keys = SrtpKeys(*profile, std::move(client), std::move(server));
    } else {
      keys = SrtpKeys(*profile, std::move(server), std::move(client));
    }
  }

  void read_application() {
    if (read_buffer.empty()) read_buffer.resize(kMaxRecord);
    std::vector<std::uint8_t>& buf = read_buffer;
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        application.emplace_back(buf.begin(), buf.begin() + n);
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        peer_closed = true;
        state = DtlsState::Closed;
        (void)SSL_shutdown(ssl);  // answer with our own close_notify
        return;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      fail(detail::take_openssl_errors("DTLS read"));
      return;
    }
  }

  // Runs OpenSSL on whatever is waiting; the caller syncs the timer.
  void drive() {
    if (state == DtlsState::Connecting) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        on_connected();
      } else {
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          std::string text = detail::take_openssl_errors("DTLS handshake");
          if (verify_error) text = *verify_error;
          fail(std::move(text));
          return;
        }
      }
    }
    if (state == DtlsState::Connected) read_application();
  }
};

namespace {

DtlsEndpoint::Impl* impl_of(BIO* bio) { return static_cast<DtlsEndpoint::Impl*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int len) {
  auto* impl = impl_of(bio);
  if (impl == nullptr || len < 0) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  impl->outbound.emplace_back(p, p + len);  // one write is one datagram
  return len;
}

int bio_read(BIO* bio, char* out, int len) {
  auto* impl = impl_of(bio);
  BIO_clear_retry_flags(bio);
  if (impl == nullptr || !impl->inbound) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::vector<std::uint8_t> d = std::move(*impl->inbound);
  impl->inbound.reset();
  // A datagram longer than the buffer is cut, as a datagram socket does.
  const std::size_t n = std::min(d.size(), static_cast<std::size_t>(std::max(len, 0)));
  std::copy_n(d.begin(), n, reinterpret_cast<std::uint8_t*>(out));
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void* ptr) {
  auto* impl = impl_of(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return impl != nullptr && impl->inbound ? static_cast<long>(impl->inbound->size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      // OpenSSL (re)armed its handshake timer: start our own deadline.
      if (impl != nullptr) {
        impl->openssl_timer = static_cast<timeval*>(ptr);
        impl->timer_started = true;
      }
      return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the link MTU is already the UDP payload budget
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kz datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

unsigned int timer_callback(SSL* ssl, unsigned int previous_us) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(SSL_get_app_data(ssl));
  if (impl != nullptr) {
    // 0: a new flight; otherwise a retransmission of the same one.
    impl->interval = previous_us == 0 ? impl->options.initial_retransmit
                                      : std::min(impl->interval * 2, impl->options.max_retransmit);
  }
  return kFarTimerUs;
}

// Self-signed certificates are the rule here: the fingerprint decides.
int verify_callback(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = ssl != nullptr ? static_cast<DtlsEndpoint::Impl*>(SSL_get_app_data(ssl)) : nullptr;
  if (impl == nullptr || !impl->expected_peer || X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto fp = fingerprint_of(impl->expected_peer->algorithm, leaf);
  if (!fp || *fp != *impl->expected_peer) {
    impl->verify_error = "peer certificate does not match the expected fingerprint";
    return 0;
  }
  return 1;
}

}  // namespace

DtlsEndpoint::DtlsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsEndpoint::DtlsEndpoint(DtlsEndpoint&&) noexcept = default;
DtlsEndpoint& DtlsEndpoint::operator=(DtlsEndpoint&&) noexcept = default;
DtlsEndpoint::~DtlsEndpoint() = default;

std::expected<DtlsEndpoint, RtcError> DtlsEndpoint::create(const DtlsCertificate& certificate, DtlsRole role,
                                                           DtlsOptions options) {
  if (OpenSSL_version_num() >= 0x30200000L) {
    return std::unexpected(RtcError(RtcErrorKind::Unsupported,
                                    "DTLS timers need OpenSSL 3.0 or 3.1 at run time"));
  }
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->options = std::move(options);
  impl->interval = impl->options.initial_retransmit;
  auto error = [](std::string_view what) {
    return std::unexpected(RtcError(RtcErrorKind::Crypto, detail::take_openssl_errors(what)));
  };
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(DTLS_method());
  if (impl->ctx == nullptr) return error("DTLS context");
  SSL_CTX* ctx = impl->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return error("DTLS certificate");
  }
  // Returns 0 on success, unlike its neighbours.
  std::string profiles;
  for (SrtpProfile p : impl->options.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += srtp_profile_name(p);
  }
  if (profiles.empty() || SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0) {
    return error("DTLS-SRTP profiles");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);

  impl->ssl = SSL_new(ctx);
  if (impl->ssl == nullptr) return error("DTLS session");
  SSL* ssl = impl->ssl;
  SSL_set_app_data(ssl, impl.get());
  BIO* bio = BIO_new(datagram_method());
  if (bio == nullptr) return error("DTLS BIO");
  BIO_set_data(bio, impl.get());
  SSL_set_bio(ssl, bio, bio);
  DTLS_set_timer_cb(ssl, timer_callback);
  if (DTLS_set_link_mtu(ssl, static_cast<long>(kDtlsLinkMtu)) != 1) return error("DTLS link MTU");
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return DtlsEndpoint(std::move(impl));
}

DtlsRole DtlsEndpoint::role() const noexcept { return impl_->role; }

void DtlsEndpoint::expect_peer_fingerprint(Fingerprint fingerprint) {
  impl_->expected_peer = std::move(fingerprint);
}

void DtlsEndpoint::start(Instant now) {
  if (impl_->state != DtlsState::New) return;
  impl_->state = DtlsState::Connecting;
  if (impl_->role == DtlsRole::Client) impl_->drive();
  impl_->sync_timer(now);
}

std::expected<void, RtcError> DtlsEndpoint::handle_datagram(Instant now, std::span<const std::uint8_t> datagram) {
  Impl& s = *impl_;
  if (s.state == DtlsState::New) start(now);
  if (s.state == DtlsState::Failed || s.state == DtlsState::Closed) {
    return std::unexpected(RtcError(RtcErrorKind::Closed, "DTLS association is over"));
  }
  if (datagram.empty() || datagram.size() > kMaxRecord) {
    return std::unexpected(RtcError(RtcErrorKind::Parse, "DTLS datagram of unusable length"));
  }
  if (auto kept = records_for_openssl(s.ssl, datagram)) {
    if (kept->empty()) return {};  // dropped silently, as the record layer does
    s.inbound.emplace(std::move(*kept));
  } else {
    s.inbound.emplace(datagram.begin(), datagram.end());
  }
  s.drive();
  s.inbound.reset();
  s.sync_timer(now);
  if (s.state == DtlsState::Failed) return std::unexpected(*s.failure);
  return {};
}

void DtlsEndpoint::handle_timeout(Instant now) {
  Impl& s = *impl_;
  if (!s.deadline || now < *s.deadline || s.state != DtlsState::Connecting) return;
  // Make OpenSSL's far-off timer due so that it retransmits the flight now.
  if (s.openssl_timer != nullptr && (s.openssl_timer->tv_sec != 0 || s.openssl_timer->tv_usec != 0)) {
    s.openssl_timer->tv_sec = 1;
    s.openssl_timer->tv_usec = 0;
  }
  ERR_clear_error();
  if (DTLSv1_handle_timeout(s.ssl) < 0) {
    s.fail(detail::take_openssl_errors("DTLS handshake timed out"));
    return;
  }
  s.sync_timer(now);
  if (s.deadline && *s.deadline <= now) s.deadline = now + s.interval;
}

std::optional<std::vector<std::uint8_t>> DtlsEndpoint::poll_datagram() {
  if (impl_->outbound.empty()) return std::nullopt;
  auto d = std::move(impl_->outbound.front());
  impl_->outbound.pop_front();
  return d;
}

std::optional<Instant> DtlsEndpoint::timeout() const { return impl_->deadline; }
DtlsState DtlsEndpoint::state() const noexcept { return impl_->state; }
bool DtlsEndpoint::closed_by_peer() const noexcept { return impl_->peer_closed; }
const std::optional<RtcError>& DtlsEndpoint::failure() const noexcept { return impl_->failure; }

std::optional<Fingerprint> DtlsEndpoint::peer_fingerprint(std::string_view algorithm) const {
  X509* peer = SSL_get0_peer_certificate(impl_->ssl);
  if (peer == nullptr) return std::nullopt;
  auto fp = fingerprint_of(algorithm, peer);
  if (!fp) return std::nullopt;
  return std::move(*fp);
}

std::optional<SrtpProfile> DtlsEndpoint::srtp_profile() const { return impl_->profile; }
std::optional<SrtpKeys> DtlsEndpoint::srtp_keys() const { return impl_->keys; }

std::expected<void, RtcError> DtlsEndpoint::write(std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  if (s.state != DtlsState::Connected) {
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "DTLS is not connected"));
  }
  if (data.empty()) return {};
  ERR_clear_error();
  const int n = SSL_write(s.ssl, data.data(), static_cast<int>(data.size()));
  if (n <= 0 || static_cast<std::size_t>(n) != data.size()) {
    return std::unexpected(RtcError(RtcErrorKind::Crypto, detail::take_openssl_errors("DTLS write")));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> DtlsEndpoint::poll_application_data() {
  if (impl_->application.empty()) return std::nullopt;
  auto d = std::move(impl_->application.front());
  impl_->application.pop_front();
  return d;
}

void DtlsEndpoint::close(Instant) {
  Impl& s = *impl_;
  if (s.state == DtlsState::Connected || s.state == DtlsState::Connecting) {
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl);
    ERR_clear_error();
  }
  if (s.state != DtlsState::Failed) s.state = DtlsState::Closed;
  s.deadline.reset();
}

}  // namespace kz::rtc
