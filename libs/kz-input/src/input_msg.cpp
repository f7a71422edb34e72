#include "kz/input/input_msg.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "kz/base/try.hpp"
#include "kz/proto/json.hpp"

namespace kz::input {
namespace {

namespace json = kz::proto::json;
using Result = std::expected<InputMsg, json::Error>;

constexpr std::string_view kTags[] = {"m", "b", "w", "k", "r"};
// Field names per tag, in declared order.
constexpr std::string_view kFields[5][3] = {
    {"seq", "x", "y"},
    {"down", "b", ""},
    {"dx", "dy", ""},
    {"down", "code", ""},
    {"", "", ""},
};
constexpr std::size_t kFieldCount[] = {3, 2, 2, 2, 0};

std::expected<Button, json::Error> read_button(const json::Value& v) {
  auto from_text = [&](std::string_view t) -> std::expected<Button, json::Error> {
    if (t == "0") return Button::Main;
    if (t == "1") return Button::Auxiliary;
    if (t == "2") return Button::Secondary;
    static constexpr std::string_view kNames[] = {"0", "1", "2"};
    return std::unexpected(json::unknown_variant(v, t, kNames));
  };
  if (v.is_string()) return from_text(v.get_string());
  if (v.is_object()) {
    const auto& members = v.get_object();
    if (members.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    const auto& inner = members.front().value;
    bool unit = inner.is_null() || (inner.is_object() && inner.get_object().empty());
    if (!unit) return std::unexpected(json::invalid_type(inner, "unit variant"));
    return from_text(members.front().key);
  }
  return std::unexpected(json::invalid_type(v, "enum Button"));
}

// Builds the variant from its field values in declared order.
Result build(std::size_t tag, std::array<const json::Value*, 3> f) {
  switch (tag) {
    case 0: {
      KZ_TRY_ASSIGN(auto seq, json::read_u64(*f[0]));
      KZ_TRY_ASSIGN(auto x, json::read_f64(*f[1]));
      KZ_TRY_ASSIGN(auto y, json::read_f64(*f[2]));
      return InputMsg::Move{seq, x, y};
    }
    case 1: {
      KZ_TRY_ASSIGN(auto down, json::read_bool(*f[0]));
      KZ_TRY_ASSIGN(auto b, read_button(*f[1]));
      return InputMsg::ButtonMsg{down, b};
    }
    case 2: {
      KZ_TRY_ASSIGN(auto dx, json::read_i32(*f[0]));
      KZ_TRY_ASSIGN(auto dy, json::read_i32(*f[1]));
      return InputMsg::Wheel{dx, dy};
    }
    case 3: {
      KZ_TRY_ASSIGN(auto down, json::read_bool(*f[0]));
      KZ_TRY_ASSIGN(auto code, json::read_str(*f[1]));
      return InputMsg::Key{down, std::string(code)};
    }
    default: return InputMsg::ReleaseAll{};
  }
}

std::expected<std::size_t, json::Error> read_tag(const json::Value& v) {
  KZ_TRY_ASSIGN(auto text, json::read_str(v));
  for (std::size_t i = 0; i < std::size(kTags); ++i)
    if (text == kTags[i]) return i;
  return std::unexpected(json::unknown_variant(v, text, kTags));
}

Result read_object(const json::Value& v) {
  const json::Value* tag_value = nullptr;
  for (const auto& m : v.get_object()) {
    if (m.key != "t") continue;
    if (tag_value) return std::unexpected(json::Error("duplicate field `t`").locate(m.key_end));
    tag_value = &m.value;
  }
  if (!tag_value) return std::unexpected(json::custom(v, "missing field `t`"));
  KZ_TRY_ASSIGN(auto tag, read_tag(*tag_value));

  std::array<const json::Value*, 3> found{};
  const auto& names = kFields[tag];
  for (const auto& m : v.get_object()) {
    for (std::size_t i = 0; i < kFieldCount[tag]; ++i) {
      if (m.key != names[i]) continue;
      if (found[i]) return std::unexpected(json::Error(fmt::format("duplicate field `{}`", m.key)).locate(m.key_end));
      found[i] = &m.value;
    }
  }
  for (std::size_t i = 0; i < kFieldCount[tag]; ++i)
    if (!found[i]) return std::unexpected(json::custom(v, fmt::format("missing field `{}`", names[i])));
  return build(tag, found);
}

Result read_array(const json::Value& v) {
  const auto& items = v.get_array();
  if (items.empty()) return std::unexpected(json::custom(v, "invalid length 0, expected a tag"));
  KZ_TRY_ASSIGN(auto tag, read_tag(items.front()));
  std::size_t want = kFieldCount[tag];
  if (items.size() - 1 != want)
    return std::unexpected(json::custom(
        v, fmt::format("invalid length {}, expected {} fields after the tag", items.size() - 1, want)));
  std::array<const json::Value*, 3> f{};
  for (std::size_t i = 0; i < want; ++i) f[i] = &items[i + 1];
  return build(tag, f);
}

}  // namespace

std::expected<InputMsg, InputDecodeError> decode_input_msg(std::string_view text) {
  auto result = json::read_document(text, [](json::Value& root) -> Result {
    if (root.is_object()) return read_object(root);
    if (root.is_array()) return read_array(root);
    return std::unexpected(json::invalid_type(root, "internally tagged enum InputMsg"));
  });
  if (!result) return std::unexpected(InputDecodeError{result.error().display()});
  return std::move(*result);
}

std::string encode_input_msg(const InputMsg& message) {
  struct V {
    std::string operator()(const InputMsg::Move& m) const {
      // Shortest text that reads back as the same double; JSON has no infinity.
      auto number = [](double d) { return std::isfinite(d) ? fmt::format("{}", d) : std::string("null"); };
      return fmt::format(R"({{"t":"m","seq":{},"x":{},"y":{}}})", m.seq, number(m.x), number(m.y));
    }
    std::string operator()(const InputMsg::ButtonMsg& m) const {
      return fmt::format(R"({{"t":"b","down":{},"b":"{}"}})", m.down, static_cast<int>(m.b));
    }
    std::string operator()(const InputMsg::Wheel& m) const {
      return fmt::format(R"({{"t":"w","dx":{},"dy":{}}})", m.dx, m.dy);
    }
    std::string operator()(const InputMsg::Key& m) const {
      std::string code;
      for (char c : m.code) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          code += '\\';
          code += c;
        } else if (u < 0x20) {
          code += fmt::format("\\u{:04x}", u);
        } else {
          code += c;
        }
      }
      return fmt::format(R"({{"t":"k","down":{},"code":"{}"}})", m.down, code);
    }
    std::string operator()(const InputMsg::ReleaseAll&) const { return R"({"t":"r"})"; }
  };
  return std::visit(V{}, message.value);
}

}  // namespace kz::input
