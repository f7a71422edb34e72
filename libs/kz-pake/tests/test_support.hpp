// Shared pieces of the key-exchange tests: fixture files of "key = hex"
// lines in [sections], a scripted random source and hex helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kz/pake/random.hpp"

namespace kz::pake::test {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  ByteVec out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != N) throw std::invalid_argument("wrong size for array");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

using Section = std::map<std::string, ByteVec>;

// Reads KZ_FIXTURES/<name>: "[section]" headers, "key = hex" lines, "#" comments.
inline std::map<std::string, Section> load_fixture(const std::string& name) {
  std::ifstream in(std::string(KZ_FIXTURES) + "/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::map<std::string, Section> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) throw std::runtime_error("bad fixture line: " + line);
    out[section][line.substr(0, eq)] = from_hex(line.substr(eq + 3));
  }
  return out;
}

inline std::string text_of(const ByteVec& b) { return std::string(b.begin(), b.end()); }

// Hands out the scripted chunks in order (each request must match the next
// chunk's size), then fails once empty, or at once when told to.
class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom() = default;
  explicit ScriptedRandom(std::initializer_list<ByteVec> chunks) : chunks_(chunks) {}
  void push(ByteVec chunk) { chunks_.push_back(std::move(chunk)); }
  void fail_after(std::size_t calls) { fail_after_ = calls; }
  std::size_t calls() const { return calls_; }
  std::size_t left() const { return chunks_.size(); }

  bool fill(std::span<std::uint8_t> out) noexcept override {
    if (calls_++ >= fail_after_ || chunks_.empty() || chunks_.front().size() != out.size()) return false;
    std::memcpy(out.data(), chunks_.front().data(), out.size());
    chunks_.pop_front();
    return true;
  }

 private:
  std::deque<ByteVec> chunks_;
  std::size_t calls_ = 0;
  std::size_t fail_after_ = SIZE_MAX;
};

// 64 uniform bytes whose reduction is exactly the given 32-byte scalar (which
// must already be below the group order).
inline ByteVec uniform_for_scalar(const ByteVec& scalar) {
  ByteVec out(scalar);
  out.resize(64, 0);
  return out;
}

}  // namespace kz::pake::test
