// H.264 to SRTP: packetizing and protecting an access unit (a ~150 KB 1080p
// IDR and a ~10 KB changed frame) beside bare libsrtp2 srtp_protect of the
// same packets, and one 150 KB unit from MediaWriter::write on one engine to
// its reassembly on the other, in memory.
#include <benchmark/benchmark.h>

#include <srtp2/srtp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kz/rtc/back_to_back.hpp"
#include "kz/rtc/engine.hpp"
#include "kz/rtc/h264_rtp.hpp"
#include "kz/rtc/srtp.hpp"
#include "kz/rtc/video_stream.hpp"

namespace {

using namespace kz::rtc;

std::vector<std::uint8_t> make_unit(std::size_t size, bool key) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> u;
  auto nal = [&](std::uint8_t header, std::size_t n) {
    u.insert(u.end(), {0, 0, 0, 1, header});
    for (std::size_t i = 1; i < n; ++i) u.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  };
  if (key) {
    nal(0x67, 12);
    nal(0x68, 4);
  }
  nal(key ? 0x65 : 0x41, size);
  return u;
}

SrtpKeys keys() {
  const std::size_t len = srtp_key_length(SrtpProfile::AeadAes128Gcm) + srtp_salt_length(SrtpProfile::AeadAes128Gcm);
  kz::base::Secret local(len), remote(len);
  for (std::size_t i = 0; i < len; ++i) {
    local.data()[i] = static_cast<std::uint8_t>(i + 1);
    remote.data()[i] = static_cast<std::uint8_t>(i + 101);
  }
  return SrtpKeys(SrtpProfile::AeadAes128Gcm, std::move(local), std::move(remote));
}

void BM_PacketizeAndProtect(benchmark::State& state) {
  const auto unit = make_unit(static_cast<std::size_t>(state.range(0)), state.range(0) > 50'000);
  auto session = SrtpSession::create(keys(), SrtpDirection::Outbound).value();
  // range(1) == 0: the NACK history keeps only the newest unit (hot in cache),
  // which separates packetizing from keeping the history the agent keeps.
  VideoSenderConfig config{.payload_type = 102, .ssrc = 0x1234, .cname = "bench"};
  if (state.range(1) == 0) config.max_history_bytes = 0;
  VideoSender sender(config);
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint64_t t = 0;
  // 30 units a second, so the NACK history holds about a second of them, as in use.
  Instant now{};
  for (auto _ : state) {
    packets.clear();
    now += std::chrono::milliseconds(33);
    sender.write(now, t += 3000, unit, packets);
    for (auto& p : packets) {
      if (!session.protect_rtp(p)) state.SkipWithError("protect failed");
    }
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
  state.counters["packets"] = static_cast<double>(packets.size());
}

// The same packets made once, then only copied and protected.
void BM_BareSrtpProtect(benchmark::State& state) {
  const auto unit = make_unit(static_cast<std::size_t>(state.range(0)), state.range(0) > 50'000);
  (void)SrtpSession::create(keys(), SrtpDirection::Outbound);  // srtp_init for the process
  VideoSender sender(VideoSenderConfig{.payload_type = 102, .ssrc = 0x1234, .cname = "bench"});
  std::vector<std::vector<std::uint8_t>> packets;
  sender.write(Instant{}, 0, unit, packets);
  SrtpKeys k = keys();
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = k.local.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  std::vector<std::vector<std::uint8_t>> work(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) work[i].resize(packets[i].size() + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::memcpy(work[i].data(), packets[i].data(), packets[i].size());
      work[i][2] = static_cast<std::uint8_t>(seq >> 8);
      work[i][3] = static_cast<std::uint8_t>(seq++);
      int len = static_cast<int>(packets[i].size());
      if (srtp_protect(session, work[i].data(), &len) != srtp_err_status_ok) state.SkipWithError("protect failed");
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
  state.counters["packets"] = static_cast<double>(packets.size());
  srtp_dealloc(session);
}

BENCHMARK(BM_PacketizeAndProtect)->Args({150'000, 1})->Args({10'000, 1})->Args({150'000, 0})->Args({10'000, 0});
BENCHMARK(BM_BareSrtpProtect)->Arg(150'000)->Arg(10'000);

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 40001};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 2), 40002};

// Hands every datagram over at once; counts the units the receiver reassembled.
Instant exchange(Engine& a, Engine& b, Instant now, std::size_t& units) {
  auto next = exchange_back_to_back(a, b, now, [&units](Engine&, const EngineEvent& ev) {
    if (std::holds_alternative<EngineEvent::MediaData>(ev.value)) ++units;
  });
  if (!next) std::abort();
  return *next;
}

void BM_WriteToReassembly(benchmark::State& state) {
  Engine a = Engine::create().value();
  Engine b = Engine::create().value();
  (void)a.add_local_candidate(*make_host_candidate(kA, "udp"));
  (void)b.add_local_candidate(*make_host_candidate(kB, "udp"));
  ChangeSet changes;
  changes.add_video(MediaDirection::SendOnly);
  auto pending = a.create_offer(changes).value();
  auto answer = b.accept_offer(pending->offer, AnswerOptions{.receive_video = true}).value();
  if (!a.accept_answer(std::move(*pending), answer)) std::abort();
  Instant now = Instant{} + std::chrono::hours(1);
  std::size_t units = 0;
  for (int rounds = 0; a.dtls_state() != DtlsState::Connected || b.dtls_state() != DtlsState::Connected;) {
    now = std::max(now, exchange(a, b, now, units));
    (void)a.handle_timeout(now);
    (void)b.handle_timeout(now);
    if (++rounds > 10000) std::abort();
  }
  auto writer = a.media_writer(a.negotiated()->video->mid);
  if (!writer) std::abort();
  const std::uint8_t pt = writer->payload_types().front();
  const auto unit = make_unit(150'000, true);
  std::uint64_t t = 0;
  // The first unit waits out the receiver's reorder time; the timed ones follow it.
  if (!writer->write(pt, now, t, unit)) std::abort();
  while (units == 0) {
    now = std::max(now, exchange(a, b, now, units));
    (void)a.handle_timeout(now);
    (void)b.handle_timeout(now);
  }
  for (auto _ : state) {
    const std::size_t before = units;
    if (!writer->write(pt, now, t += 3000, unit)) std::abort();
    while (units == before) {
      const Instant next = exchange(a, b, now, units);
      if (units != before) break;
      now = std::max(now, next);
      (void)a.handle_timeout(now);
      (void)b.handle_timeout(now);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_WriteToReassembly)->Unit(benchmark::kMicrosecond);

}  // namespace
