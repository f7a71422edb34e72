// The transport driver fed arbitrary commands, datagrams and timer expiries
// in one process. Besides not crashing or hanging: every command that
// reaches a driver without a close reason gets a reply, and after a close
// reason only Stats and Close are answered.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kz/rtc/engine.hpp"
#include "kz/transport/driver.hpp"
#include "kz/transport/stun_binding.hpp"

namespace {

using namespace kz::transport;
using namespace std::chrono_literals;

Endpoint ep(const char* ip, std::uint16_t port) { return Endpoint(boost::asio::ip::make_address(ip), port); }

class NullSockets final : public DatagramSockets {
 public:
  std::vector<Endpoint> locals() const override { return {ep("127.0.0.1", 5000), ep("::1", 5001)}; }
  bool has(const Endpoint& local) const override { return local.port() == 5000 || local.port() == 5001; }
  std::error_code send(const Endpoint&, const Endpoint&, std::span<const std::uint8_t> data) override {
    sent += data.size();
    return {};
  }
  std::size_t sent = 0;
};

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    const auto b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::vector<std::uint8_t> bytes(std::size_t max) {
    const std::size_t wanted = byte() % (max + 1);  // read before the size below
    const std::size_t n = std::min<std::size_t>(in.size(), wanted);
    std::vector<std::uint8_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    return out;
  }
  std::string text(std::size_t max) {
    auto b = bytes(max);
    return std::string(b.begin(), b.end());
  }
};

// An offer of a real engine, so that some inputs get past the parsers.
const std::string& real_offer() {
  static const std::string offer = [] {
    auto engine = kz::rtc::Engine::create().value();
    kz::rtc::ChangeSet changes;
    (void)changes.add_video(kz::rtc::MediaDirection::SendOnly);
    changes.add_channel({"kz-ctl"});
    return kz::rtc::write_sdp(engine.create_offer(changes).value()->offer);
  }();
  return offer;
}

template <typename T>
void expect_reply(kz::base::Receiver<TransportResult<T>>& rx, bool had_reason, bool always_answered) {
  const auto r = rx.try_recv();
  const bool answered = r.status == kz::base::RecvStatus::Item;
  if ((!had_reason || always_answered) && !answered) std::abort();
  if (had_reason && !always_answered && answered) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{std::span(data, size)};
  TransportLimits limits;
  limits.event_queue = 1 + in.byte() % 8;
  limits.max_events_before_binding = 1 + in.byte() % 8;
  limits.max_remote_candidates = in.byte() % 4;
  auto engine = kz::rtc::Engine::create();
  if (!engine) return 0;
  auto sockets = std::make_shared<NullSockets>();
  auto [tx, events] = kz::base::make_queue<TransportEvent>(static_cast<std::size_t>(limits.event_queue));
  const auto video = in.byte() % 3;
  DriverSetup setup{limits,
                    DtlsFingerprint{},
                    3s,
                    15s,
                    video == 0 ? std::nullopt : std::optional(video == 1 ? OfferVideoDirection::SendOnly
                                                                        : OfferVideoDirection::RecvOnly),
                    std::move(*engine),
                    sockets,
                    std::move(tx),
                    {}};
  Driver driver(std::move(setup));
  Instant now = Instant{} + 100s;
  driver.finish_step(now);

  for (int steps = 0; steps < 64 && !in.in.empty() && !driver.engine_closed(); ++steps) {
    const bool had_reason = driver.close_reason().has_value();
    const std::uint8_t op = in.byte();
    switch (op % 16) {
      case 0: {
        auto [r, rx] = kz::base::make_queue<TransportResult<std::string>>(1);
        driver.handle_command(TransportCommand::CreateOffer{std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 1:
      case 2: {
        std::string sdp = op % 16 == 1 ? real_offer() : in.text(255);
        if (op & 0x80) sdp.resize(sdp.size() / 2);
        auto [r, rx] = kz::base::make_queue<TransportResult<std::string>>(1);
        driver.handle_command(TransportCommand::AcceptOffer{std::move(sdp), std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 3: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::AcceptAnswer{op & 0x80 ? real_offer() : in.text(255), std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 4: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        std::string c = op & 0x80 ? "candidate:1 1 udp 2122260223 10.0.0." + std::to_string(in.byte()) + " 5000 typ host"
                                  : in.text(200);
        driver.handle_command(TransportCommand::AddRemoteCandidate{std::move(c), std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 5: {
        Fingerprint32 fp{};
        fp[0] = in.byte();
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::BindRemoteFingerprint{fp, std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 6: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::Send{static_cast<ChannelKind>(in.byte() % 2), in.bytes(64), std::move(r)},
                              now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 7: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::WriteVideo{in.byte(), in.bytes(64), std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 8: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::RequestKeyFrame{std::move(r)}, now);
        expect_reply(rx, had_reason, false);
        break;
      }
      case 9: {
        auto [r, rx] = kz::base::make_queue<TransportResult<TransportStats>>(1);
        driver.handle_command(TransportCommand::Stats{std::move(r)}, now);
        expect_reply(rx, had_reason, true);
        break;
      }
      case 10: {
        auto [r, rx] = kz::base::make_queue<TransportResult<void>>(1);
        driver.handle_command(TransportCommand::Close{std::move(r)}, now);
        expect_reply(rx, had_reason, true);
        break;
      }
      case 11: {
        std::vector<ResolvedIceServer> list;
        const int n = in.byte() % 3;
        for (int i = 0; i < n; ++i) {
          ResolvedIceServer s{ep(i % 2 ? "::1" : "127.0.0.1", static_cast<std::uint16_t>(3478 + i)), std::nullopt};
          if (in.byte() & 1) s.credentials = ResolvedIceServer::Credentials{"u", kz::base::SecretString("p")};
          list.push_back(std::move(s));
        }
        driver.handle_command(TransportCommand::AddIceServers{std::move(list)}, now);
        break;
      }
      case 12: {
        // A Binding success for a live probe, or any datagram from a server or a peer.
        std::vector<std::uint8_t> d;
        const auto& probes = driver.probes();
        Endpoint source = ep("127.0.0.1", 3478);
        if ((op & 0x80) && !probes.empty()) {
          const auto& p = probes[in.byte() % probes.size()];
          d = build_binding_success(p.transaction_id, ep("203.0.113.1", in.byte()));
          source = p.server;
        } else {
          d = in.bytes(255);
          if (op & 0x40) source = ep("10.0.0.9", 5000);
        }
        driver.handle_datagram({std::move(d), ep("127.0.0.1", 5000), source}, now);
        break;
      }
      case 13: driver.handle_commands_closed(now); break;
      default: {
        now += std::chrono::milliseconds(in.byte()) * 20;
        if (auto at = driver.wake_at(); at && *at > now) now = *at;
        driver.handle_timeout(now);
        break;
      }
    }
    driver.finish_step(now);
    for (;;) {
      auto e = events.try_recv();
      if (e.status != kz::base::RecvStatus::Item) break;
    }
  }
  (void)driver.end(now);
  return 0;
}
