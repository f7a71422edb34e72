// Paints every card of the window in every language at 96 and 144 DPI into
// PNG files, the way the window paints them (no display needed).
//   kz-card-shots <folder> [--pictured]   --pictured: one scene per card
#include <cstdio>
#include <filesystem>
#include <string>

#include "kz/gui/gallery.hpp"
#include "kz/platform/paint.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: kz-card-shots <pasta> [--pictured]\n");
    return 2;
  }
  std::filesystem::path out = argv[1];
  bool pictured_only = argc > 2 && std::string(argv[2]) == "--pictured";
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  int written = 0;
  for (const auto& scene : kz::gui::gallery_scenes()) {
    if (pictured_only && !scene.pictured) continue;
    for (auto lang : kz::gui::kGalleryLanguages) {
      for (int dpi : kz::gui::kGalleryDpis) {
        auto page = kz::gui::gallery_page(scene, lang, dpi);
        int width = kz::platform::scale_px(scene.indicator ? kz::gui::kIndicatorWidth : kz::gui::kMainWidth, dpi);
        kz::platform::Bitmap bmp(width, page.height);
        auto painter = bmp.painter(dpi);
        kz::gui::render_page(painter, page, page.focus);
        auto file = out / (scene.name + "-" + std::string(kz::gui::language_code(lang)) + "-" + std::to_string(dpi) +
                           ".png");
        if (!bmp.write_png(file.c_str())) {
          std::fprintf(stderr, "não foi possível gravar %s\n", file.c_str());
          return 1;
        }
        std::printf("%s\n", file.c_str());
        ++written;
      }
    }
  }
  return written > 0 ? 0 : 1;
}
