// Reading from one signalling connection: Beast's frames, or the raw TLS
// bytes once the script has gone silent.
#include <array>
#include <string>

#include "signaling_conn.hpp"

namespace kz::tools {

asio::awaitable<void> SignalingDouble::Conn::read_silently() {
  std::string data;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [ec, n] = co_await socket.next_layer().async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return;
    data.append(chunk.data(), n);
    for (;;) {
      if (data.size() < 2) break;
      const auto b0 = static_cast<unsigned char>(data[0]);
      const auto b1 = static_cast<unsigned char>(data[1]);
      std::size_t pos = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (data.size() < 4) break;
        len = (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
        pos = 4;
      } else if (len == 127) {
        if (data.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(data[2 + i]);
        pos = 10;
      }
      const bool masked = (b1 & 0x80) != 0;
      std::array<unsigned char, 4> mask{};
      if (masked) {
        if (data.size() < pos + 4) break;
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(data[pos + i]);
        pos += 4;
      }
      if (data.size() < pos + len) break;
      std::string payload = data.substr(pos, len);
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      data.erase(0, pos + len);
      switch (b0 & 0x0f) {
        case 0x1: record([&](SignalingConnection& c) { c.texts.push_back(payload); }); break;
        case 0x2: record([](SignalingConnection& c) { ++c.binary_frames; }); break;
        case 0x8: {
          std::uint16_t code = 1005;
          if (payload.size() >= 2)
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
          record([&](SignalingConnection& c) {
            if (!c.close_code) c.close_code = code;
          });
          break;
        }
        case 0x9: record([](SignalingConnection& c) { ++c.pings; }); break;
        default: break;
      }
    }
  }
}

asio::awaitable<SignalingDouble::Conn::Transfer> SignalingDouble::Conn::read_message(beast::flat_buffer& into) {
  co_return co_await socket.async_read(into, kNoThrow);
}

asio::awaitable<void> SignalingDouble::Conn::read_loop() {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await read_message(buffer);
    (void)n;
    if (ec) co_return;
    const bool binary = socket.got_binary();
    std::string text = beast::buffers_to_string(buffer.cdata());
    record([&](SignalingConnection& c) {
      if (binary) {
        ++c.binary_frames;
      } else {
        c.texts.push_back(std::move(text));
      }
    });
  }
}

}  // namespace kz::tools
