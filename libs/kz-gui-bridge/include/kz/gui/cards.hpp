// The cards of the main window and the session indicator's page: pure
// functions from a bridge snapshot, the language and the DPI to a Page.
#pragma once

#include <cstdint>
#include <string_view>

#include "kz/gui/bridge.hpp"
#include "kz/gui/page.hpp"
#include "kz/gui/texts.hpp"

namespace kz::gui {

// Client widths at 96 DPI.
inline constexpr int kMainWidth = 440;
inline constexpr int kIndicatorWidth = 400;
inline constexpr int kIndicatorHeight = 68;

// Command ids of the cards' buttons.
inline constexpr std::int32_t kCmdRefuse = 101;
inline constexpr std::int32_t kCmdAllow = 102;
inline constexpr std::int32_t kCmdEndSession = 103;
inline constexpr std::int32_t kCmdClose = 104;
inline constexpr std::int32_t kCmdOpen = 201;

enum class Card : std::uint8_t { Offer, Consent, Session, Finish, Stavel };
std::string_view card_name(Card card) noexcept;

// Finish outside stavel mode, else consent, else stavel (in stavel mode),
// else session, else offer.
Card select_card(const BridgeSnapshot& snapshot) noexcept;

Page offer_card(const BridgeSnapshot& s, UiLanguage lang, int dpi);
// `tall`: the window has no tray icon (always so in this program): 600 px at least, else 520.
Page consent_card(const BridgeSnapshot& s, UiLanguage lang, int dpi, bool tall);
Page session_card(const BridgeSnapshot& s, UiLanguage lang, int dpi);
Page finish_card(const BridgeSnapshot& s, UiLanguage lang, int dpi);
Page stavel_card(const BridgeSnapshot& s, UiLanguage lang, int dpi);
Page indicator_page(const BridgeSnapshot& s, UiLanguage lang, int dpi);

// The page of the selected card.
Page card_page(Card card, const BridgeSnapshot& s, UiLanguage lang, int dpi, bool tall);

// "KOVRA ZOLT — " and the text.
std::string caption(std::string_view text);

}  // namespace kz::gui
