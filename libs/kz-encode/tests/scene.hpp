// A desktop-like test picture: a flat background, windows with title bars,
// lines of text-like glyphs, a gradient and a moving pointer-sized block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kz/capture/frame.hpp"

namespace kz::encode::test {

class Scene {
 public:
  Scene(std::uint64_t w, std::uint64_t h, std::uint64_t stride = 0)
      : w_(w), h_(h), stride_(stride == 0 ? w * 4 : stride), pixels_(stride_ * h, 0) {}

  void draw(int t) {
    fill(0, 0, w_, h_, 0x2d5a87);  // desktop blue
    for (std::uint64_t y = 0; y < h_; ++y)
      for (std::uint64_t x = 0; x < w_ / 6; ++x) put(x, y, static_cast<std::uint32_t>((x * 255 / (w_ / 6 + 1)) << 8));
    window(w_ / 8, h_ / 8, w_ / 2, h_ / 2, t);
    window(w_ / 3, h_ / 3, w_ / 2, h_ / 2, t + 7);
    const std::uint64_t bx = (static_cast<std::uint64_t>(t) * 9) % (w_ - 16);
    fill(bx, h_ - 24, bx + 12, h_ - 6, 0xffffff);
  }

  kz::capture::BgraFrame frame() const { return {pixels_, w_, h_, stride_}; }

 private:
  void put(std::uint64_t x, std::uint64_t y, std::uint32_t rgb) {
    std::uint8_t* p = pixels_.data() + y * stride_ + x * 4;
    p[0] = rgb & 0xff;
    p[1] = (rgb >> 8) & 0xff;
    p[2] = (rgb >> 16) & 0xff;
    p[3] = 0xff;
  }
  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint32_t rgb) {
    for (std::uint64_t y = y0; y < std::min(y1, h_); ++y)
      for (std::uint64_t x = x0; x < std::min(x1, w_); ++x) put(x, y, rgb);
  }
  void window(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, int t) {
    fill(x, y, x + w, y + h, 0xf0f0f0);
    fill(x, y, x + w, y + 14, 0x1f3f6f);
    // Lines of glyph-like marks; the line that is "being typed" grows with t.
    std::uint32_t seed = 12345;
    for (std::uint64_t line = 0; y + 22 + line * 12 + 8 < y + h; ++line) {
      const std::uint64_t len = line == 3 ? static_cast<std::uint64_t>(t % 40) : 40;
      for (std::uint64_t g = 0; g < len && x + 6 + g * 6 + 4 < x + w; ++g) {
        seed = seed * 1103515245 + 12345;
        const std::uint64_t gx = x + 6 + g * 6;
        const std::uint64_t gy = y + 22 + line * 12;
        for (std::uint64_t dy = 0; dy < 8; ++dy)
          for (std::uint64_t dx = 0; dx < 4; ++dx)
            if ((seed >> (dy * 4 + dx) % 31) & 1) put(gx + dx, gy + dy, 0x101010);
      }
    }
  }

  std::uint64_t w_, h_, stride_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace kz::encode::test
