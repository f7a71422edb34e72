// decode_message on arbitrary bytes; whatever decodes must encode, and the
// encoded text must decode to an equal message and re-encode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kz/proto/json.hpp"
#include "kz/proto/message.hpp"

namespace {
constexpr std::size_t kMax = 278528;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The generic reader must never crash either, and what it reads must write
  // back to a text that reads as the same document.
  if (auto doc = kz::proto::json::parse(text)) {
    kz::proto::json::Writer w;
    w.value(*doc);
    auto written = std::move(w).finish();
    if (!written) std::abort();
    auto reread = kz::proto::json::parse(*written);
    if (!reread || !(*reread == *doc)) std::abort();
  }

  auto message = kz::proto::decode_message(text, kMax);
  if (!message) return 0;
  auto encoded = kz::proto::encode_message(*message, kMax * 2);
  if (!encoded) std::abort();
  auto again = kz::proto::decode_message(*encoded, kMax * 2);
  if (!again || !(*again == *message)) std::abort();
  auto encoded_again = kz::proto::encode_message(*again, kMax * 2);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
