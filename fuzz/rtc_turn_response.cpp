// The TURN client's reading of server datagrams on arbitrary bytes: the
// strict response parser and ChannelData framing must stay within the
// input, and a client fed the bytes must never report data outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kz/rtc/turn.hpp"

using namespace kz::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto r = turn::parse_response(in)) {
    for (const auto& a : r->message.attributes())
      if (a.offset + a.length > size) std::abort();
  }
  if (auto cd = turn::parse_channel_data(in)) {
    if (cd->data.data() < data || cd->data.data() + cd->data.size() > data + size) std::abort();
  }
  static const SocketAddr local{IpAddr::v4(127, 0, 0, 1), 5000}, server{IpAddr::v4(127, 0, 0, 1), 3478};
  turn::Client c(local, server, turn::Credentials("U", "P"));
  (void)c.poll(0);
  (void)c.next_transmit();
  const auto got = c.receive(in, 1);
  if (const auto* pd = std::get_if<turn::PeerData>(&got))
    if (pd->offset + pd->length > size) std::abort();
  (void)c.poll(2);
  return 0;
}
