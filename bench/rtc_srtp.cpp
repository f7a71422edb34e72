// SRTP protect of a 1,200-byte RTP packet through the engine's session,
// beside bare libsrtp2 srtp_protect of the same packet with the same keys.
#include <benchmark/benchmark.h>

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kz/rtc/srtp.hpp"

namespace {

using namespace kz::rtc;

constexpr std::size_t kPacket = 1200;

std::vector<std::uint8_t> rtp_packet() {
  std::vector<std::uint8_t> p(kPacket);
  p[0] = 0x80;
  p[1] = 102;
  p[8] = 0x11;
  p[11] = 0x44;
  for (std::size_t i = 12; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

SrtpKeys keys(SrtpProfile profile) {
  const std::size_t len = srtp_key_length(profile) + srtp_salt_length(profile);
  kz::base::Secret local(len), remote(len);
  for (std::size_t i = 0; i < len; ++i) {
    local.data()[i] = static_cast<std::uint8_t>(i + 1);
    remote.data()[i] = static_cast<std::uint8_t>(i + 101);
  }
  return SrtpKeys(profile, std::move(local), std::move(remote));
}

void set_sequence(std::uint8_t* p, std::uint16_t seq) {
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
}

void engine_path(benchmark::State& state, SrtpProfile profile) {
  auto session = SrtpSession::create(keys(profile), SrtpDirection::Outbound).value();
  const auto packet = rtp_packet();
  std::vector<std::uint8_t> work;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    work.assign(packet.begin(), packet.end());
    set_sequence(work.data(), seq++);
    if (!session.protect_rtp(work)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}

void bare_libsrtp(benchmark::State& state, SrtpProfile profile) {
  // Creating one session of ours initialises libsrtp2 once for the process.
  (void)SrtpSession::create(keys(profile), SrtpDirection::Outbound);
  SrtpKeys k = keys(profile);
  srtp_policy_t policy{};
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = k.local.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  const auto packet = rtp_packet();
  std::vector<std::uint8_t> work(kPacket + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), packet.data(), kPacket);
    set_sequence(work.data(), seq++);
    int len = static_cast<int>(kPacket);
    if (srtp_protect(session, work.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  srtp_dealloc(session);
}

BENCHMARK_CAPTURE(engine_path, gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(bare_libsrtp, gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(engine_path, cm_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(bare_libsrtp, cm_sha1_80, SrtpProfile::Aes128CmSha1_80);

}  // namespace
