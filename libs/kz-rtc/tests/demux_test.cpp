// The first-byte classifier of RFC 7983 and what it refuses.
#include <gtest/gtest.h>

#include "kz/rtc/demux.hpp"
#include "kz/rtc/stun.hpp"

namespace kz::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Demux, ByFirstByte) {
  const Bytes stun = stun::MessageBuilder(stun::kBinding, stun::Class::Request, stun::random_transaction_id())
                         .finish(std::nullopt, true);
  auto with_first = [](std::uint8_t first, std::uint8_t second, std::size_t size) {
    Bytes b(size, 0);
    b[0] = first;
    if (size > 1) b[1] = second;
    return b;
  };
  struct Row {
    const char* name;
    Bytes bytes;
    std::optional<DatagramKind> kind;
  };
  Bytes stun_no_cookie = stun;
  stun_no_cookie[4] = 0;
  Bytes stun_type_3 = stun;
  stun_type_3[0] = 3;
  const std::vector<Row> rows = {
      {"empty", {}, std::nullopt},
      {"stun", stun, DatagramKind::Stun},
      {"stun first byte 3", stun_type_3, DatagramKind::Stun},
      {"stun without cookie", stun_no_cookie, std::nullopt},
      {"stun header cut", Bytes(stun.begin(), stun.begin() + 19), std::nullopt},
      {"first byte 4", with_first(4, 0, 40), std::nullopt},
      {"first byte 19", with_first(19, 0, 40), std::nullopt},
      {"dtls handshake", with_first(22, 0xfe, 40), DatagramKind::Dtls},
      {"dtls lowest", with_first(20, 0xfe, 13), DatagramKind::Dtls},
      {"dtls highest", with_first(63, 0xfe, 13), DatagramKind::Dtls},
      {"dtls record header cut", with_first(23, 0xfe, 12), std::nullopt},
      {"first byte 64 (ZRTP)", with_first(64, 0, 40), std::nullopt},
      {"first byte 127", with_first(127, 0, 40), std::nullopt},
      {"rtp", with_first(0x80, 96, 40), DatagramKind::Rtp},
      {"rtp marker pt 96", with_first(0x80, 0xE0, 40), DatagramKind::Rtp},
      {"rtp header cut", with_first(0x80, 96, 11), std::nullopt},
      {"rtcp sender report", with_first(0x80, 200, 28), DatagramKind::Rtcp},
      {"rtcp lowest type", with_first(0x81, 192, 8), DatagramKind::Rtcp},
      {"rtcp highest type", with_first(0x81, 223, 8), DatagramKind::Rtcp},
      {"rtcp header cut", with_first(0x80, 201, 7), std::nullopt},
      {"first byte 191", with_first(191, 96, 40), DatagramKind::Rtp},
      {"first byte 192", with_first(192, 96, 40), std::nullopt},
      {"first byte 255", with_first(255, 0, 40), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_datagram(row.bytes), row.kind);
  }
}

}  // namespace
}  // namespace kz::rtc
