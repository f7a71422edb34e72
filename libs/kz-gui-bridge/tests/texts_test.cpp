#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kz/gui/texts.hpp"

namespace kz::gui {
namespace {

constexpr UiLanguage kAll[] = {UiLanguage::Portuguese, UiLanguage::English, UiLanguage::Spanish};

TEST(TextTable, SameKeysInTheSameOrderInEveryLanguage) {
  auto pt = text_table(UiLanguage::Portuguese);
  ASSERT_EQ(pt.size(), 64u);
  std::set<std::string_view> keys;
  for (const auto& e : pt) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    EXPECT_FALSE(e.text.empty()) << e.key;
  }
  for (auto lang : {UiLanguage::English, UiLanguage::Spanish}) {
    auto t = text_table(lang);
    ASSERT_EQ(t.size(), pt.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].key, pt[i].key) << i;
      EXPECT_FALSE(t[i].text.empty()) << t[i].key;
      // Every placeholder of the Portuguese text is in the others too.
      for (std::string_view ph : {"{minutes}", "{value}", "{seconds}", "{name}", "{company}", "{code}"}) {
        EXPECT_EQ(pt[i].text.find(ph) != std::string_view::npos, t[i].text.find(ph) != std::string_view::npos)
            << t[i].key << " " << ph;
      }
    }
  }
  EXPECT_EQ(pt.front().key, "app.wz");
  EXPECT_EQ(pt.back().key, "tray.open");
}

TEST(TextTable, PinnedTexts) {
  struct Case {
    UiLanguage lang;
    std::string_view key;
    std::string_view text;
  };
  const Case cases[] = {
      {UiLanguage::Portuguese, "offer.waiting", "Aguardando o técnico…"},
      {UiLanguage::English, "consent.allow", "Allow"},
      {UiLanguage::Spanish, "consent.deny", "Rechazar"},
      {UiLanguage::Portuguese, "session.end", "Encerrar"},
      {UiLanguage::Spanish, "perm.mouse", "Ratón"},
      {UiLanguage::English, "finish.clock",
       "This computer's clock is wrong. Set the date and time to automatic and try again."},
      {UiLanguage::Portuguese, "session.by", "{name} · {company}"},
      {UiLanguage::Spanish, "stavel.offline", "Sin conexión"},
      {UiLanguage::English, "no.such.key", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_text(c.lang, c.key), c.text) << c.key;
}

TEST(UiLanguageChoice, FromTheLocaleVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    UiLanguage lang;
  };
  const Case cases[] = {
      {{}, UiLanguage::Portuguese},
      {{{"LANG", "en_US.UTF-8"}}, UiLanguage::English},
      {{{"LANG", "es_ES.UTF-8"}}, UiLanguage::Spanish},
      {{{"LANG", "pt_BR.UTF-8"}}, UiLanguage::Portuguese},
      {{{"LANG", "pt_PT.UTF-8"}}, UiLanguage::Portuguese},
      {{{"LANG", "fr_FR.UTF-8"}}, UiLanguage::Portuguese},
      {{{"LANG", "ja_JP.UTF-8"}}, UiLanguage::Portuguese},
      {{{"LANG", "C"}}, UiLanguage::Portuguese},
      {{{"LANG", "EN"}}, UiLanguage::English},
      {{{"LANG", "eng"}}, UiLanguage::Portuguese},  // not the two-letter "en"
      {{{"LANG", "es@euro"}}, UiLanguage::Spanish},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "es_MX.UTF-8"}}, UiLanguage::Spanish},
      {{{"LC_MESSAGES", "es_MX.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, UiLanguage::English},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LANGUAGE", "es:en"}}, UiLanguage::Spanish},
      {{{"LANG", "es_ES.UTF-8"}, {"LANGUAGE", ""}}, UiLanguage::Spanish},  // empty counts as unset
      {{{"LANGUAGE", "en_US:pt_BR"}, {"LANG", "pt_BR.UTF-8"}}, UiLanguage::English},
  };
  for (const auto& c : cases) {
    auto lang = ui_language_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(lang, c.lang) << desc;
  }
}

TEST(FormatText, NamedPlaceholdersInPairOrder) {
  EXPECT_EQ(format_text(UiLanguage::Portuguese, "notice.wrong_code", {{"value", "2"}}),
            "O técnico informou um código incorreto. Tentativas restantes: 2.");
  EXPECT_EQ(format_text(UiLanguage::English, "offer.validity", {{"minutes", "10"}}),
            "Valid for up to 10 min and for a single support session.");
  // A name holding the company's placeholder is replaced by the next pair.
  EXPECT_EQ(format_text(UiLanguage::Portuguese, "session.by", {{"name", "Ana {company}"}, {"company", "ACME"}}),
            "Ana ACME · ACME");
  // The other order leaves a placeholder from a value in place.
  EXPECT_EQ(format_text(UiLanguage::Portuguese, "session.by", {{"company", "ACME"}, {"name", "{company}"}}),
            "{company} · ACME");
  EXPECT_EQ(format_text(UiLanguage::Spanish, "missing.key", {{"value", "x"}}), "?");
  EXPECT_EQ(format_text(UiLanguage::English, "consent.countdown", {{"seconds", "60"}, {"unused", "x"}}),
            "Without an answer in 60 s, access is refused.");
  // No pairs: the placeholder stays.
  EXPECT_EQ(format_text(UiLanguage::Portuguese, "finish.code", {}), "Código do erro: {code}");
}

TEST(DerivedTexts, PermissionsReasonsAndNotices) {
  EXPECT_EQ(permission_text(UiLanguage::Portuguese, "view"), "Ver a tela");
  EXPECT_EQ(permission_text(UiLanguage::English, "clipboard"), "Clipboard");
  EXPECT_EQ(permission_text(UiLanguage::Spanish, "files"), "Archivos");
  EXPECT_EQ(permission_text(UiLanguage::Spanish, "printer"), "printer");
  EXPECT_EQ(permission_text(UiLanguage::Portuguese, "View"), "View");

  const std::pair<std::string_view, std::string_view> reasons[] = {
      {"ended", "finish.ended"},         {"refused", "finish.refused"}, {"locked", "finish.locked"},
      {"expired", "finish.expired"},     {"revoked", "finish.revoked"}, {"other", "finish.other"},
      {"user_closed", "finish.user_closed"}, {"lost", "finish.lost"},   {"error", "finish.error"},
      {"clock", "finish.clock"},         {"network", "finish.network"}, {"unavailable", "finish.unavailable"},
      {"weird", "finish.other"},         {"", "finish.other"},          {"code", "finish.other"},
  };
  for (auto lang : kAll) {
    for (auto [reason, key] : reasons) EXPECT_EQ(finish_reason_text(lang, reason), lookup_text(lang, key)) << reason;
  }

  EXPECT_EQ(notice_text(UiLanguage::Spanish, {"wrong_code", "1"}),
            "El técnico ingresó un código incorrecto. Intentos restantes: 1.");
  EXPECT_EQ(notice_text(UiLanguage::Portuguese, {"consent_timeout", std::nullopt}),
            "O pedido de acesso expirou sem resposta e foi recusado.");
  EXPECT_EQ(notice_text(UiLanguage::English, {"wrong_code", std::nullopt}),
            "The technician entered a wrong code. Attempts left: .");
  EXPECT_EQ(notice_text(UiLanguage::English, {"session_ended", std::nullopt}), "Session ended.");
  EXPECT_FALSE(notice_text(UiLanguage::Portuguese, {"unknown_kind", std::nullopt}));
  EXPECT_FALSE(notice_text(UiLanguage::Portuguese, {"", std::nullopt}));
}

TEST(ScreenDisplayText, LinkLikeTexts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Ana Souza", false},
      {"visite HTTP agora", true},
      {"Https", true},
      {"a://b", true},
      {"suporte KOVRAZOLT.COM oficial", true},
      {"acesse 1.2.3.4 já", true},
      {"10.0.0.1", true},
      {"255.255.255.255", true},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1234.1.1.1", false},
      {"versão 1.2.3", false},
      {".1.2.3", false},
      {"ver 1.2.3.4.", false},
      {"tel 11.2222.3333", false},
      {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(screen_display_text(text), expected) << text;
  EXPECT_TRUE(screen_display_text("contato@exemplo.org", "exemplo.org"));
  EXPECT_FALSE(screen_display_text("contato@exemplo.org", "kovrazolt.com"));
}

}  // namespace
}  // namespace kz::gui
