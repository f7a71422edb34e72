// The input sink of the configured monitor on this desktop: the monitor
// list of the X display (the order the capture uses), the monitor at the
// configured index, injection through XTest. After a change of the screen
// configuration the sink takes the same index's rectangle again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "kz/encode/media_error.hpp"
#include "kz/input/input_sink.hpp"

namespace kovra_wz {

// Fails with "monitores: {}" when the display or its monitors cannot be read
// and "monitor não encontrado" when there is no monitor at that index.
std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> open_desktop_input_sink(
    std::uint64_t monitor);

}  // namespace kovra_wz
