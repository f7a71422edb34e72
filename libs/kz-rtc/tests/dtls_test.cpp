#include "kz/rtc/dtls.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "dtls_pair.hpp"

namespace kz::rtc {
namespace {

using testing::DtlsPair;
using testing::t0;
using std::chrono::seconds;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DtlsCertificate, IsSelfSignedP256WithSha256AndShortValidity) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert) << cert.error().display();
  const unsigned char* p = cert->der().data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->der().size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, key), 1) << "signed by its own key";
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_GT(days, 0);
  EXPECT_LE(days, 31);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x)), 0);
  X509_free(x);

  EXPECT_EQ(cert->fingerprint().algorithm, "sha-256");
  EXPECT_EQ(cert->fingerprint().digest.size(), 32u);
  auto other = DtlsCertificate::generate().value();
  EXPECT_NE(other.fingerprint(), cert->fingerprint());
}

TEST(DtlsCertificate, FingerprintDigestsAndText) {
  const auto abc = bytes_of("abc");
  struct Case {
    std::string_view algorithm;
    std::string_view text_prefix;  // known digests of "abc"
    std::size_t length;
  };
  const Case cases[] = {
      {"sha-1", "A9:99:3E:36:47:06:81:6A", 20},
      {"sha-256", "BA:78:16:BF:8F:01:CF:EA", 32},
      {"sha-512", "DD:AF:35:A1:93:61:7A:BA", 64},
  };
  for (const auto& c : cases) {
    auto fp = fingerprint_of_der(c.algorithm, abc);
    ASSERT_TRUE(fp) << c.algorithm;
    EXPECT_EQ(fp->digest.size(), c.length);
    const std::string text = fp->hex_text();
    EXPECT_EQ(text.substr(0, c.text_prefix.size()), c.text_prefix) << c.algorithm;
    EXPECT_EQ(text.size(), c.length * 3 - 1);
    EXPECT_EQ(fp->sdp_value(), std::string(c.algorithm) + " " + text);
  }
  auto md5 = fingerprint_of_der("md5", abc);
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().kind, RtcErrorKind::Unsupported);
  EXPECT_FALSE(fingerprint_of_der("SHA-256", abc)) << "SDP algorithm names are lower case";
}

struct ConnectCase {
  const char* name;
  std::vector<SrtpProfile> client_profiles;
  std::vector<SrtpProfile> server_profiles;
  std::optional<SrtpProfile> expected;
};

class DtlsConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(DtlsConnect, BothSidesAgreeOnKeysAndCertificates) {
  const auto& c = GetParam();
  DtlsOptions co, so;
  co.srtp_profiles = c.client_profiles;
  so.srtp_profiles = c.server_profiles;
  DtlsPair pair(co, so);
  pair.run();
  ASSERT_TRUE(pair.both(DtlsState::Connected))
      << (pair.client.failure() ? pair.client.failure()->display() : "")
      << (pair.server.failure() ? pair.server.failure()->display() : "");
  EXPECT_EQ(pair.client.peer_fingerprint(), pair.server_cert.fingerprint());
  EXPECT_EQ(pair.server.peer_fingerprint(), pair.client_cert.fingerprint());
  EXPECT_LE(pair.largest, kDtlsLinkMtu);
  EXPECT_EQ(pair.timeouts_fired, 0u) << "no loss, no retransmission";
  EXPECT_FALSE(pair.client.timeout());
  EXPECT_FALSE(pair.server.timeout());

  EXPECT_EQ(pair.client.srtp_profile(), c.expected);
  EXPECT_EQ(pair.server.srtp_profile(), c.expected);
  auto ck = pair.client.srtp_keys();
  auto sk = pair.server.srtp_keys();
  if (!c.expected) {
    EXPECT_FALSE(ck);
    EXPECT_FALSE(sk);
    return;
  }
  ASSERT_TRUE(ck && sk);
  const std::size_t len = srtp_key_length(*c.expected) + srtp_salt_length(*c.expected);
  EXPECT_EQ(ck->local.size(), len);
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  EXPECT_FALSE(ck->local == ck->remote);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, DtlsConnect,
    ::testing::Values(
        ConnectCase{"GcmPreferred",
                    {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
                    {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
                    SrtpProfile::AeadAes128Gcm},
        ConnectCase{"ServerOnlyCm",
                    {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
                    {SrtpProfile::Aes128CmSha1_80},
                    SrtpProfile::Aes128CmSha1_80},
        ConnectCase{"ClientOnlyCm",
                    {SrtpProfile::Aes128CmSha1_80},
                    {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
                    SrtpProfile::Aes128CmSha1_80},
        ConnectCase{"ClientOnlyGcm",
                    {SrtpProfile::AeadAes128Gcm},
                    {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm},
                    SrtpProfile::AeadAes128Gcm},
        ConnectCase{"NoCommonProfile", {SrtpProfile::AeadAes128Gcm}, {SrtpProfile::Aes128CmSha1_80}, std::nullopt}),
    [](const ::testing::TestParamInfo<ConnectCase>& i) { return i.param.name; });

TEST(DtlsRetransmission, LostFlightsAreResentOnTheVirtualClockUntilConnected) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    DtlsPair pair;
    pair.loss = 0.2;
    pair.rng.seed(seed);
    pair.run();
    ASSERT_TRUE(pair.both(DtlsState::Connected)) << "seed " << seed;
    EXPECT_EQ(pair.client.srtp_keys()->local, pair.server.srtp_keys()->remote) << "seed " << seed;
    if (pair.dropped > 0) {
      EXPECT_GT(pair.timeouts_fired, 0u) << "seed " << seed;
    }
  }
}

TEST(DtlsRetransmission, FirstFlightResentExactlyAtTheDeadline) {
  DtlsPair pair;
  pair.client.start(pair.now);
  ASSERT_TRUE(pair.client.poll_datagram()) << "ClientHello";
  ASSERT_FALSE(pair.client.poll_datagram());
  ASSERT_EQ(pair.client.timeout(), pair.now + seconds(1));

  pair.client.handle_timeout(pair.now + seconds(1) - std::chrono::milliseconds(1));
  EXPECT_FALSE(pair.client.poll_datagram()) << "not yet due";
  EXPECT_EQ(pair.client.timeout(), pair.now + seconds(1));

  pair.now += seconds(1);
  pair.client.handle_timeout(pair.now);
  EXPECT_TRUE(pair.client.poll_datagram()) << "ClientHello again";
  EXPECT_EQ(pair.client.timeout(), pair.now + seconds(2)) << "doubled";

  pair.run();
  EXPECT_TRUE(pair.both(DtlsState::Connected));
}

TEST(DtlsRetransmission, LostFinalFlightIsResentWhenTheClientRepeatsItsOwn) {
  // The server's last flight has no timer of its own: it is sent again only
  // because the client, still waiting, repeats its Finished.
  DtlsPair pair;
  pair.server.start(pair.now);
  pair.client.start(pair.now);
  bool dropped_final = false;
  for (int step = 0; step < 50 && !dropped_final; ++step) {
    pair.carry(pair.client, pair.server);
    if (pair.server.state() == DtlsState::Connected) {
      while (pair.server.poll_datagram()) dropped_final = true;
    } else {
      pair.carry(pair.server, pair.client);
    }
  }
  ASSERT_TRUE(dropped_final);
  ASSERT_EQ(pair.client.state(), DtlsState::Connecting);
  const auto due = pair.client.timeout();
  ASSERT_TRUE(due);
  pair.now = *due;
  pair.client.handle_timeout(pair.now);
  pair.shuttle();
  EXPECT_TRUE(pair.both(DtlsState::Connected));
  EXPECT_EQ(pair.client.srtp_keys()->local, pair.server.srtp_keys()->remote);
  EXPECT_FALSE(pair.client.timeout());
}

TEST(DtlsRetransmission, SilentPeerBacksOffToTheCapThenFails) {
  DtlsOptions options;
  options.initial_retransmit = std::chrono::milliseconds(100);
  options.max_retransmit = std::chrono::milliseconds(800);
  auto cert = DtlsCertificate::generate().value();
  auto ep = DtlsEndpoint::create(cert, DtlsRole::Client, options).value();
  Instant now = t0();
  ep.start(now);
  std::vector<Duration> waits;
  for (int i = 0; i < 40 && ep.state() == DtlsState::Connecting; ++i) {
    while (ep.poll_datagram()) {
    }
    auto t = ep.timeout();
    ASSERT_TRUE(t);
    waits.push_back(*t - now);
    now = *t;
    ep.handle_timeout(now);
  }
  EXPECT_EQ(ep.state(), DtlsState::Failed);
  EXPECT_FALSE(ep.timeout());
  ASSERT_GE(waits.size(), 5u);
  using std::chrono::milliseconds;
  EXPECT_EQ(waits[0], milliseconds(100));
  EXPECT_EQ(waits[1], milliseconds(200));
  EXPECT_EQ(waits[2], milliseconds(400));
  EXPECT_EQ(waits[3], milliseconds(800));
  EXPECT_EQ(waits[4], milliseconds(800));
}

TEST(DtlsFingerprint, ExpectedFingerprintDecidesTheHandshake) {
  struct Case {
    const char* name;
    bool client_expects_right;
    bool client_expects_wrong;
    bool connected;
  };
  const Case cases[] = {
      {"none expected", false, false, true},
      {"right one expected", true, false, true},
      {"wrong one expected", false, true, false},
  };
  for (const auto& c : cases) {
    DtlsPair pair;
    if (c.client_expects_right) pair.client.expect_peer_fingerprint(pair.server_cert.fingerprint());
    if (c.client_expects_wrong) pair.client.expect_peer_fingerprint(pair.client_cert.fingerprint());
    pair.run();
    EXPECT_EQ(pair.client.state() == DtlsState::Connected, c.connected) << c.name;
    if (!c.connected) {
      EXPECT_EQ(pair.client.state(), DtlsState::Failed) << c.name;
      ASSERT_TRUE(pair.client.failure()) << c.name;
      EXPECT_NE(pair.client.failure()->display().find("fingerprint"), std::string::npos) << c.name;
      EXPECT_NE(pair.server.state(), DtlsState::Connected) << c.name << ": the alert reaches the server";
    }
  }
}

TEST(DtlsAssociation, ApplicationDataAndCloseNotify) {
  DtlsPair pair;
  pair.run();
  ASSERT_TRUE(pair.both(DtlsState::Connected));
  const auto ping = bytes_of("ping from client");
  const auto pong = bytes_of("pong from server");
  ASSERT_TRUE(pair.client.write(ping));
  ASSERT_TRUE(pair.server.write(pong));
  pair.shuttle();
  EXPECT_EQ(pair.server.poll_application_data(), ping);
  EXPECT_EQ(pair.client.poll_application_data(), pong);
  EXPECT_FALSE(pair.server.poll_application_data());

  pair.server.close(pair.now);
  EXPECT_EQ(pair.server.state(), DtlsState::Closed);
  EXPECT_FALSE(pair.server.closed_by_peer());
  pair.shuttle();
  EXPECT_EQ(pair.client.state(), DtlsState::Closed);
  EXPECT_TRUE(pair.client.closed_by_peer());
  auto after = pair.client.write(ping);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, RtcErrorKind::InvalidState);
  EXPECT_FALSE(pair.client.handle_datagram(pair.now, ping));
}

TEST(DtlsAssociation, GarbageTruncatedAndReplayedRecordsChangeNothing) {
  DtlsPair pair;
  pair.server.start(pair.now);
  pair.client.start(pair.now);
  auto hello = pair.client.poll_datagram().value();
  // Before the handshake: junk and a cut ClientHello are dropped.
  std::vector<std::vector<std::uint8_t>> junk = {
      {22},
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
      std::vector<std::uint8_t>(hello.begin(), hello.begin() + static_cast<long>(hello.size() / 2)),
      std::vector<std::uint8_t>(300, 0x17),
  };
  for (const auto& j : junk) {
    EXPECT_TRUE(pair.server.handle_datagram(pair.now, j));
    EXPECT_EQ(pair.server.state(), DtlsState::Connecting);
    EXPECT_FALSE(pair.server.poll_datagram()) << "no answer to junk";
  }
  ASSERT_TRUE(pair.server.handle_datagram(pair.now, hello));
  pair.run();
  ASSERT_TRUE(pair.both(DtlsState::Connected));

  // After it: a forged record, a tampered copy and a replay of a real one.
  ASSERT_TRUE(pair.client.write(bytes_of("once")));
  auto record = pair.client.poll_datagram().value();
  auto tampered = record;
  tampered.back() ^= 0x01;
  ASSERT_TRUE(pair.server.handle_datagram(pair.now, tampered));
  EXPECT_FALSE(pair.server.poll_application_data());
  ASSERT_TRUE(pair.server.handle_datagram(pair.now, record));
  EXPECT_EQ(pair.server.poll_application_data(), bytes_of("once"));
  ASSERT_TRUE(pair.server.handle_datagram(pair.now, record));
  EXPECT_FALSE(pair.server.poll_application_data()) << "replay dropped";
  for (const auto& j : junk) EXPECT_TRUE(pair.server.handle_datagram(pair.now, j));
  EXPECT_EQ(pair.server.state(), DtlsState::Connected);
  EXPECT_FALSE(pair.server.poll_datagram());
  EXPECT_FALSE(pair.server.handle_datagram(pair.now, {})) << "empty is not a datagram";
}

// A protected (epoch 1) record the peer never sent, `body` bytes of junk.
std::vector<std::uint8_t> forged_record(std::uint8_t type, std::size_t body, std::uint8_t seq) {
  std::vector<std::uint8_t> r{type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, seq, static_cast<std::uint8_t>(body >> 8),
                              static_cast<std::uint8_t>(body)};
  r.resize(13 + body, 0x5a);
  return r;
}

// Lengths around the AEAD floor (explicit nonce 8 + tag 16) and well past it.
constexpr std::size_t kForgedBodies[] = {0, 1, 8, 16, 23, 24, 25, 64, 300};
constexpr std::uint8_t kProtectedTypes[] = {23, 21, 22};  // application data, alert, handshake

TEST(DtlsAssociation, ForgedProtectedRecordsOfAnyLengthAreDroppedAndTheAssociationStays) {
  for (bool to_client : {true, false}) {
    for (std::uint8_t type : kProtectedTypes) {
      for (std::size_t body : kForgedBodies) {
        SCOPED_TRACE(::testing::Message() << (to_client ? "client" : "server") << ", type " << int{type}
                                          << ", body of " << body << " bytes");
        DtlsPair pair;  // one each, so that one fault does not hide the next
        pair.run();
        ASSERT_TRUE(pair.both(DtlsState::Connected));
        DtlsEndpoint& to = to_client ? pair.client : pair.server;
        DtlsEndpoint& from = to_client ? pair.server : pair.client;
        EXPECT_TRUE(to.handle_datagram(pair.now, forged_record(type, body, 0x50)));
        EXPECT_EQ(to.state(), DtlsState::Connected);
        EXPECT_FALSE(to.poll_datagram()) << "no alert or answer";
        EXPECT_FALSE(to.poll_application_data());
        ASSERT_TRUE(from.write(bytes_of("still here")));
        pair.shuttle();
        EXPECT_EQ(to.poll_application_data(), bytes_of("still here"));
      }
    }
  }
  DtlsPair pair;
  pair.run();
  ASSERT_TRUE(pair.both(DtlsState::Connected));
  // A short forged record in front of a genuine one: the genuine one still counts.
  ASSERT_TRUE(pair.client.write(bytes_of("after the forgeries")));
  auto genuine = pair.client.poll_datagram().value();
  auto both = forged_record(23, 5, 0x7f);
  both.insert(both.end(), genuine.begin(), genuine.end());
  ASSERT_TRUE(pair.server.handle_datagram(pair.now, both));
  EXPECT_EQ(pair.server.poll_application_data(), bytes_of("after the forgeries"));
  // A genuine short record (close_notify) still closes.
  pair.server.close(pair.now);
  pair.shuttle();
  EXPECT_TRUE(pair.client.closed_by_peer());
}

TEST(DtlsAssociation, ShortForgedRecordsHiddenBehindARefusedHeaderAreDroppedToo) {
  // Behind a header OpenSSL refuses it may read on after the 13 bytes, so a
  // record inside such a record's body is a record to it.
  const auto hidden = forged_record(23, 5, 0x51);
  auto behind = [&](std::vector<std::uint8_t> head, std::size_t declared) {
    head[11] = static_cast<std::uint8_t>(declared >> 8);
    head[12] = static_cast<std::uint8_t>(declared);
    head.insert(head.end(), hidden.begin(), hidden.end());
    return head;
  };
  const std::vector<std::uint8_t> odd_version{55, 0x37, 0x37, 0x37, 0x37, 0, 0, 0, 0, 0, 0x50, 0, 0};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> datagram;
  };
  const std::vector<Row> rows = {
      {"another version, a length past the end", behind(odd_version, 0x3737)},
      {"a length beyond any record", behind(forged_record(23, 0, 0x54), 0x5000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DtlsPair pair;
    pair.run();
    ASSERT_TRUE(pair.both(DtlsState::Connected));
    EXPECT_TRUE(pair.server.handle_datagram(pair.now, row.datagram));
    EXPECT_EQ(pair.server.state(), DtlsState::Connected);
    EXPECT_FALSE(pair.server.poll_datagram());
    ASSERT_TRUE(pair.client.write(bytes_of("still here")));
    pair.shuttle();
    EXPECT_EQ(pair.server.poll_application_data(), bytes_of("still here"));
  }
}

TEST(DtlsAssociation, ForgedProtectedRecordsDuringTheHandshakeDoNotStopIt) {
  // Before and after each side has chosen its cipher; OpenSSL keeps early
  // epoch 1 handshake and alert records for when the epoch changes.
  for (std::size_t body : kForgedBodies) {
    SCOPED_TRACE(::testing::Message() << "body of " << body << " bytes");
    DtlsPair pair;
    pair.server.start(pair.now);
    pair.client.start(pair.now);
    std::uint8_t seq = 0;
    for (std::uint8_t type : {std::uint8_t{22}, std::uint8_t{21}}) {
      (void)pair.client.handle_datagram(pair.now, forged_record(type, body, ++seq));
    }
    auto hello = pair.client.poll_datagram().value();
    ASSERT_TRUE(pair.server.handle_datagram(pair.now, hello));
    for (std::uint8_t type : {std::uint8_t{22}, std::uint8_t{21}}) {
      (void)pair.server.handle_datagram(pair.now, forged_record(type, body, ++seq));
    }
    pair.run();
    EXPECT_TRUE(pair.both(DtlsState::Connected));
  }
}

}  // namespace
}  // namespace kz::rtc
