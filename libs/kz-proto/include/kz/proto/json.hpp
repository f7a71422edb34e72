// Strict JSON: a reader that refuses everything RFC 8259 does not allow (and
// reports faults in serde's words, with line and column), a small DOM that
// keeps object entries in document order (duplicates included, so that the
// record reader can refuse them), record-reading helpers, and a compact writer.
//
// Typical use, reading a record:
//
//   static constexpr json::FieldSpec kFields[] = {{"servers"}, {"trust"}, {"network", false}};
//   auto config = json::read_document(text, [&](json::Value& root) -> std::expected<Config, json::Error> {
//     Config c;
//     auto ok = json::read_record(root, kFields, "struct Config", [&](std::size_t field, json::Value& v)
//                                     -> json::Status {
//       switch (field) {
//         case 0: return read_servers(v, c.servers);
//         ...
//       }
//     });
//     if (!ok) return std::unexpected(ok.error());
//     return c;
//   });
//   // config.error().display() -> "missing field `servers` at line 1 column 2"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kz/base/variant_ref.hpp"

namespace kz::proto::json {

// A place in the text: line from 1, column in bytes within the line. Column 0
// means "before the first byte of the line" (serde's convention).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reader or writer fault. The message is English (serde's wording); the
// position, when known, is appended by display().
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), position_(at) {}

  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }
  // "<message> at line <l> column <c>", or the message alone without a position.
  std::string display() const;

  // Gives the error a place unless it already has one (the innermost place wins).
  Error& locate(Position at) {
    if (!position_) position_ = at;
    return *this;
  }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

using Status = std::expected<void, Error>;

// A JSON number as the reader classifies it: a non-negative integer that fits
// 64 bits, a negative integer that fits 64 bits, or anything else as a double
// (fractions, exponents, "-0" and integers beyond 64 bits).
class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  static Number from_unsigned(std::uint64_t v) noexcept { return Number(Kind::Unsigned, v, 0, 0.0); }
  static Number from_negative(std::int64_t v) noexcept { return Number(Kind::Negative, 0, v, 0.0); }
  static Number from_float(double v) noexcept { return Number(Kind::Float, 0, 0, v); }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t as_unsigned() const noexcept { return u_; }
  std::int64_t as_negative() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  // The value as a double, whatever its kind.
  double to_double() const noexcept;
  friend bool operator==(const Number&, const Number&) = default;

 private:
  Number(Kind k, std::uint64_t u, std::int64_t i, double f) : kind_(k), u_(u), i_(i), f_(f) {}
  Kind kind_ = Kind::Unsigned;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0.0;
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value();
  Value(std::nullptr_t);
  explicit Value(bool b);
  explicit Value(Number n);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_object() const noexcept { return type() == Type::Object; }
  bool is_array() const noexcept { return type() == Type::Array; }

  // Unchecked access: call only after testing type().
  bool get_bool() const noexcept { return kz::base::variant_ref<bool>(data_); }
  const Number& get_number() const noexcept { return kz::base::variant_ref<Number>(data_); }
  const std::string& get_string() const { return std::get<std::string>(data_); }
  std::string& get_string() { return std::get<std::string>(data_); }
  const Array& get_array() const noexcept { return kz::base::variant_ref<Array>(data_); }
  Array& get_array() noexcept { return kz::base::variant_ref<Array>(data_); }
  const Object& get_object() const noexcept { return kz::base::variant_ref<Object>(data_); }
  Object& get_object() noexcept { return kz::base::variant_ref<Object>(data_); }

  // First byte and last byte of the value in the text (both 1-based columns).
  Position start() const noexcept { return start_; }
  Position end() const noexcept { return end_; }
  void set_span(Position start, Position end) noexcept {
    start_ = start;
    end_ = end;
  }

  // Structural equality (positions are not compared).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
  Position start_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quotation mark
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

struct ParseOptions {
  // Arrays and objects nested this deep are refused; the outermost one is depth 1.
  std::size_t max_depth = 128;
};

// Parses one JSON text; only space, tab, line feed and carriage return may follow the value.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// Parses one value, hands it to `reader`, and only then checks for trailing
// characters, so a record fault is reported before trailing garbage (serde's order).
// `reader` is called as reader(Value&) and returns std::expected<T, Error>.
template <class F>
auto read_document(std::string_view text, F&& reader, const ParseOptions& options = {})
    -> decltype(reader(std::declval<Value&>()));

// ---- Reading values, with serde's texts. Every error carries the value's place.

// serde's "unexpected" text for a value: "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
// "invalid type: <describe>, expected <expected>"
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: <describe>, expected <expected>"
Error invalid_value(const Value& value, std::string_view expected);
// Any message, placed at the end of the value.
Error custom(const Value& value, std::string message);
// "unknown variant `<value>`, expected <one_of(variants)>" (value escaped).
Error unknown_variant(const Value& value, std::string_view text, std::span<const std::string_view> variants);

[[nodiscard]] std::expected<bool, Error> read_bool(const Value& value);
[[nodiscard]] std::expected<std::uint64_t, Error> read_u64(const Value& value);
[[nodiscard]] std::expected<std::uint32_t, Error> read_u32(const Value& value);
[[nodiscard]] std::expected<std::uint16_t, Error> read_u16(const Value& value);
[[nodiscard]] std::expected<std::uint8_t, Error> read_u8(const Value& value);
[[nodiscard]] std::expected<std::size_t, Error> read_usize(const Value& value);
[[nodiscard]] std::expected<std::int64_t, Error> read_i64(const Value& value);
[[nodiscard]] std::expected<std::int32_t, Error> read_i32(const Value& value);
// Any number, integer or not.
[[nodiscard]] std::expected<double, Error> read_f64(const Value& value);
[[nodiscard]] std::expected<float, Error> read_f32(const Value& value);
[[nodiscard]] std::expected<std::string_view, Error> read_str(const Value& value);
// Moves the text out of the value (the value is left empty).
[[nodiscard]] std::expected<std::string, Error> take_string(Value& value);

// Calls on_element(std::size_t index, Value&) -> Status for each element of an array.
template <class F>
Status read_array(Value& value, F&& on_element);

// One field of a record: its key and whether it must be present.
struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (serde's list of alternatives).
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::span<const FieldSpec> fields);

// Reads an object as a record: walks its entries in order, refusing a key that
// is not a field ("unknown field `k`, expected ...") or that comes twice
// ("duplicate field `k`"); after the last entry, reports the first required
// field, in field order, that was absent ("missing field `f`").
class RecordReader {
 public:
  // Fails with "invalid type: ..., expected <expecting>" unless the value is an object.
  [[nodiscard]] static std::expected<RecordReader, Error> open(Value& value, std::span<const FieldSpec> fields,
                                                 std::string_view expecting);
  // Moves to the next entry: true with field() and value() set, false after the last.
  [[nodiscard]] std::expected<bool, Error> next();
  std::size_t field() const noexcept { return field_; }
  Value& value() noexcept;
  bool seen(std::size_t field) const noexcept { return (seen_ >> field) & 1U; }
  // The missing-field check, after next() has returned false.
  Status finish() const;

 private:
  RecordReader(Value& value, std::span<const FieldSpec> fields) : object_(&value), fields_(fields) {}
  Value* object_;
  std::span<const FieldSpec> fields_;
  std::size_t cursor_ = 0;
  std::size_t field_ = 0;
  std::uint64_t seen_ = 0;  // at most 64 fields per record
};

// Reads a record in one call: on_field(std::size_t field, Value&) -> Status runs
// for each entry; an error it returns without a place gets the value's place.
template <class F>
Status read_record(Value& value, std::span<const FieldSpec> fields, std::string_view expecting, F&& on_field);

// ---- Writing.

// Appends `text` as a JSON string with minimal escaping: \" \\ \b \t \n \f \r,
// other controls as \u00XX (lower-case hex), everything else copied as is.
// Returns false (and appends nothing) when the text is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

// A compact writer (no white space). Commas are placed automatically.
//   Writer w; w.begin_object().key("a").u64(1).key("b").string("x").end_object();
//   auto text = std::move(w).finish();  // {"a":1,"b":"x"}
class Writer {
 public:
  explicit Writer(std::size_t reserve = 128);
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& value(const Value& v);
  // Bytes written so far (for callers that must wipe a buffer holding a secret).
  std::string& buffer() noexcept { return out_; }
  // The text, or the first fault (a string that is not UTF-8, a non-finite number).
  [[nodiscard]] std::expected<std::string, Error> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one flag per open array/object: nothing written yet
  bool after_key_ = false;
  std::optional<Error> error_;
};

// serde_json's text of a double ("1.0", "1e16", "1.8446744073709552e19", "-0.0").
std::string format_double(double v);

// Escapes a text for display inside an error message: backslash, control
// characters and invisible format characters become \\ and \u{..}; the rest is kept.
std::string escape_for_display(std::string_view text);
// The same inside double quotes, with '"' escaped too: the one form in which
// untrusted text goes into logs and debug output.
std::string quote_for_display(std::string_view text);

// ---- Template definitions.

namespace detail {
class Parser;
[[nodiscard]]
std::expected<Value, Error> parse_prefix(std::string_view text, const ParseOptions& options, std::size_t& consumed,
                                         Position& end);
Status check_trailing(std::string_view text, std::size_t consumed, Position at);
}  // namespace detail

template <class F>
auto read_document(std::string_view text, F&& reader, const ParseOptions& options)
    -> decltype(reader(std::declval<Value&>())) {
  std::size_t consumed = 0;
  Position end;
  auto value = detail::parse_prefix(text, options, consumed, end);
  if (!value) return std::unexpected(std::move(value.error()));
  auto result = reader(*value);
  if (!result) return result;
  if (auto t = detail::check_trailing(text, consumed, end); !t) return std::unexpected(std::move(t.error()));
  return result;
}

template <class F>
Status read_array(Value& value, F&& on_element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  auto& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Status s = on_element(i, items[i]);
    if (!s) return std::unexpected(std::move(s.error().locate(items[i].end())));
  }
  return {};
}

template <class F>
Status read_record(Value& value, std::span<const FieldSpec> fields, std::string_view expecting, F&& on_field) {
  auto reader = RecordReader::open(value, fields, expecting);
  if (!reader) return std::unexpected(std::move(reader.error()));
  for (;;) {
    auto more = reader->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Status s = on_field(reader->field(), reader->value());
    if (!s) return std::unexpected(std::move(s.error().locate(reader->value().end())));
  }
  return reader->finish();
}

}  // namespace kz::proto::json
