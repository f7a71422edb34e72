#include "kz/rtc/sctp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace kz::rtc {
namespace {

using namespace std::chrono_literals;

constexpr Duration kTick = 10ms;
constexpr std::size_t kCommonHeader = 12;

RtcError sctp_error(std::string text) { return RtcError(RtcErrorKind::Sctp, std::move(text)); }
RtcError sctp_errno(const char* what) { return sctp_error(fmt::format("{}: {}", what, std::strerror(errno))); }

// The process-wide stack. Everything here, and every association's queues,
// is touched only under g_mutex; usrsctp's callbacks run inside our calls
// into it (thread-less mode), so they find the mutex already held.
std::mutex g_mutex;
struct Stack {
  bool initialised = false;
  std::size_t associations = 0;
  std::set<const void*> live;  // registered addresses whose packets are wanted
  std::optional<Instant> last_tick;
};
Stack& stack() {
  static Stack s;
  return s;
}

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

void initialise_stack() {
  auto& s = stack();
  if (!s.initialised) {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    // ECN means nothing over DTLS; a 256 KiB message is a few hundred chunks.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16384);
    // RFC 9260's initial RTO, and a bounded back-off so a lossy spell does not stall for a minute.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    s.initialised = true;
  }
  if (s.associations++ == 0) s.last_tick.reset();
}

void release_stack() {
  auto& s = stack();
  if (--s.associations != 0) return;
  // Aborted endpoints are freed by a timer; give it a few bounded ticks.
  for (int i = 0; i < 50; ++i) {
    if (usrsctp_finish() == 0) {
      s.initialised = false;
      return;
    }
    usrsctp_handle_timers(100);
  }
  // Left initialised; the next association reuses it.
}

}  // namespace

struct SctpAssociation::Impl {
  struct Partial {
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
  };

  SctpConfig config;
  struct socket* sock = nullptr;
  SctpState state = SctpState::New;
  std::deque<std::vector<std::uint8_t>> packets;
  std::deque<SctpEvent> events;
  std::map<std::uint16_t, Partial> partial;
  std::set<std::uint16_t> pending_resets;
  std::size_t send_limit = 0;
  std::size_t buffered = 0;
  bool above_low = false;
  bool we_shut_down = false;
  bool closed_reported = false;
  Instant next_tick{};

  void on_data(std::uint16_t stream, std::uint32_t ppid, const std::uint8_t* data, std::size_t len, bool eor) {
    auto& p = partial[stream];
    p.ppid = ppid;
    const std::size_t cap = config.max_message + 1;
    const std::size_t take = std::min(len, cap - std::min(cap, p.bytes.size()));
    p.bytes.insert(p.bytes.end(), data, data + take);
    if (eor) {
      events.push_back({SctpEvent::Message{stream, p.ppid, std::move(p.bytes)}});
      partial.erase(stream);
    }
  }

  void report_closed(bool by_peer, std::string reason) {
    state = SctpState::Closed;
    if (closed_reported) return;
    closed_reported = true;
    events.push_back({SctpEvent::Closed{by_peer, std::move(reason)}});
  }

  void on_notification(const std::uint8_t* data, std::size_t len) {
    if (len < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification n{};
    std::memcpy(&n, data, std::min(len, sizeof n));
    switch (n.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (len < sizeof(sctp_assoc_change)) return;
        switch (n.sn_assoc_change.sac_state) {
          case SCTP_COMM_UP:
            if (state == SctpState::Connecting) {
              state = SctpState::Connected;
              events.push_back({SctpEvent::Connected{}});
            }
            break;
          case SCTP_COMM_LOST:
            report_closed(!we_shut_down, "association aborted or lost");
            break;
          case SCTP_SHUTDOWN_COMP:
            report_closed(!we_shut_down, "association shut down");
            break;
          case SCTP_CANT_STR_ASSOC:
            report_closed(false, "association could not be set up");
            break;
          default: break;
        }
        break;
      }
      case SCTP_SHUTDOWN_EVENT:
        // The peer sent SHUTDOWN: nothing more will be accepted from us.
        if (!we_shut_down) report_closed(true, "the peer shut the association down");
        break;
      case SCTP_STREAM_RESET_EVENT: {
        const auto& r = n.sn_strreset_event;
        const std::size_t total = std::min<std::size_t>(len, r.strreset_length);
        if (total < sizeof(sctp_stream_reset_event)) return;
        const std::size_t count = (total - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        for (std::size_t i = 0; i < count; ++i) {
          std::uint16_t stream = 0;
          std::memcpy(&stream, data + sizeof(sctp_stream_reset_event) + i * sizeof stream, sizeof stream);
          if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
            if (r.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) pending_resets.insert(stream);  // try again
          } else if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            partial.erase(stream);
            events.push_back({SctpEvent::StreamReset{stream}});
          }
        }
        break;
      }
      default: break;
    }
  }

  void on_send_space(std::uint32_t free) {
    buffered = send_limit - std::min<std::size_t>(free, send_limit);
    if (above_low && buffered <= config.buffered_amount_low) {
      above_low = false;
      events.push_back({SctpEvent::BufferedAmountLow{}});
    }
  }

  // Resets wait while another one is outstanding; called after every input.
  void flush_resets() {
    if (state != SctpState::Connected) return;
    while (!pending_resets.empty()) {
      const std::uint16_t stream = *pending_resets.begin();
      std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
      auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
      srs->srs_assoc_id = SCTP_ALL_ASSOC;
      srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      srs->srs_number_streams = 1;
      std::memcpy(buf.data() + sizeof(sctp_reset_streams), &stream, sizeof stream);
      if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                             static_cast<socklen_t>(buf.size())) != 0) {
        if (errno == EALREADY || errno == EBUSY || errno == EAGAIN) return;  // next time
      }
      pending_resets.erase(pending_resets.begin());
    }
  }
};

namespace {

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (!stack().live.contains(addr)) return 0;  // an association on its way out
  auto* impl = static_cast<SctpAssociation::Impl*>(addr);
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  impl->packets.emplace_back(b, b + length);
  return 0;
}

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t len, struct sctp_rcvinfo info,
               int flags, void* ulp) {
  if (data == nullptr) return 1;  // end of the stream of a closing socket
  if (stack().live.contains(ulp)) {
    auto* impl = static_cast<SctpAssociation::Impl*>(ulp);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (flags & MSG_NOTIFICATION) {
      impl->on_notification(bytes, len);
    } else {
      impl->on_data(info.rcv_sid, ntohl(info.rcv_ppid), bytes, len, (flags & MSG_EOR) != 0);
    }
  }
  std::free(data);  // usrsctp hands the buffer over
  return 1;
}

int on_send_space(struct socket*, std::uint32_t free, void* ulp) {
  if (stack().live.contains(ulp)) static_cast<SctpAssociation::Impl*>(ulp)->on_send_space(free);
  return 0;
}

template <typename T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

sockaddr_conn conn_address(void* addr, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = addr;
  return a;
}

}  // namespace

std::expected<SctpAssociation, RtcError> SctpAssociation::create(const SctpConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  std::lock_guard lock(g_mutex);
  initialise_stack();
  auto* self = impl.get();
  usrsctp_register_address(self);
  stack().live.insert(self);
  auto fail = [&](const char* what) -> std::unexpected<RtcError> {
    auto e = sctp_errno(what);
    stack().live.erase(self);
    if (self->sock) usrsctp_close(self->sock);
    usrsctp_deregister_address(self);
    release_stack();
    return std::unexpected(std::move(e));
  };
  self->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, on_send_space, 0, self);
  if (!self->sock) return fail("usrsctp_socket");
  if (usrsctp_set_non_blocking(self->sock, 1) != 0) return fail("non-blocking");
  // Closing aborts: an engine that goes away does not linger in SHUTDOWN.
  if (!set_option(self->sock, SOL_SOCKET, SO_LINGER, linger{1, 0})) return fail("SO_LINGER");
  if (!set_option(self->sock, IPPROTO_SCTP, SCTP_NODELAY, 1)) return fail("SCTP_NODELAY");
  if (!set_option(self->sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
                  sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ}))
    return fail("SCTP_ENABLE_STREAM_RESET");
  sctp_initmsg init{};
  init.sinit_num_ostreams = config.streams;
  init.sinit_max_instreams = config.streams;
  if (!set_option(self->sock, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("SCTP_INITMSG");
  const int buffer = static_cast<int>(std::min<std::size_t>(config.buffer_bytes, 1u << 30));
  if (!set_option(self->sock, SOL_SOCKET, SO_SNDBUF, buffer) || !set_option(self->sock, SOL_SOCKET, SO_RCVBUF, buffer))
    return fail("socket buffers");
  int limit = 0;
  socklen_t limit_len = sizeof limit;
  if (usrsctp_getsockopt(self->sock, SOL_SOCKET, SO_SNDBUF, &limit, &limit_len) != 0) return fail("SO_SNDBUF");
  self->send_limit = static_cast<std::size_t>(std::max(limit, 0));
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!set_option(self->sock, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("SCTP_EVENT");
  }
  auto local = conn_address(self, config.local_port);
  if (usrsctp_bind(self->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  return SctpAssociation(std::move(impl));
}

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpAssociation::SctpAssociation(SctpAssociation&&) noexcept = default;
SctpAssociation& SctpAssociation::operator=(SctpAssociation&& other) noexcept {
  if (this != &other) {
    SctpAssociation gone(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SctpAssociation::~SctpAssociation() {
  if (!impl_) return;
  std::lock_guard lock(g_mutex);
  auto* self = impl_.get();
  stack().live.erase(self);
  // Close before deregistering, and both before the stack may finish.
  usrsctp_close(self->sock);
  usrsctp_deregister_address(self);
  release_stack();
}

std::expected<void, RtcError> SctpAssociation::connect(Instant now) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  if (s.state != SctpState::New) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SCTP already connecting"));
  auto remote = conn_address(&s, s.config.remote_port);
  if (usrsctp_connect(s.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return std::unexpected(sctp_errno("connect"));
  // The association exists now, so its path MTU can be fixed.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  // usrsctp counts the path MTU without the 12-byte common header on AF_CONN.
  params.spp_pathmtu = static_cast<std::uint32_t>(s.config.mtu - kCommonHeader);
  if (!set_option(s.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) return std::unexpected(sctp_errno("path MTU"));
  if (s.state == SctpState::New) s.state = SctpState::Connecting;
  s.next_tick = now + kTick;
  return {};
}

void SctpAssociation::handle_packet(Instant, std::span<const std::uint8_t> packet) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  if (s.state == SctpState::New || s.state == SctpState::Closed) return;
  usrsctp_conninput(&s, packet.data(), packet.size(), 0);
  s.flush_resets();
}

void SctpAssociation::handle_timeout(Instant now) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  auto& st = stack();
  // The timers are the stack's, not ours: advance them by the time since
  // any association last did. An earlier instant (another thread read the
  // clock a little later and ticked first) is already counted.
  if (!st.last_tick) {
    st.last_tick = now;
  } else if (now > *st.last_tick) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *st.last_tick).count();
    if (ms > 0) {
      usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 1 << 30)));
      *st.last_tick += std::chrono::milliseconds(ms);
    }
  }
  s.next_tick = now + kTick;
  s.flush_resets();
}

std::optional<Instant> SctpAssociation::timeout() const {
  std::lock_guard lock(g_mutex);
  const auto st = impl_->state;
  if (st == SctpState::New || st == SctpState::Closed) return std::nullopt;
  return impl_->next_tick;
}

std::optional<std::vector<std::uint8_t>> SctpAssociation::poll_packet() {
  std::lock_guard lock(g_mutex);
  auto& q = impl_->packets;
  if (q.empty()) return std::nullopt;
  auto p = std::move(q.front());
  q.pop_front();
  return p;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  std::lock_guard lock(g_mutex);
  auto& q = impl_->events;
  if (q.empty()) return std::nullopt;
  auto e = std::move(q.front());
  q.pop_front();
  return e;
}

std::expected<bool, RtcError> SctpAssociation::send(std::uint16_t stream, Ppid ppid, std::span<const std::uint8_t> data,
                                                    const ChannelReliability& reliability) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  if (s.state != SctpState::Connected)
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SCTP association not established"));
  if (data.empty()) return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SCTP cannot carry an empty message"));
  if (data.size() > s.send_limit)
    return std::unexpected(sctp_error(fmt::format("message of {} bytes exceeds the send buffer of {}", data.size(), s.send_limit)));
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<std::uint32_t>(ppid));
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.ordered ? 0 : SCTP_UNORDERED);
  if (reliability.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *reliability.max_retransmits;
  } else if (reliability.max_lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *reliability.max_lifetime_ms;
  }
  const auto n = usrsctp_sendv(s.sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
      s.above_low = true;  // a BufferedAmountLow follows once it drains
      return false;
    }
    return std::unexpected(sctp_errno("send"));
  }
  s.buffered += data.size();
  if (s.buffered > s.config.buffered_amount_low) s.above_low = true;
  return true;
}

std::expected<void, RtcError> SctpAssociation::reset_stream(std::uint16_t stream) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  if (s.state != SctpState::Connected)
    return std::unexpected(RtcError(RtcErrorKind::InvalidState, "SCTP association not established"));
  s.pending_resets.insert(stream);
  s.flush_resets();
  return {};
}

void SctpAssociation::shutdown(Instant) {
  auto& s = *impl_;
  std::lock_guard lock(g_mutex);
  if (s.state == SctpState::New || s.state == SctpState::Closed || s.we_shut_down) return;
  s.we_shut_down = true;
  if (s.state == SctpState::Connected) {
    s.state = SctpState::ShuttingDown;
    usrsctp_shutdown(s.sock, SHUT_WR);
  } else {
    s.report_closed(false, "association closed before it was established");
  }
}

SctpState SctpAssociation::state() const noexcept {
  std::lock_guard lock(g_mutex);
  return impl_->state;
}

std::size_t SctpAssociation::buffered_amount() const {
  std::lock_guard lock(g_mutex);
  return impl_->buffered;
}

}  // namespace kz::rtc
