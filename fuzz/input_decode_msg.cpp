// The remote-input decoder on arbitrary bytes: it must refuse or decode, and
// what it decodes must survive the encoder and decode to the same message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kz/input/input_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = kz::input::decode_input_msg(text);
  if (!message) return 0;
  // Non-finite coordinates have no JSON form; everything else round-trips.
  if (const auto* move = message->get<kz::input::InputMsg::Move>())
    if (!std::isfinite(move->x) || !std::isfinite(move->y)) return 0;
  auto again = kz::input::decode_input_msg(kz::input::encode_input_msg(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
