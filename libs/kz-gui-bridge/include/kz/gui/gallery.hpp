// Sample views of every card, the same for the pictures in docs/, their
// reference copies in the tests and the painting benchmarks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kz/gui/bridge.hpp"
#include "kz/gui/cards.hpp"

namespace kz::gui {

struct GalleryScene {
  std::string name;
  BridgeSnapshot snapshot;
  bool indicator = false;  // the indicator's page instead of the main window's card
  bool pictured = false;   // one of the pictures of each card
};

std::vector<GalleryScene> gallery_scenes();
Page gallery_page(const GalleryScene& scene, UiLanguage lang, int dpi);
std::string_view language_code(UiLanguage lang) noexcept;  // "pt", "en", "es"

inline constexpr UiLanguage kGalleryLanguages[] = {UiLanguage::Portuguese, UiLanguage::English, UiLanguage::Spanish};
inline constexpr int kGalleryDpis[] = {96, 144};

}  // namespace kz::gui
