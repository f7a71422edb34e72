// The operator's remote-input messages on the control data channel: one JSON
// text each, in object form {"t": "m", "seq": 1, "x": 0.5, "y": 0.5} or array
// form ["m", 1, 0.5, 0.5].
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kz::input {

// Main (left), auxiliary (middle), secondary (right); written "0", "1", "2".
enum class Button : std::uint8_t { Main = 0, Auxiliary = 1, Secondary = 2 };

struct InputMsg {
  struct Move {
    std::uint64_t seq = 0;
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct ButtonMsg {
    bool down = false;
    Button b = Button::Main;
    friend bool operator==(const ButtonMsg&, const ButtonMsg&) = default;
  };
  struct Wheel {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct Key {
    bool down = false;
    std::string code;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };

  // In the order of the tags "m", "b", "w", "k", "r".
  using Value = std::variant<Move, ButtonMsg, Wheel, Key, ReleaseAll>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  InputMsg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant
  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const noexcept { return std::get_if<T>(&value); }
  friend bool operator==(const InputMsg&, const InputMsg&) = default;
};

// The reader's description of what was wrong; nothing depends on its wording.
struct InputDecodeError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

[[nodiscard]] std::expected<InputMsg, InputDecodeError> decode_input_msg(std::string_view text);

// Object form with "t" first, then the fields in declared order.
std::string encode_input_msg(const InputMsg& message);

}  // namespace kz::input
