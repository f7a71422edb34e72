#include "kz/proto/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "json_parser.hpp"
#include "utf8.hpp"

namespace kz::proto {

namespace detail {
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
}  // namespace detail

namespace json {

std::string Error::display() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

double Number::to_double() const noexcept {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Negative: return static_cast<double>(i_);
    case Kind::Float: break;
  }
  return f_;
}

// ---------------------------------------------------------------- parser

namespace detail {

namespace {
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }


int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Status Parser::parse_value(Value& out) {
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
  const Position start = peeked();
  const char c = peek();
  switch (c) {
    case '"': {
      std::string s;
      if (auto r = parse_string(s); !r) return r;
      out = Value(std::move(s));
      break;
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      bump();
      Value::Object members;
      auto r = parse_members(members);
      leave();
      if (!r) return r;
      out = Value(std::move(members));
      break;
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      bump();
      Value::Array items;
      auto r = parse_array(items);
      leave();
      if (!r) return r;
      out = Value(std::move(items));
      break;
    }
    case 't':
      bump();
      if (auto r = parse_ident("rue"); !r) return r;
      out = Value(true);
      break;
    case 'f':
      bump();
      if (auto r = parse_ident("alse"); !r) return r;
      out = Value(false);
      break;
    case 'n':
      bump();
      if (auto r = parse_ident("ull"); !r) return r;
      out = Value(nullptr);
      break;
    default:
      if (c == '-' || is_digit(c)) {
        if (auto r = parse_number(out); !r) return r;
        break;
      }
      return std::unexpected(error_peeked("expected value"));
  }
  out.set_span(start, consumed());
  return {};
}

Status Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
    const char c = peek();
    bump();
    if (c != expected) return std::unexpected(error_consumed("expected ident"));
  }
  return {};
}

Status Parser::parse_number(Value& out) {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    bump();
  }
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool is_float = false;
  std::size_t int_digits = 0;  // significant digits before the point
  if (peek() == '0') {
    bump();
    if (!at_end() && is_digit(peek())) return std::unexpected(error_peeked("invalid number"));
  } else if (is_digit(peek())) {
    while (!at_end() && is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow) {
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          magnitude = magnitude * 10 + d;
        }
      }
      ++int_digits;
      bump();
    }
  } else {
    return std::unexpected(error_peeked("invalid number"));
  }
  std::size_t leading_fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    bump();
    if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
    if (!is_digit(peek())) return std::unexpected(error_peeked("invalid number"));
    while (!at_end() && is_digit(peek())) {
      if (peek() != '0') fraction_nonzero = true;
      if (!fraction_nonzero) ++leading_fraction_zeros;
      bump();
    }
  }
  std::int64_t exponent = 0;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    bump();
    bool exp_negative = false;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      exp_negative = peek() == '-';
      bump();
    }
    if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
    if (!is_digit(peek())) return std::unexpected(error_peeked("invalid number"));
    while (!at_end() && is_digit(peek())) {
      if (exponent < 100000000) exponent = exponent * 10 + (peek() - '0');
      bump();
    }
    if (exp_negative) exponent = -exponent;
  }

  if (!is_float && !overflow) {
    if (!negative) {
      out = Value(Number::from_unsigned(magnitude));
      return {};
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude == 0) {
      // "-0" has no integer form: it reads as the double -0.0.
      out = Value(Number::from_float(-0.0));
      return {};
    }
    if (magnitude <= kMinMagnitude) {
      out = Value(Number::from_negative(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                  : -static_cast<std::int64_t>(magnitude)));
      return {};
    }
  }
  double value = 0.0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small reads as zero.
    const bool mantissa_zero = int_digits == 0 && !fraction_nonzero;
    const std::int64_t magnitude_exp =
        int_digits > 0 ? static_cast<std::int64_t>(int_digits) : -static_cast<std::int64_t>(leading_fraction_zeros);
    if (!mantissa_zero && magnitude_exp + exponent > 0) {
      return std::unexpected(error_consumed("number out of range"));
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::unexpected(error_consumed("number out of range"));
  }
  out = Value(Number::from_float(value));
  return {};
}

Status Parser::parse_escape(std::string& out) {
  // The backslash has been consumed.
  if (at_end()) return std::unexpected(error_consumed("EOF while parsing a string"));
  const char c = peek();
  bump();
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_consumed("invalid escape"));
  }
  auto read_hex4 = [&]() -> std::expected<char32_t, Error> {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(error_consumed("EOF while parsing a string"));
      const int h = hex_value(peek());
      bump();
      if (h < 0) return std::unexpected(error_consumed("invalid escape"));
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  };
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  char32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_consumed("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
      if (at_end()) return std::unexpected(error_consumed("EOF while parsing a string"));
      return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
    }
    index_ += 2;
    auto second = read_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  kz::proto::detail::utf8_append(out, cp);
  return {};
}

Status Parser::parse_string(std::string& out) {
  bump();  // opening quote
  std::size_t run = index_;
  bool escaped = false;
  const std::size_t n = text_.size();
  for (;;) {
    index_ = kz::proto::detail::skip_plain(text_.data(), index_, n, true);
    if (index_ >= n) return std::unexpected(error_consumed("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      if (!escaped) {
        out.assign(text_.data() + run, index_ - run);
      } else {
        out.append(text_.data() + run, index_ - run);
      }
      ++index_;
      return {};
    }
    if (c == '\\') {
      if (!escaped) {
        // Size the buffer once for the whole raw string, so that it is never
        // reallocated (a reallocation would leave copies of secrets behind).
        std::size_t j = index_;
        while (j < n && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
        out.clear();
        out.reserve(j - run);
        escaped = true;
      }
      out.append(text_.data() + run, index_ - run);
      ++index_;
      if (auto r = parse_escape(out); !r) return r;
      run = index_;
      continue;
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error_consumed("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    const std::size_t len = kz::proto::detail::utf8_sequence(text_, index_);
    if (len == 0) {
      ++index_;
      return std::unexpected(error_consumed("invalid unicode code point"));
    }
    index_ += len;
  }
}

Status Parser::parse_array(Value::Array& items) {
  skip_ws();
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing a list"));
  if (peek() == ']') {
    bump();
    return {};
  }
  for (;;) {
    items.emplace_back();
    if (auto r = parse_value(items.back()); !r) return r;
    skip_ws();
    if (at_end()) return std::unexpected(error_peeked("EOF while parsing a list"));
    const char c = peek();
    if (c == ']') {
      bump();
      return {};
    }
    if (c != ',') return std::unexpected(error_peeked("expected `,` or `]`"));
    bump();
    skip_ws();
    if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
    if (peek() == ']') return std::unexpected(error_peeked("trailing comma"));
  }
}

Status Parser::expect_colon() {
  skip_ws();
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(error_peeked("expected `:`"));
  bump();
  skip_ws();
  return {};
}

std::expected<bool, Error> Parser::next_member() {
  skip_ws();
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing an object"));
  const char c = peek();
  if (c == '}') {
    bump();
    return false;
  }
  if (c != ',') return std::unexpected(error_peeked("expected `,` or `}`"));
  bump();
  skip_ws();
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing a value"));
  if (peek() == '}') return std::unexpected(error_peeked("trailing comma"));
  if (peek() != '"') return std::unexpected(error_peeked("key must be a string"));
  return true;
}

Status Parser::parse_members(Value::Object& members) {
  skip_ws();
  if (at_end()) return std::unexpected(error_peeked("EOF while parsing an object"));
  if (peek() == '}') {
    bump();
    return {};
  }
  if (peek() != '"') return std::unexpected(error_peeked("key must be a string"));
  for (;;) {
    Member& m = members.emplace_back();
    if (auto r = parse_string(m.key); !r) return r;
    m.key_end = consumed();
    if (auto r = expect_colon(); !r) return r;
    if (auto r = parse_value(m.value); !r) return r;
    auto more = next_member();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

std::expected<Value, Error> parse_prefix(std::string_view text, const ParseOptions& options, std::size_t& consumed,
                                         Position& end) {
  Parser p(text, options.max_depth);
  p.skip_ws();
  Value v;
  if (auto r = p.parse_value(v); !r) return std::unexpected(std::move(r.error()));
  consumed = p.index();
  end = p.consumed();
  return v;
}

Status check_trailing(std::string_view text, std::size_t consumed, Position at) {
  // Continue from where the value ended: only white space may follow.
  std::uint32_t line = at.line;
  std::size_t line_start = consumed - at.column;
  for (std::size_t i = consumed; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    return std::unexpected(Error("trailing characters", {line, static_cast<std::uint32_t>(i + 1 - line_start)}));
  }
  return {};
}

}  // namespace detail

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  std::size_t consumed = 0;
  Position end;
  auto v = detail::parse_prefix(text, options, consumed, end);
  if (!v) return v;
  if (auto t = detail::check_trailing(text, consumed, end); !t) return std::unexpected(std::move(t.error()));
  return v;
}

// ---------------------------------------------------------------- texts

namespace {

bool is_invisible(char32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Rust's escape_debug, as serde's texts use it; `quote` also escapes '"'.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0x80) {
      len = kz::proto::detail::utf8_sequence(text, i);
      if (len == 0) {
        // Not reachable for parsed texts; show the raw byte rather than pass it on.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
        continue;
      }
      cp = kz::proto::detail::utf8_decode(text, i, len);
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += '"';
        }
        break;
      default:
        if (is_invisible(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quote_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string format_double(double v) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // ryu's layout: value = 0.digits * 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number: {
      const Number& n = value.get_number();
      switch (n.kind()) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.as_unsigned());
        case Number::Kind::Negative: return fmt::format("integer `{}`", n.as_negative());
        case Number::Kind::Float: return fmt::format("floating point `{}`", format_double(n.as_float()));
      }
      return {};
    }
    case Value::Type::String: {
      std::string out = "string \"";
      append_escaped(out, value.get_string(), true);
      out += '"';
      return out;
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

namespace {
// A wrong type is reported where serde stops: after a scalar, or just before
// an array or object (which serde does not enter).
Position type_error_place(const Value& value) {
  if (value.is_array() || value.is_object()) {
    Position p = value.start();
    if (p.column > 0) --p.column;
    return p;
  }
  return value.end();
}
}  // namespace

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected), type_error_place(value));
}

Error invalid_value(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(value), expected), type_error_place(value));
}

Error custom(const Value& value, std::string message) { return Error(std::move(message), value.end()); }

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string one_of(std::span<const FieldSpec> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return one_of(names);
}

Error unknown_variant(const Value& value, std::string_view text, std::span<const std::string_view> variants) {
  if (variants.empty()) {
    return custom(value, fmt::format("unknown variant `{}`, there are no variants", escape_for_display(text)));
  }
  return custom(value, fmt::format("unknown variant `{}`, expected {}", escape_for_display(text), one_of(variants)));
}

// ---------------------------------------------------------------- scalar readers

std::expected<bool, Error> read_bool(const Value& value) {
  if (value.type() != Value::Type::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get_bool();
}

namespace {
template <class T>
std::expected<T, Error> read_unsigned(const Value& value, std::string_view name) {
  if (value.type() != Value::Type::Number) return std::unexpected(invalid_type(value, name));
  const Number& n = value.get_number();
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      if (n.as_unsigned() > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(value, name));
      return static_cast<T>(n.as_unsigned());
    case Number::Kind::Negative: return std::unexpected(invalid_value(value, name));
    case Number::Kind::Float: break;
  }
  return std::unexpected(invalid_type(value, name));
}

template <class T>
std::expected<T, Error> read_signed(const Value& value, std::string_view name) {
  if (value.type() != Value::Type::Number) return std::unexpected(invalid_type(value, name));
  const Number& n = value.get_number();
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      if (n.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, name));
      }
      return static_cast<T>(n.as_unsigned());
    case Number::Kind::Negative:
      if (n.as_negative() < std::numeric_limits<T>::min()) return std::unexpected(invalid_value(value, name));
      return static_cast<T>(n.as_negative());
    case Number::Kind::Float: break;
  }
  return std::unexpected(invalid_type(value, name));
}
}  // namespace

std::expected<std::uint64_t, Error> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
std::expected<std::uint32_t, Error> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
std::expected<std::uint16_t, Error> read_u16(const Value& value) { return read_unsigned<std::uint16_t>(value, "u16"); }
std::expected<std::uint8_t, Error> read_u8(const Value& value) { return read_unsigned<std::uint8_t>(value, "u8"); }
std::expected<std::size_t, Error> read_usize(const Value& value) { return read_unsigned<std::size_t>(value, "usize"); }
std::expected<std::int64_t, Error> read_i64(const Value& value) { return read_signed<std::int64_t>(value, "i64"); }
std::expected<std::int32_t, Error> read_i32(const Value& value) { return read_signed<std::int32_t>(value, "i32"); }

std::expected<double, Error> read_f64(const Value& value) {
  if (value.type() != Value::Type::Number) return std::unexpected(invalid_type(value, "f64"));
  return value.get_number().to_double();
}

std::expected<float, Error> read_f32(const Value& value) {
  if (value.type() != Value::Type::Number) return std::unexpected(invalid_type(value, "f32"));
  return static_cast<float>(value.get_number().to_double());
}

std::expected<std::string_view, Error> read_str(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::string_view(value.get_string());
}

std::expected<std::string, Error> take_string(Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::move(value.get_string());
}

// ---------------------------------------------------------------- records

std::expected<RecordReader, Error> RecordReader::open(Value& value, std::span<const FieldSpec> fields,
                                                      std::string_view expecting) {
  if (fields.size() > 64) return std::unexpected(Error("record with more than 64 fields"));
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  return RecordReader(value, fields);
}

Value& RecordReader::value() noexcept { return object_->get_object()[cursor_ - 1].value; }

std::expected<bool, Error> RecordReader::next() {
  auto& members = object_->get_object();
  if (cursor_ >= members.size()) return false;
  const Member& m = members[cursor_++];
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name != m.key) continue;
    if (seen(i)) return std::unexpected(Error(fmt::format("duplicate field `{}`", fields_[i].name), m.key_end));
    seen_ |= std::uint64_t{1} << i;
    field_ = i;
    return true;
  }
  if (fields_.empty()) {
    return std::unexpected(
        Error(fmt::format("unknown field `{}`, there are no fields", escape_for_display(m.key)), m.key_end));
  }
  return std::unexpected(Error(
      fmt::format("unknown field `{}`, expected {}", escape_for_display(m.key), one_of(fields_)), m.key_end));
}

Status RecordReader::finish() const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen(i)) {
      return std::unexpected(Error(fmt::format("missing field `{}`", fields_[i].name), object_->end()));
    }
  }
  return {};
}

// ---------------------------------------------------------------- writer

namespace {
// For each byte: 0 when copied as is, else the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscapes = make_escapes();
}  // namespace

bool append_string(std::string& out, std::string_view text) {
  if (!kz::proto::detail::valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  const char* src = text.data();
  const std::size_t n = text.size();
  // Size the output exactly, then fill it: one allocation at most.
  std::size_t extra = 0;
  for (std::size_t i = kz::proto::detail::skip_plain(src, 0, n, false); i < n;
       i = kz::proto::detail::skip_plain(src, i + 1, n, false)) {
    extra += kEscapes[static_cast<unsigned char>(src[i])] == 'u' ? 5 : 1;
  }
  const std::size_t at = out.size();
  out.resize(at + n + extra + 2);
  char* p = out.data() + at;
  *p++ = '"';
  std::size_t run = 0;
  for (std::size_t i = kz::proto::detail::skip_plain(src, 0, n, false); i < n;
       i = kz::proto::detail::skip_plain(src, i + 1, n, false)) {
    const auto c = static_cast<unsigned char>(src[i]);
    std::memcpy(p, src + run, i - run);
    p += i - run;
    run = i + 1;
    *p++ = '\\';
    const char e = kEscapes[c];
    if (e != 'u') {
      *p++ = e;
    } else {
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  std::memcpy(p, src + run, n - run);
  p += n - run;
  *p = '"';
  return true;
}

Writer::Writer(std::size_t reserve) { out_.reserve(reserve); }

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  if (!append_string(out_, name) && !error_) error_ = Error("key is not valid UTF-8");
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  if (!append_string(out_, text)) {
    if (!error_) error_ = Error("string is not valid UTF-8");
    out_ += "\"\"";
  }
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::f64(double v) {
  separate();
  if (!std::isfinite(v)) {
    if (!error_) error_ = Error("float must be finite");
    out_ += "null";
    return *this;
  }
  out_ += format_double(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return null();
    case Value::Type::Bool: return boolean(v.get_bool());
    case Value::Type::Number: {
      const Number& n = v.get_number();
      switch (n.kind()) {
        case Number::Kind::Unsigned: return u64(n.as_unsigned());
        case Number::Kind::Negative: return i64(n.as_negative());
        case Number::Kind::Float: return f64(n.as_float());
      }
      return *this;
    }
    case Value::Type::String: return string(v.get_string());
    case Value::Type::Array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& m : v.get_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::expected<std::string, Error> Writer::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace json
}  // namespace kz::proto
