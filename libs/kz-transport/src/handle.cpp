#include "kz/transport/handle.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kz::transport {

namespace asio = boost::asio;

TransportHandle::TransportHandle(kz::base::Sender<TransportCommand> commands, kz::base::Receiver<TransportEvent> events,
                                 TransportLimits limits, DtlsFingerprint local_fingerprint)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      limits_(limits),
      local_fingerprint_(local_fingerprint) {}

template <typename T, typename Make>
asio::awaitable<TransportResult<T>> TransportHandle::request(Make make) {
  auto [reply, answer] = kz::base::make_queue<std::expected<T, TransportError>>(1);
  TransportCommand command = make(std::move(reply));
  // A named flag: GCC 12 mishandles temporaries inside co_await expressions.
  const bool queued = co_await commands_.send(std::move(command));
  if (!queued) co_return std::unexpected(TransportError::Closed{});
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(TransportError::Closed{});
  co_return std::move(*result);
}

asio::awaitable<TransportResult<std::string>> TransportHandle::create_offer() {
  return request<std::string>([](ReplySender<std::string> r) { return TransportCommand::CreateOffer{std::move(r)}; });
}

asio::awaitable<TransportResult<std::string>> TransportHandle::accept_offer(std::string_view sdp) {
  if (sdp.size() > limits_.max_sdp)
    co_return std::unexpected(TransportError::TooLarge{"sdp", sdp.size(), limits_.max_sdp});
  auto make = [copy = std::string(sdp)](ReplySender<std::string> r) mutable {
    return TransportCommand::AcceptOffer{std::move(copy), std::move(r)};
  };
  co_return co_await request<std::string>(std::move(make));
}

asio::awaitable<TransportResult<void>> TransportHandle::accept_answer(std::string_view sdp) {
  return request<void>([copy = std::string(sdp)](ReplySender<void> r) mutable {
    return TransportCommand::AcceptAnswer{std::move(copy), std::move(r)};
  });
}

asio::awaitable<TransportResult<void>> TransportHandle::add_remote_candidate(std::string_view candidate) {
  if (candidate.size() > limits_.max_candidate)
    co_return std::unexpected(TransportError::TooLarge{"candidate", candidate.size(), limits_.max_candidate});
  auto make = [copy = std::string(candidate)](ReplySender<void> r) mutable {
    return TransportCommand::AddRemoteCandidate{std::move(copy), std::move(r)};
  };
  co_return co_await request<void>(std::move(make));
}

asio::awaitable<TransportResult<void>> TransportHandle::bind_remote_fingerprint(const Fingerprint32& fingerprint) {
  return request<void>([fingerprint](ReplySender<void> r) {
    return TransportCommand::BindRemoteFingerprint{fingerprint, std::move(r)};
  });
}

asio::awaitable<TransportResult<std::optional<Fingerprint32>>> TransportHandle::sdp_fingerprint() {
  return request<std::optional<Fingerprint32>>(
      [](ReplySender<std::optional<Fingerprint32>> r) { return TransportCommand::SdpFingerprint{std::move(r)}; });
}

asio::awaitable<TransportResult<void>> TransportHandle::send(ChannelKind channel, std::span<const std::uint8_t> data) {
  return request<void>([channel, copy = Bytes(data.begin(), data.end())](ReplySender<void> r) mutable {
    return TransportCommand::Send{channel, std::move(copy), std::move(r)};
  });
}

asio::awaitable<TransportResult<void>> TransportHandle::write_video(std::uint64_t rtp_time,
                                                                   std::span<const std::uint8_t> data) {
  if (data.size() > limits_.max_access_unit)
    co_return std::unexpected(TransportError::TooLarge{"access unit", data.size(), limits_.max_access_unit});
  if (data.empty()) co_return std::unexpected(TransportError::InvalidState{"unidade de acesso vazia"});
  auto make = [rtp_time, copy = Bytes(data.begin(), data.end())](ReplySender<void> r) mutable {
    return TransportCommand::WriteVideo{rtp_time, std::move(copy), std::move(r)};
  };
  co_return co_await request<void>(std::move(make));
}

asio::awaitable<TransportResult<void>> TransportHandle::request_remote_key_frame() {
  return request<void>([](ReplySender<void> r) { return TransportCommand::RequestKeyFrame{std::move(r)}; });
}

asio::awaitable<TransportResult<TransportStats>> TransportHandle::stats() {
  return request<TransportStats>([](ReplySender<TransportStats> r) { return TransportCommand::Stats{std::move(r)}; });
}

asio::awaitable<TransportResult<void>> TransportHandle::close() {
  return request<void>([](ReplySender<void> r) { return TransportCommand::Close{std::move(r)}; });
}

std::string CloseReason::debug_string() const {
  struct V {
    std::string operator()(const Local&) const { return "Local"; }
    std::string operator()(const Remote&) const { return "Remote"; }
    std::string operator()(const FingerprintMismatch&) const { return "FingerprintMismatch"; }
    std::string operator()(const ProtocolViolation& p) const { return "ProtocolViolation(\"" + p.text + "\")"; }
    std::string operator()(const EventBacklog&) const { return "EventBacklog"; }
    std::string operator()(const Failed& f) const { return "Failed(\"" + f.text + "\")"; }
  };
  return std::visit(V{}, value);
}

}  // namespace kz::transport
