#include "kz/input/key_table.hpp"

#include <algorithm>
#include <array>

namespace kz::input {
namespace {

constexpr KeyTableEntry k(std::string_view code, std::uint16_t scan, bool extended = false) {
  return {code, {scan, extended}};
}
constexpr bool kExt = true;

constexpr std::array kTable = {
    k("Escape", 0x01),          k("Digit1", 0x02),         k("Digit2", 0x03),
    k("Digit3", 0x04),          k("Digit4", 0x05),         k("Digit5", 0x06),
    k("Digit6", 0x07),          k("Digit7", 0x08),         k("Digit8", 0x09),
    k("Digit9", 0x0A),          k("Digit0", 0x0B),         k("Minus", 0x0C),
    k("Equal", 0x0D),           k("Backspace", 0x0E),      k("Tab", 0x0F),
    k("KeyQ", 0x10),            k("KeyW", 0x11),           k("KeyE", 0x12),
    k("KeyR", 0x13),            k("KeyT", 0x14),           k("KeyY", 0x15),
    k("KeyU", 0x16),            k("KeyI", 0x17),           k("KeyO", 0x18),
    k("KeyP", 0x19),            k("BracketLeft", 0x1A),    k("BracketRight", 0x1B),
    k("Enter", 0x1C),           k("NumpadEnter", 0x1C, kExt), k("ControlLeft", 0x1D),
    k("ControlRight", 0x1D, kExt), k("KeyA", 0x1E),        k("KeyS", 0x1F),
    k("KeyD", 0x20),            k("KeyF", 0x21),           k("KeyG", 0x22),
    k("KeyH", 0x23),            k("KeyJ", 0x24),           k("KeyK", 0x25),
    k("KeyL", 0x26),            k("Semicolon", 0x27),      k("Quote", 0x28),
    k("Backquote", 0x29),       k("ShiftLeft", 0x2A),      k("Backslash", 0x2B),
    k("KeyZ", 0x2C),            k("KeyX", 0x2D),           k("KeyC", 0x2E),
    k("KeyV", 0x2F),            k("KeyB", 0x30),           k("KeyN", 0x31),
    k("KeyM", 0x32),            k("Comma", 0x33),          k("Period", 0x34),
    k("Slash", 0x35),           k("NumpadDivide", 0x35, kExt), k("ShiftRight", 0x36),
    k("NumpadMultiply", 0x37),  k("PrintScreen", 0x37, kExt), k("AltLeft", 0x38),
    k("AltRight", 0x38, kExt),  k("Space", 0x39),          k("CapsLock", 0x3A),
    k("F1", 0x3B),              k("F2", 0x3C),             k("F3", 0x3D),
    k("F4", 0x3E),              k("F5", 0x3F),             k("F6", 0x40),
    k("F7", 0x41),              k("F8", 0x42),             k("F9", 0x43),
    k("F10", 0x44),             k("NumLock", 0x45, kExt),  k("ScrollLock", 0x46),
    k("Numpad7", 0x47),         k("Home", 0x47, kExt),     k("Numpad8", 0x48),
    k("ArrowUp", 0x48, kExt),   k("Numpad9", 0x49),        k("PageUp", 0x49, kExt),
    k("NumpadSubtract", 0x4A),  k("Numpad4", 0x4B),        k("ArrowLeft", 0x4B, kExt),
    k("Numpad5", 0x4C),         k("Numpad6", 0x4D),        k("ArrowRight", 0x4D, kExt),
    k("NumpadAdd", 0x4E),       k("Numpad1", 0x4F),        k("End", 0x4F, kExt),
    k("Numpad2", 0x50),         k("ArrowDown", 0x50, kExt), k("Numpad3", 0x51),
    k("PageDown", 0x51, kExt),  k("Numpad0", 0x52),        k("Insert", 0x52, kExt),
    k("NumpadDecimal", 0x53),   k("Delete", 0x53, kExt),   k("IntlBackslash", 0x56),
    k("F11", 0x57),             k("F12", 0x58),            k("MetaLeft", 0x5B, kExt),
    k("MetaRight", 0x5C, kExt), k("ContextMenu", 0x5D, kExt), k("IntlRo", 0x73),
    k("NumpadComma", 0x7E),
};
static_assert(kTable.size() == 106);

// The same entries ordered by name, for the lookup.
constexpr auto kByName = [] {
  auto sorted = kTable;
  std::ranges::sort(sorted, {}, &KeyTableEntry::code);
  return sorted;
}();

}  // namespace

std::optional<ScanCode> key_code_to_scan(std::string_view code) noexcept {
  auto it = std::ranges::lower_bound(kByName, code, {}, &KeyTableEntry::code);
  if (it == kByName.end() || it->code != code) return std::nullopt;
  return it->scan;
}

std::span<const KeyTableEntry> key_table() noexcept { return kTable; }

}  // namespace kz::input
