// Every text the window shows: one table of keys with a Portuguese, an
// English and a Spanish text each, the choice of language, placeholders and
// the texts derived from protocol words (permissions, finish reasons, notices).
//
//   format_text(UiLanguage::English, "offer.validity", {{"minutes", "10"}})
//     == "Valid for up to 10 min and for a single support session."
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kz/gui/bridge.hpp"

namespace kz::gui {

enum class UiLanguage : std::uint8_t { Portuguese = 0, English = 1, Spanish = 2 };

struct TextEntry {
  std::string_view key;
  std::string_view text;
};

// The table of one language, in table order; the three hold the same keys.
std::span<const TextEntry> text_table(UiLanguage lang) noexcept;

// The language of the POSIX locale: the first of LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES and LANG that is set and not empty; "en..." English,
// "es..." Spanish, anything else Portuguese.
UiLanguage ui_language();
// The same from a lookup of the environment (tests pass their own).
UiLanguage ui_language_from(const std::function<std::optional<std::string>(const char*)>& getenv);

// The text of the key in the language, else the Portuguese one, else "?".
std::string_view lookup_text(UiLanguage lang, std::string_view key);

using TextPairs = std::vector<std::pair<std::string_view, std::string>>;
// lookup_text with each "{name}" replaced by its value, pair after pair.
std::string format_text(UiLanguage lang, std::string_view key, const TextPairs& pairs);

// "view" -> "Ver a tela"...; other names come back unchanged.
std::string permission_text(UiLanguage lang, std::string_view name);
// The finish reason's text; an unknown reason shows finish.other.
std::string finish_reason_text(UiLanguage lang, std::string_view reason);
// The notice's text, none when its kind has none.
std::optional<std::string> notice_text(UiLanguage lang, const Notice& notice);

// The maker's own web domain, which screen_display_text refuses.
inline constexpr std::string_view kMakerDomain = "kovrazolt.com";
// True for a text that looks like a link: the maker's domain, "http", "://"
// or a dotted address of four parts of one to three digits or dots.
bool screen_display_text(std::string_view text, std::string_view maker_domain = kMakerDomain);

}  // namespace kz::gui
