// parse_sdp on arbitrary text; whatever parses must write back to a text that
// parses as the same description, and answering it must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kz/rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sdp = kz::rtc::parse_sdp(text);
  if (!sdp) return 0;
  const std::string written = kz::rtc::write_sdp(*sdp);
  auto reread = kz::rtc::parse_sdp(written);
  if (!reread || !(*reread == *sdp)) std::abort();

  kz::rtc::AnswerParams params;
  params.ice_ufrag = "fuzz";
  params.ice_pwd = "fuzzfuzzfuzzfuzzfuzzfu";
  params.fingerprint = kz::rtc::Fingerprint{"sha-256", std::vector<std::uint8_t>(32, 1)};
  if (auto answer = kz::rtc::build_answer(*sdp, params)) {
    // Our answer is always well-formed SDP.
    auto again = kz::rtc::parse_sdp(kz::rtc::write_sdp(answer->sdp));
    if (!again || !(*again == answer->sdp)) std::abort();
  }
  (void)kz::rtc::accept_answer(*sdp, *sdp);
  return 0;
}
