// Small helpers shared by the engine's tests: hex fixtures and byte edits.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kz::rtc::test {

using Bytes = std::vector<std::uint8_t>;

// Hex pairs separated by white space; lines starting with '#' are comments.
inline Bytes from_hex(const std::string& text) {
  Bytes out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '#') continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

inline Bytes fixture_hex(const std::string& name) {
  std::ifstream in(std::string(KZ_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return from_hex(ss.str());
}

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(KZ_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kz::rtc::test
