// DATA_CHANNEL_OPEN / ACK: the RFC 8832 layout byte for byte, every channel
// type both ways, and refusal of truncated or inconsistent input.
#include <gtest/gtest.h>

#include "kz/rtc/dcep.hpp"

namespace kz::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Dcep, OpenHasTheRfcLayout) {
  // An open as a browser sends it for "kz-ctl": ordered, reliable, priority 256.
  const Bytes wire{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
                   'k',  'z',  '-',  'c',  't',  'l'};
  auto m = parse_dcep(wire);
  ASSERT_TRUE(m) << m.error().display();
  const auto& open = std::get<DcepOpen>(*m);
  EXPECT_EQ(open.label, "kz-ctl");
  EXPECT_EQ(open.protocol, "");
  EXPECT_EQ(open.priority, 256);
  EXPECT_EQ(open.reliability, ChannelReliability{});
  EXPECT_EQ(write_dcep(*m).value(), wire);
  EXPECT_EQ(write_dcep(DcepAck{}).value(), Bytes{0x02});
  EXPECT_TRUE(std::holds_alternative<DcepAck>(parse_dcep(Bytes{0x02}).value()));
}

TEST(Dcep, EveryChannelTypeRoundTrips) {
  struct Row {
    ChannelReliability reliability;
    std::uint8_t type;
    std::uint32_t param;
  };
  const Row rows[] = {
      {{true, std::nullopt, std::nullopt}, 0x00, 0},
      {{false, std::nullopt, std::nullopt}, 0x80, 0},
      {{true, 0u, std::nullopt}, 0x01, 0},
      {{false, 7u, std::nullopt}, 0x81, 7},
      {{true, std::nullopt, 1500u}, 0x02, 1500},
      {{false, std::nullopt, 0xffffffffu}, 0x82, 0xffffffff},
  };
  for (const auto& row : rows) {
    DcepOpen open{row.reliability, 0x1234, "label \xc3\xa9", "proto"};
    auto wire = write_dcep(open).value();
    ASSERT_GE(wire.size(), 12u);
    EXPECT_EQ(wire[1], row.type);
    EXPECT_EQ((std::uint32_t{wire[4]} << 24 | wire[5] << 16 | wire[6] << 8 | wire[7]), row.param);
    auto back = parse_dcep(wire);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(std::get<DcepOpen>(*back), open) << int(row.type);
  }
  // Reliable types ignore whatever the parameter says.
  Bytes reliable_with_param{0x03, 0x00, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(std::get<DcepOpen>(parse_dcep(reliable_with_param).value()).reliability, ChannelReliability{});
}

TEST(Dcep, MalformedInputIsRefused) {
  const Bytes valid = write_dcep(DcepOpen{{}, 0, "ab", "c"}).value();
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"unknown message type", {0x04}},
      {"ack with a body", {0x02, 0x00}},
      {"header cut short", Bytes(valid.begin(), valid.begin() + 11)},
      {"label cut short", Bytes(valid.begin(), valid.end() - 2)},
      {"one byte too many", [&] { auto b = valid; b.push_back(0); return b; }()},
      {"label length past the end", [&] { auto b = valid; b[9] = 0xff; return b; }()},
      {"protocol length past the end", [&] { auto b = valid; b[10] = 0xff; b[11] = 0xff; return b; }()},
      {"unknown channel type", [&] { auto b = valid; b[1] = 0x03; return b; }()},
      {"unknown unordered type", [&] { auto b = valid; b[1] = 0x84; return b; }()},
  };
  for (const auto& [what, bytes] : cases) {
    auto m = parse_dcep(bytes);
    EXPECT_FALSE(m) << what;
    if (!m) {
      EXPECT_EQ(m.error().kind, RtcErrorKind::Parse) << what;
    }
  }
  EXPECT_FALSE(write_dcep(DcepOpen{{true, 1u, 2u}, 0, "x", ""}));
  EXPECT_FALSE(write_dcep(DcepOpen{{}, 0, std::string(65536, 'x'), ""}));
  EXPECT_TRUE(write_dcep(DcepOpen{{}, 0, std::string(65535, 'x'), std::string(65535, 'y')}));
}

}  // namespace
}  // namespace kz::rtc
