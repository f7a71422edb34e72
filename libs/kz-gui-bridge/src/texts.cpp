#include "kz/gui/texts.hpp"

#include <array>
#include <cstdlib>

namespace kz::gui {
namespace {

constexpr std::size_t kTextCount = 64;

constexpr std::array<TextEntry, kTextCount> kPortuguese = {{
    {"app.wz", "Nimbrel"},
    {"offer.yourId", "Seu ID"},
    {"offer.code", "Código de acesso"},
    {"offer.hint", "Informe ao técnico. Você aprova antes de qualquer acesso."},
    {"offer.validity", "Válidos por até {minutes} min e para um único atendimento."},
    {"offer.antiScam", "A KOVRA nunca liga pedindo acesso ao seu computador. Só informe o ID e o código a quem você chamou."},
    {"offer.waiting", "Aguardando o técnico…"},
    {"offer.loading", "Preparando o seu atendimento…"},
    {"notice.requesting_id", "Pedindo um ID de atendimento…"},
    {"notice.pake_ok", "Código confirmado pelo técnico. Aguardando o pedido de acesso…"},
    {"notice.wrong_code", "O técnico informou um código incorreto. Tentativas restantes: {value}."},
    {"notice.consent_rejected", "Acesso recusado. Nada foi transmitido."},
    {"notice.consent_timeout", "O pedido de acesso expirou sem resposta e foi recusado."},
    {"notice.revoked", "Acesso revogado."},
    {"notice.session_ended", "Sessão encerrada."},
    {"consent.title", "Pedido de acesso"},
    {"consent.lead", "Esta pessoa quer acessar este computador:"},
    {"consent.name", "Nome"},
    {"consent.email", "E-mail"},
    {"consent.company", "Empresa"},
    {"consent.verified", "Dados verificados pela KOVRA ZOLT na autorização desta sessão."},
    {"consent.permissions", "Permissões solicitadas"},
    {"consent.unattended", "Foi pedido acesso não supervisionado; a política deste computador exige o seu aceite."},
    {"consent.allow", "Permitir"},
    {"consent.deny", "Recusar"},
    {"consent.countdown", "Sem resposta em {seconds} s, o acesso é recusado."},
    {"perm.view", "Ver a tela"},
    {"perm.keyboard", "Teclado"},
    {"perm.mouse", "Mouse"},
    {"perm.clipboard", "Área de transferência"},
    {"perm.files", "Arquivos"},
    {"session.title", "Sessão em andamento"},
    {"session.by", "{name} · {company}"},
    {"session.end", "Encerrar"},
    {"session.region", "Sessão remota em andamento"},
    {"finish.title", "Atendimento finalizado"},
    {"finish.ended", "Atendimento encerrado."},
    {"finish.refused", "Acesso não permitido. Nada foi transmitido."},
    {"finish.locked", "Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, abra o Nimbrel de novo."},
    {"finish.expired", "O código expirou. Para um novo atendimento, abra o Nimbrel de novo."},
    {"finish.revoked", "Acesso revogado."},
    {"finish.other", "A sessão foi encerrada."},
    {"finish.user_closed", "Nimbrel encerrado."},
    {"finish.lost", "Conexão com o servidor perdida."},
    {"finish.error", "Não foi possível iniciar o Nimbrel."},
    {"finish.clock", "O relógio deste computador está incorreto. Ajuste a data e a hora para automático e tente de novo."},
    {"finish.network", "Sem conexão com a internet ou o acesso ao serviço KOVRA está bloqueado nesta rede."},
    {"finish.unavailable", "Serviço temporariamente indisponível, tente em instantes."},
    {"finish.code", "Código do erro: {code}"},
    {"finish.close", "Fechar"},
    {"stavel.title", "Este computador"},
    {"stavel.device", "Computador"},
    {"stavel.company", "Empresa"},
    {"stavel.deviceId", "Identificador"},
    {"stavel.status", "Status"},
    {"stavel.online", "Online"},
    {"stavel.offline", "Offline"},
    {"stavel.service", "Serviço KOVRA ZOLT"},
    {"stavel.serviceOk", "Conectado"},
    {"stavel.serviceDown", "Desconectado"},
    {"stavel.unknown", "Não informado"},
    {"stavel.note", "Acessos supervisionados só começam depois que você clicar em Permitir."},
    {"stavel.loading", "Carregando o estado deste computador…"},
    {"tray.open", "Abrir KOVRA ZOLT"},
}};

constexpr std::array<TextEntry, kTextCount> kEnglish = {{
    {"app.wz", "Nimbrel"},
    {"offer.yourId", "Your ID"},
    {"offer.code", "Access code"},
    {"offer.hint", "Tell the technician. You approve before any access."},
    {"offer.validity", "Valid for up to {minutes} min and for a single support session."},
    {"offer.antiScam", "KOVRA never calls asking for access to your computer. Only share the ID and code with someone you called."},
    {"offer.waiting", "Waiting for the technician…"},
    {"offer.loading", "Preparing your support session…"},
    {"notice.requesting_id", "Requesting a support ID…"},
    {"notice.pake_ok", "Code confirmed by the technician. Waiting for the access request…"},
    {"notice.wrong_code", "The technician entered a wrong code. Attempts left: {value}."},
    {"notice.consent_rejected", "Access refused. Nothing was transmitted."},
    {"notice.consent_timeout", "The access request expired without an answer and was refused."},
    {"notice.revoked", "Access revoked."},
    {"notice.session_ended", "Session ended."},
    {"consent.title", "Access request"},
    {"consent.lead", "This person wants to access this computer:"},
    {"consent.name", "Name"},
    {"consent.email", "Email"},
    {"consent.company", "Company"},
    {"consent.verified", "Details verified by KOVRA ZOLT in this session's authorization."},
    {"consent.permissions", "Requested permissions"},
    {"consent.unattended", "Unattended access was requested; this computer's policy requires your approval."},
    {"consent.allow", "Allow"},
    {"consent.deny", "Refuse"},
    {"consent.countdown", "Without an answer in {seconds} s, access is refused."},
    {"perm.view", "View the screen"},
    {"perm.keyboard", "Keyboard"},
    {"perm.mouse", "Mouse"},
    {"perm.clipboard", "Clipboard"},
    {"perm.files", "Files"},
    {"session.title", "Session in progress"},
    {"session.by", "{name} · {company}"},
    {"session.end", "End"},
    {"session.region", "Remote session in progress"},
    {"finish.title", "Support finished"},
    {"finish.ended", "Support session ended."},
    {"finish.refused", "Access not allowed. Nothing was transmitted."},
    {"finish.locked", "Code locked after 3 wrong attempts. For a new session, open Nimbrel again."},
    {"finish.expired", "The code expired. For a new session, open Nimbrel again."},
    {"finish.revoked", "Access revoked."},
    {"finish.other", "The session was ended."},
    {"finish.user_closed", "Nimbrel closed."},
    {"finish.lost", "Connection to the server lost."},
    {"finish.error", "Nimbrel could not start."},
    {"finish.clock", "This computer's clock is wrong. Set the date and time to automatic and try again."},
    {"finish.network", "No internet connection, or access to the KOVRA service is blocked on this network."},
    {"finish.unavailable", "Service temporarily unavailable, try again in a moment."},
    {"finish.code", "Error code: {code}"},
    {"finish.close", "Close"},
    {"stavel.title", "This computer"},
    {"stavel.device", "Computer"},
    {"stavel.company", "Company"},
    {"stavel.deviceId", "Identifier"},
    {"stavel.status", "Status"},
    {"stavel.online", "Online"},
    {"stavel.offline", "Offline"},
    {"stavel.service", "KOVRA ZOLT service"},
    {"stavel.serviceOk", "Connected"},
    {"stavel.serviceDown", "Disconnected"},
    {"stavel.unknown", "Not provided"},
    {"stavel.note", "Supervised access only starts after you click Allow."},
    {"stavel.loading", "Loading this computer's status…"},
    {"tray.open", "Open KOVRA ZOLT"},
}};

constexpr std::array<TextEntry, kTextCount> kSpanish = {{
    {"app.wz", "Nimbrel"},
    {"offer.yourId", "Su ID"},
    {"offer.code", "Código de acceso"},
    {"offer.hint", "Infórmelo al técnico. Usted aprueba antes de cualquier acceso."},
    {"offer.validity", "Válidos por hasta {minutes} min y para una única atención."},
    {"offer.antiScam", "KOVRA nunca llama pidiendo acceso a su computadora. Informe el ID y el código solo a quien usted llamó."},
    {"offer.waiting", "Esperando al técnico…"},
    {"offer.loading", "Preparando su atención…"},
    {"notice.requesting_id", "Solicitando un ID de atención…"},
    {"notice.pake_ok", "Código confirmado por el técnico. Esperando la solicitud de acceso…"},
    {"notice.wrong_code", "El técnico ingresó un código incorrecto. Intentos restantes: {value}."},
    {"notice.consent_rejected", "Acceso rechazado. No se transmitió nada."},
    {"notice.consent_timeout", "La solicitud de acceso expiró sin respuesta y fue rechazada."},
    {"notice.revoked", "Acceso revocado."},
    {"notice.session_ended", "Sesión finalizada."},
    {"consent.title", "Solicitud de acceso"},
    {"consent.lead", "Esta persona quiere acceder a esta computadora:"},
    {"consent.name", "Nombre"},
    {"consent.email", "Correo electrónico"},
    {"consent.company", "Empresa"},
    {"consent.verified", "Datos verificados por KOVRA ZOLT en la autorización de esta sesión."},
    {"consent.permissions", "Permisos solicitados"},
    {"consent.unattended", "Se pidió acceso no supervisado; la política de esta computadora exige su aprobación."},
    {"consent.allow", "Permitir"},
    {"consent.deny", "Rechazar"},
    {"consent.countdown", "Sin respuesta en {seconds} s, el acceso se rechaza."},
    {"perm.view", "Ver la pantalla"},
    {"perm.keyboard", "Teclado"},
    {"perm.mouse", "Ratón"},
    {"perm.clipboard", "Portapapeles"},
    {"perm.files", "Archivos"},
    {"session.title", "Sesión en curso"},
    {"session.by", "{name} · {company}"},
    {"session.end", "Finalizar"},
    {"session.region", "Sesión remota en curso"},
    {"finish.title", "Atención finalizada"},
    {"finish.ended", "Atención finalizada."},
    {"finish.refused", "Acceso no permitido. No se transmitió nada."},
    {"finish.locked", "Código bloqueado tras 3 intentos incorrectos. Para una nueva atención, abra Nimbrel de nuevo."},
    {"finish.expired", "El código expiró. Para una nueva atención, abra Nimbrel de nuevo."},
    {"finish.revoked", "Acceso revocado."},
    {"finish.other", "La sesión fue finalizada."},
    {"finish.user_closed", "Nimbrel cerrado."},
    {"finish.lost", "Se perdió la conexión con el servidor."},
    {"finish.error", "No fue posible iniciar Nimbrel."},
    {"finish.clock", "El reloj de esta computadora está incorrecto. Configure la fecha y la hora en automático e intente de nuevo."},
    {"finish.network", "Sin conexión a internet o el acceso al servicio KOVRA está bloqueado en esta red."},
    {"finish.unavailable", "Servicio temporalmente no disponible, intente en unos instantes."},
    {"finish.code", "Código de error: {code}"},
    {"finish.close", "Cerrar"},
    {"stavel.title", "Esta computadora"},
    {"stavel.device", "Computadora"},
    {"stavel.company", "Empresa"},
    {"stavel.deviceId", "Identificador"},
    {"stavel.status", "Estado"},
    {"stavel.online", "En línea"},
    {"stavel.offline", "Sin conexión"},
    {"stavel.service", "Servicio KOVRA ZOLT"},
    {"stavel.serviceOk", "Conectado"},
    {"stavel.serviceDown", "Desconectado"},
    {"stavel.unknown", "No informado"},
    {"stavel.note", "Los accesos supervisados solo comienzan después de que usted haga clic en Permitir."},
    {"stavel.loading", "Cargando el estado de esta computadora…"},
    {"tray.open", "Abrir KOVRA ZOLT"},
}};

bool starts_with_language(std::string_view tag, std::string_view lang) {
  if (tag.size() < lang.size()) return false;
  for (std::size_t i = 0; i < lang.size(); ++i) {
    char c = tag[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lang[i]) return false;
  }
  if (tag.size() == lang.size()) return true;
  char next = tag[lang.size()];
  return next == '_' || next == '-' || next == '.' || next == '@';
}

std::optional<std::string_view> find_in(UiLanguage lang, std::string_view key) {
  for (const auto& e : text_table(lang)) {
    if (e.key == key) return e.text;
  }
  return std::nullopt;
}

}  // namespace

std::span<const TextEntry> text_table(UiLanguage lang) noexcept {
  switch (lang) {
    case UiLanguage::English: return kEnglish;
    case UiLanguage::Spanish: return kSpanish;
    case UiLanguage::Portuguese: break;
  }
  return kPortuguese;
}

UiLanguage ui_language_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::string tag;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = getenv(name);
    if (!v || v->empty()) continue;
    tag = *v;
    if (auto colon = tag.find(':'); colon != std::string::npos) tag.resize(colon);  // a priority list
    if (!tag.empty()) break;
  }
  if (starts_with_language(tag, "en")) return UiLanguage::English;
  if (starts_with_language(tag, "es")) return UiLanguage::Spanish;
  return UiLanguage::Portuguese;
}

UiLanguage ui_language() {
  return ui_language_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::string_view lookup_text(UiLanguage lang, std::string_view key) {
  if (auto t = find_in(lang, key)) return *t;
  if (auto t = find_in(UiLanguage::Portuguese, key)) return *t;
  return "?";
}

std::string format_text(UiLanguage lang, std::string_view key, const TextPairs& pairs) {
  std::string out(lookup_text(lang, key));
  for (const auto& [name, value] : pairs) {
    std::string placeholder = "{" + std::string(name) + "}";
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, from)) {
      next.append(out, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string permission_text(UiLanguage lang, std::string_view name) {
  for (std::string_view known : {"view", "keyboard", "mouse", "clipboard", "files"}) {
    if (name == known) return std::string(lookup_text(lang, "perm." + std::string(name)));
  }
  return std::string(name);
}

std::string finish_reason_text(UiLanguage lang, std::string_view reason) {
  for (std::string_view known : {"ended", "refused", "locked", "expired", "revoked", "other", "user_closed", "lost",
                                 "error", "clock", "network", "unavailable"}) {
    if (reason == known) return std::string(lookup_text(lang, "finish." + std::string(reason)));
  }
  return std::string(lookup_text(lang, "finish.other"));
}

std::optional<std::string> notice_text(UiLanguage lang, const Notice& notice) {
  std::string key = "notice." + notice.kind;
  if (!find_in(lang, key)) return std::nullopt;
  return format_text(lang, key, {{"value", notice.value.value_or("")}});
}

bool screen_display_text(std::string_view text, std::string_view maker_domain) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if ((!maker_domain.empty() && lower.find(maker_domain) != std::string::npos) ||
      lower.find("http") != std::string::npos || lower.find("://") != std::string::npos) {
    return true;
  }
  auto in_run = [](char c) { return c == '.' || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < lower.size();) {
    if (!in_run(lower[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && in_run(lower[end])) ++end;
    std::string_view run(lower.data() + i, end - i);
    int parts = 0;
    bool sizes_ok = true;
    std::size_t from = 0;
    for (;;) {
      auto dot = run.find('.', from);
      auto part = run.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
      ++parts;
      if (part.empty() || part.size() > 3) sizes_ok = false;
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    if (parts == 4 && sizes_ok) return true;
    i = end;
  }
  return false;
}

}  // namespace kz::gui
