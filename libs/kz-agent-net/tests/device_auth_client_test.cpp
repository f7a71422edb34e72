#include "kz/net/device_auth_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kz::net {
namespace {

identity::SigningKey device_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return identity::SigningKey::from_seed(seed);
}

// A self-signed Ed25519 root made once, so that the clients need not load the
// system store (which is slow and differs between machines).
const std::vector<std::uint8_t>& test_root_der() {
  static const std::vector<std::uint8_t> der = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("f4 test root"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    std::vector<std::uint8_t> bytes(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return bytes;
  }();
  return der;
}

TurnClientConfig test_config(std::string origin) {
  TurnClientConfig config = device_client_config_default(std::move(origin));
  config.tls.native_roots = false;
  config.tls.extra_roots = {test_root_der()};
  return config;
}

F4Client make_client(std::string origin) {
  auto client = device_client_new(test_config(std::move(origin)), RootSources{});
  if (!client) {
    ADD_FAILURE() << client.error().display();
    std::abort();
  }
  return std::move(*client);
}

TEST(DeviceAuthClient, Defaults) {
  const TurnClientConfig c = device_client_config_default("https://f4.kovra.example");
  EXPECT_EQ(c.origin, "https://f4.kovra.example");
  EXPECT_TRUE(c.tls.native_roots);
  EXPECT_TRUE(c.tls.extra_roots.empty());
  EXPECT_EQ(c.user_agent, "kovra-zolt-agent/0.1.0");
  EXPECT_EQ(c.timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.max_response, 1'048'576u);
  EXPECT_TRUE(c.use_env_proxy);

  const F4Client client = make_client("https://f4.kovra.example");
  EXPECT_EQ(client.max_response(), 1'048'576u);
  EXPECT_EQ(client.client().settings().timeout, std::chrono::seconds(30));
  EXPECT_EQ(client.client().settings().user_agent, "kovra-zolt-agent/0.1.0");
  EXPECT_EQ(client.client().settings().proxy, ProxyPolicy::Environment);

  TurnClientConfig no_proxy = test_config("https://f4.kovra.example");
  no_proxy.use_env_proxy = false;
  EXPECT_EQ(device_client_new(no_proxy, RootSources{})->client().settings().proxy, ProxyPolicy::None);
}

TEST(DeviceAuthClient, OriginRules) {
  const struct {
    std::string_view origin;
    std::optional<std::string_view> audience;  // none: refused with `error`
    std::string_view error;
  } cases[] = {
      {"https://f4.kovra.example", "https://f4.kovra.example", {}},
      {"https://f4.kovra.example/", "https://f4.kovra.example", {}},
      {"https://F4.Kovra.Example:443/", "https://f4.kovra.example", {}},
      {"https://f4.kovra.example:8443", "https://f4.kovra.example:8443", {}},
      {"http://f4.kovra.example", std::nullopt, "configuração inválida: a origem F4 tem de ser https"},
      {"https://user@f4.kovra.example", std::nullopt, "configuração inválida: origem com credenciais"},
      {"https://user:pw@f4.kovra.example", std::nullopt, "configuração inválida: origem com credenciais"},
      {"https://f4.kovra.example/v1", std::nullopt,
       "configuração inválida: origem com caminho, consulta ou fragmento"},
      {"https://f4.kovra.example/?a=1", std::nullopt,
       "configuração inválida: origem com caminho, consulta ou fragmento"},
      {"https://f4.kovra.example/#x", std::nullopt,
       "configuração inválida: origem com caminho, consulta ou fragmento"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto got = device_client_new(test_config(std::string(c.origin)), RootSources{});
    ASSERT_EQ(got.has_value(), c.audience.has_value()) << (got ? got->audience() : got.error().display());
    if (got) {
      EXPECT_EQ(got->audience(), *c.audience);
      EXPECT_EQ(got->origin(), c.origin);
    } else {
      EXPECT_TRUE(got.error().is<NetError::Config>());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(DeviceAuthClient, TlsFailuresPassThrough) {
  TurnClientConfig c = test_config("https://f4.kovra.example");
  c.tls.extra_roots.clear();
  auto none = device_client_new(c, RootSources{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "configuração inválida: nenhuma raiz TLS de confiança");

  c.tls.extra_roots = {{0x30, 0x03, 0x02, 0x01, 0x00}};
  auto bad = device_client_new(c, RootSources{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "configuração inválida: raiz TLS extra inválida");
}

TEST(DeviceAuthClient, DebugFormShowsOnlyTheAudience) {
  const F4Client client = make_client("https://F4.Kovra.Example:443/");
  EXPECT_EQ(client.debug_string(), "F4Client { audience: \"https://f4.kovra.example\", .. }");
}

TEST(DeviceAuthClient, EndpointJoin) {
  const F4Client plain = make_client("https://f4.kovra.example");
  const F4Client slash = make_client("https://f4.kovra.example:8443/");
  const struct {
    const F4Client* client;
    std::string_view path;
    std::optional<std::string_view> url;  // none: "caminho inválido"
  } cases[] = {
      {&plain, "/v1/f4/challenges", "https://f4.kovra.example/v1/f4/challenges"},
      {&plain, "v1/f4/challenges", "https://f4.kovra.example/v1/f4/challenges"},
      {&slash, "/v1/x", "https://f4.kovra.example:8443/v1/x"},
      {&slash, "v1/x", "https://f4.kovra.example:8443/v1/x"},
      {&plain, "../../v1/x", std::nullopt},
      {&plain, "/v1/./x", std::nullopt},
      {&plain, "/v1/x?device=1", "https://f4.kovra.example/v1/x?device=1"},
      {&plain, "https://elsewhere.example/v1/x", std::nullopt},
      {&plain, "//elsewhere.example/v1/x", std::nullopt},
      {&plain, "/v1/x#part", std::nullopt},
      {&plain, "/v1/a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = device_endpoint(*c.client, c.path);
    ASSERT_EQ(got.has_value(), c.url.has_value()) << (got ? std::string(got->buffer()) : got.error().display());
    if (got) {
      EXPECT_EQ(got->buffer(), *c.url);
    } else {
      EXPECT_EQ(got.error().display(), "configuração inválida: caminho inválido");
    }
  }
}

TEST(DeviceAuthClient, SignsAProofForItsAudience) {
  const F4Client client = make_client("https://F4.kovra.example");
  const identity::SigningKey key = device_key();
  ServiceChallenge challenge;
  challenge.challenge_id.fill(0x11);
  challenge.value.fill(0x22);

  auto proof = sign_device_proof(client, key, challenge);
  ASSERT_TRUE(proof.has_value()) << proof.error().display();
  EXPECT_EQ(proof->kid(), identity::key_fingerprint(key.public_key()));

  auto envelope = identity::decode_device_envelope(proof->to_bytes());
  ASSERT_TRUE(envelope.has_value());
  EXPECT_TRUE(identity::verify_device_message(*envelope, identity::DeviceSigner::DeviceAuth, "https://f4.kovra.example",
                                              key.public_key()));
  EXPECT_FALSE(identity::verify_device_message(*envelope, identity::DeviceSigner::DeviceAuth,
                                               "https://F4.kovra.example", key.public_key()));
  auto payload = identity::decode_device_auth_proof(envelope->payload);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->challenge_id, challenge.challenge_id);
  EXPECT_EQ(payload->nonce, challenge.value);
  EXPECT_EQ(payload->kid, identity::key_fingerprint(key.public_key()));
}

}  // namespace
}  // namespace kz::net
