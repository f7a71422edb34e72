// A SendInput seam that keeps every call's records and answers the
// virtual-desktop metrics from a rectangle the test sets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kz/platform/send_input.hpp"

namespace kz::input::test {

struct RecordApi final : kz::platform::InputApi {
  struct Call {
    std::vector<kz::platform::Input> records;
    int size = 0;
  };
  std::vector<Call> calls;
  int vleft = 0, vtop = 0, vwidth = 1920, vheight = 1080;
  // What send_input reports as inserted; none: all of them.
  std::optional<std::uint32_t> inserted;

  std::uint32_t send_input(std::uint32_t count, const kz::platform::Input* inputs, int size) override {
    calls.push_back({{inputs, inputs + count}, size});
    return inserted.value_or(count);
  }
  int get_system_metrics(int index) override {
    switch (index) {
      case kz::platform::SM_XVIRTUALSCREEN: return vleft;
      case kz::platform::SM_YVIRTUALSCREEN: return vtop;
      case kz::platform::SM_CXVIRTUALSCREEN: return vwidth;
      case kz::platform::SM_CYVIRTUALSCREEN: return vheight;
      default: return 0;
    }
  }
  std::vector<kz::platform::Input> all_records() const {
    std::vector<kz::platform::Input> out;
    for (const auto& c : calls) out.insert(out.end(), c.records.begin(), c.records.end());
    return out;
  }
};

}  // namespace kz::input::test
