// The strict JSON scanner behind json::parse and decode_message. Positions
// follow serde_json: a fault at a byte reports that byte's 1-based column;
// a fault found after a value reports the column of the value's last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kz/proto/json.hpp"

namespace kz::proto::json::detail {

class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : text_(text), remaining_depth_(max_depth) {}

  void skip_ws() noexcept {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++index_;
      } else if (c == '\n') {
        ++index_;
        ++line_;
        line_start_ = index_;
      } else {
        break;
      }
    }
  }
  bool at_end() const noexcept { return index_ >= text_.size(); }
  char peek() const noexcept { return text_[index_]; }
  void bump() noexcept { ++index_; }
  std::size_t index() const noexcept { return index_; }

  // serde's position(): the bytes consumed on the current line.
  // A raw line feed consumed outside white space (always a fault) starts a new line.
  Position consumed() const noexcept {
    if (index_ > line_start_ && text_[index_ - 1] == '\n') return {line_ + 1, 0};
    return {line_, static_cast<std::uint32_t>(index_ - line_start_)};
  }
  // serde's peek_position(): the column of the next byte (or the end).
  Position peeked() const noexcept {
    if (index_ < text_.size() && text_[index_] == '\n') return {line_ + 1, 0};
    std::size_t i = index_ + 1 < text_.size() ? index_ + 1 : text_.size();
    return {line_, static_cast<std::uint32_t>(i - line_start_)};
  }
  Error error_peeked(std::string message) const { return Error(std::move(message), peeked()); }
  Error error_consumed(std::string message) const { return Error(std::move(message), consumed()); }

  // Parses any value at the current place (white space already skipped).
  Status parse_value(Value& out);
  // Parses a string; the current byte must be the opening quotation mark.
  Status parse_string(std::string& out);
  // Enters an array or object: refuses the nesting that exceeds the limit.
  Status enter() {
    if (remaining_depth_ <= 1) return std::unexpected(error_peeked("recursion limit exceeded"));
    --remaining_depth_;
    return {};
  }
  void leave() noexcept { ++remaining_depth_; }

  // Parses the members of an object after its '{' up to and including '}'.
  Status parse_members(Value::Object& members);
  // Expects ':' after a key, with white space around it.
  Status expect_colon();
  // After a member's value: true when another member follows, false on '}'.
  [[nodiscard]] std::expected<bool, Error> next_member();

 private:
  Status parse_number(Value& out);
  Status parse_ident(std::string_view rest);
  Status parse_array(Value::Array& items);
  Status parse_escape(std::string& out);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
  std::size_t remaining_depth_;
};

}  // namespace kz::proto::json::detail
