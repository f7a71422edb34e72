// Data channels with headless Chromium: the page opens "kz-ctl" and
// "kz-bulk", our engine acknowledges both and echoes every message it gets
// with the same type; the page compares each echo with what it sent (text
// and binary, empty to the channel's limit) and reports the outcome.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>

#include "kz/browser/browser_peer.hpp"
#include "kz/rtc/engine.hpp"

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;

// The engine on one UDP socket on 127.0.0.1, echoing what its channels receive.
class EchoingEngine {
 public:
  EchoingEngine() : engine(Engine::create().value()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local = SocketAddr{IpAddr::v4(127, 0, 0, 1), ntohs(sa.sin_port)};
    EXPECT_TRUE(engine.add_local_candidate(*make_host_candidate(local, "udp")));
  }
  ~EchoingEngine() { ::close(fd_); }

  // Waits at most `budget` for a datagram or the engine's deadline, handles it, drains.
  void step(Duration budget) {
    const Instant now = Clock::now();
    Duration wait = budget;
    if (next_ <= now) wait = Duration::zero();
    else if (next_ - now < wait) wait = next_ - now;
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&p, 1, ms) > 0) {
      for (;;) {
        std::uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        IpAddr ip;
        std::memcpy(ip.bytes.data(), &from.sin_addr, 4);
        (void)engine.handle_input(Clock::now(), Receive{SocketAddr{ip, ntohs(from.sin_port)}, local,
                                                         std::span<const std::uint8_t>(buf, n)});
        drain();
      }
    }
    if (next_ <= Clock::now()) (void)engine.handle_timeout(Clock::now());
    drain();
  }

  Engine engine;
  SocketAddr local;
  std::map<std::string, std::uint16_t> opened;  // label -> stream id
  std::map<std::uint16_t, std::size_t> echoed;
  std::vector<std::string> failures;  // refused echoes
  std::vector<RtcError> errors;       // from poll_output

 private:
  struct Echo {
    bool binary;
    std::vector<std::uint8_t> data;
  };

  void drain() {
    for (;;) {
      auto o = engine.poll_output();
      if (!o) {
        errors.push_back(o.error());
        continue;
      }
      if (auto* t = std::get_if<Timeout>(&*o)) {
        next_ = t->at;
        return;
      }
      if (auto* t = std::get_if<Transmit>(&*o)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, t->destination.ip.bytes.data(), 4);
        to.sin_port = htons(t->destination.port);
        (void)::sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      auto& e = std::get<EngineEvent>(*o);
      if (auto* open = std::get_if<EngineEvent::ChannelOpen>(&e.value)) {
        opened[open->label] = open->id;
      } else if (auto* d = std::get_if<EngineEvent::ChannelData>(&e.value)) {
        pending_[d->id].push_back({d->binary, std::move(d->data)});
        flush(d->id);
      } else if (auto* low = std::get_if<EngineEvent::ChannelBufferedAmountLow>(&e.value)) {
        flush(low->id);
      }
    }
  }

  // In order; what the send buffer refuses waits for its buffered-amount-low.
  void flush(std::uint16_t id) {
    auto& q = pending_[id];
    while (!q.empty()) {
      auto r = engine.write_channel(id, q.front().binary, q.front().data);
      if (!r) {
        failures.push_back(r.error().display());
        q.pop_front();
        continue;
      }
      if (!*r) return;
      ++echoed[id];
      q.pop_front();
    }
  }

  std::map<std::uint16_t, std::deque<Echo>> pending_;
  int fd_ = -1;
  Instant next_ = Instant::min();
};

bool logged(const browser::BrowserPeer& page, std::string_view prefix) {
  for (const auto& l : page.logs()) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

TEST(DataChannelBrowser, EngineEchoesChromiumsMessagesOnBothChannels) {
  if (auto skip = browser::browser_unavailable()) GTEST_SKIP() << *skip;
  // Chromium picks other stream ids as DTLS client than as server.
  for (bool engine_is_dtls_server : {false, true}) {
    SCOPED_TRACE(engine_is_dtls_server ? "engine is the DTLS server" : "engine is the DTLS client");
    browser::BrowserPeer page(browser::BrowserOptions{.query = "echo=1"});
    ASSERT_TRUE(page.start()) << page.failure();
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    auto offer_text = page.wait_offer(deadline);
    ASSERT_TRUE(offer_text) << page.browser_output();
    auto offer = parse_sdp(*offer_text);
    ASSERT_TRUE(offer) << offer.error().display();
    EchoingEngine udp;
    AnswerOptions options;
    options.dtls_role = engine_is_dtls_server ? DtlsRole::Server : DtlsRole::Client;
    auto answer = udp.engine.accept_offer(*offer, options);
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_TRUE(udp.engine.negotiated()->data);
    page.post_answer(write_sdp(*answer));

    std::size_t candidates_seen = 0;
    auto finished = [&] {
      return logged(page, "echo-fail=") || (logged(page, "echo-ok=kz-ctl") && logged(page, "echo-ok=kz-bulk"));
    };
    while (std::chrono::steady_clock::now() < deadline && !finished()) {
      udp.step(20ms);
      auto cands = page.candidates();
      for (; candidates_seen < cands.size(); ++candidates_seen) {
        if (auto c = parse_candidate(cands[candidates_seen].candidate)) (void)udp.engine.add_remote_candidate(*c);
      }
    }
    std::string logs;
    for (const auto& l : page.logs()) logs += l + "\n";
    EXPECT_TRUE(logged(page, "echo-ok=kz-ctl 12")) << logs;
    EXPECT_TRUE(logged(page, "echo-ok=kz-bulk 8")) << logs;
    EXPECT_FALSE(logged(page, "echo-fail=")) << logs;
    // The channels as the browser described them: ordered, reliable, in band.
    ASSERT_EQ(udp.opened.size(), 2u) << logs;
    for (const auto& [label, id] : udp.opened) {
      auto info = udp.engine.channel(id);
      ASSERT_TRUE(info) << label;
      EXPECT_TRUE(info->ordered);
      EXPECT_FALSE(info->max_retransmits);
      EXPECT_FALSE(info->max_lifetime_ms);
      EXPECT_FALSE(info->negotiated);
      // RFC 8832: the DTLS client's streams are even; Chromium opened them.
      EXPECT_EQ(id % 2, engine_is_dtls_server ? 0 : 1) << label << " on stream " << id;
      EXPECT_EQ(udp.echoed[id], label == "kz-ctl" ? 12u : 8u) << label;
    }
    // Then the page closes its peer connection (Chromium aborts the
    // association): the engine's typed error, which the transport takes for
    // the peer's close.
    auto peer_shutdown = [&] {
      for (const auto& e : udp.errors) {
        if (e.kind == RtcErrorKind::Sctp && e.display().find("shutdown called in non-Established state") != std::string::npos)
          return true;
      }
      return false;
    };
    page.command("close");
    ASSERT_TRUE(page.wait_log(deadline, "done=close")) << logs;
    while (std::chrono::steady_clock::now() < deadline && !peer_shutdown()) udp.step(20ms);
    EXPECT_TRUE(peer_shutdown()) << (udp.errors.empty() ? std::string("no error") : udp.errors.front().display());
    EXPECT_EQ(udp.errors.size(), 1u);
    EXPECT_TRUE(udp.failures.empty()) << udp.failures.front();
  }
}

}  // namespace
}  // namespace kz::rtc
