// Verification cost of the session authorization and of the operator's
// session context, each beside a bare Ed25519 check of the same signed bytes.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdlib>
#include <string>

#include "kz/identity/authz.hpp"
#include "kz/identity/context.hpp"
#include "kz/identity/cose.hpp"
#include "kz/identity/payload.hpp"

namespace {

using namespace kz::identity;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kAudience = "https://api.kovra.example";

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}
SigningKey key_from(std::uint8_t fill) { return SigningKey::from_seed(filled<32>(fill)); }

// An SDP of the size a browser writes (a few kilobytes).
std::string sdp(char tag) {
  std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int pt = 96; pt < 130; ++pt)
    s += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) +
         " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  s += "a=fingerprint:sha-256 ";
  s += std::string(95, tag);
  s += "\r\n";
  return s;
}

struct AuthzSetup {
  SigningKey cp = key_from(1);
  AuthzKeyList keys;
  Bytes token;
  Bytes sig_input;
  Signature signature{};

  AuthzSetup() {
    keys.issued_at = kNow - 10;
    keys.not_after = kNow + 86'400;
    for (std::uint8_t i = 2; i < 6; ++i) keys.entries.push_back(new_key_entry(key_from(i).public_key(), KeyState::Active, kNow + 3600));
    keys.entries.push_back(new_key_entry(cp.public_key(), KeyState::Active, kNow + 3600));
    SessionAuthz a;
    a.authz_id = filled<16>(1);
    a.session_id = filled<16>(2);
    a.scope = Scope::Nimbrel;
    a.access_type = AccessType::Nimbrel;
    a.iat = kNow - 10;
    a.exp = kNow + 110;
    a.nonce_agent = filled<16>(3);
    a.operator_info = {filled<16>(4), key_from(9).public_key(), {"Ana Souza", "ana.souza@example.com", "Acme Suporte"}};
    a.tenant_id = filled<16>(5);
    a.device = NimbrelDevice{"123456789012", key_from(10).public_key()};
    a.permissions_max = {"clipboard", "file", "keyboard", "mouse", "view"};
    a.offered_methods = {"pake"};
    a.min_auth_method = "pake";
    a.proto_ver_min = 1;
    a.reservation = {filled<16>(6), kNow + 600};
    a.pake_result_ref = filled<32>(7);
    a.renew_by = kNow + 60;
    a.carried_id = filled<16>(8);
    token = *sign_session_authz(a, cp, kAudience);
    const CoseSign1 object = *decode_cose_sign1(token);
    sig_input = build_sig_structure(object.protected_header,
                                    build_external_aad(kDomainSessionAuthz, kRoleControlPlane, kAudience), object.payload);
    signature = object.signature;
    if (!verify_session_authz(token, keys, kAudience, kNow)) std::abort();
  }
};

void BM_verify_session_authz(benchmark::State& state) {
  const AuthzSetup s;
  for (auto _ : state) {
    auto r = verify_session_authz(s.token, s.keys, kAudience, kNow);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(s.token.size()) + " B token");
}
BENCHMARK(BM_verify_session_authz);

void BM_bare_verify_session_authz(benchmark::State& state) {
  const AuthzSetup s;
  for (auto _ : state) {
    int r = crypto_sign_verify_detached(s.signature.data(), s.sig_input.data(), s.sig_input.size(),
                                        s.cp.public_key().data());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_bare_verify_session_authz);

struct ContextSetup {
  SigningKey agent = key_from(20);
  SigningKey op = key_from(21);
  std::string offer = sdp('a');
  std::string answer = sdp('b');
  ContextRecord record;
  CoseSign1 signed_context;
  Bytes sig_input;
  ContextPolicy policy;
  ExpectedContext expected;

  ContextSetup() {
    record.proto_ver = 1;
    record.session_id = filled<16>(1);
    record.iat = kNow - 5;
    record.exp = kNow + 200;
    record.nonce_agent = filled<16>(2);
    record.nonce_operator = filled<16>(3);
    record.agent_pk = agent.public_key();
    record.operator_pk = op.public_key();
    record.controlled_fingerprint = dtls_fingerprint(filled<32>(4));
    record.controller_fingerprint = dtls_fingerprint(filled<32>(5));
    record.permissions = {"keyboard", "mouse", "view"};
    record.auth_method = "pake";
    record.offered_methods = {"pake"};
    record.authz_digest = filled<32>(6);
    record.scope_part = NimbrelContext{filled<16>(7), filled<16>(8), {"Ana Souza", "ana.souza@example.com", "Acme"},
                                       {"keyboard", "view"}, filled<32>(9), filled<32>(10)};
    record.transcript = transcript_from_context(record, offer, answer);
    signed_context = *sign_session_context(record, Role::Operator, op);
    sig_input = build_sig_structure(signed_context.protected_header, build_context_aad(Role::Operator),
                                    signed_context.payload);
    policy = ContextPolicy{{"pake"}, {"pake"}, "pake", 1, 1};
    const auto& n = std::get<NimbrelContext>(record.scope_part);
    expected.identity = ExpectedNimbrel{n.operator_display, n.responsible_tenant_id, n.operator_id, n.pake_confirm};
    expected.first_text = offer;
    expected.second_text = answer;
    expected.own_nonce = record.nonce_agent;
    expected.session_id = record.session_id;
  }
};

void BM_verify_operator_context(benchmark::State& state) {
  const ContextSetup s;
  for (auto _ : state) {
    // Each round is the first delivery of the context to its session.
    state.PauseTiming();
    ReplayCache cache;
    state.ResumeTiming();
    auto r = verify_operator_context(s.signed_context, Role::Operator, s.op.public_key(), kNow, s.policy, s.expected,
                                     cache);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(s.signed_context.payload.size()) + " B payload, " +
                 std::to_string(s.offer.size() + s.answer.size()) + " B of SDP");
}
BENCHMARK(BM_verify_operator_context);

void BM_bare_verify_operator_context(benchmark::State& state) {
  const ContextSetup s;
  for (auto _ : state) {
    int r = crypto_sign_verify_detached(s.signed_context.signature.data(), s.sig_input.data(), s.sig_input.size(),
                                        s.op.public_key().data());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_bare_verify_operator_context);

}  // namespace
