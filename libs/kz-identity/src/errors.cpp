#include "kz/identity/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace kz::identity {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;  // "{}" where the carried text goes
};

constexpr std::array<Entry, 14> kContextTable{{
    {"Malformed", "CBOR malformado ou com tipo não suportado"},
    {"NotCanonical", "CBOR não está na forma determinística"},
    {"InvalidFormat", "contexto inválido: {}"},
    {"BadSignature", "assinatura inválida"},
    {"Expired", "contexto expirado"},
    {"NotYetValid", "contexto ainda não válido"},
    {"SignerKeyMismatch", "chave do signatário difere da declarada para o papel (ou do kid)"},
    {"FingerprintMismatch", "fingerprint DTLS negociado difere do contexto assinado"},
    {"Version", "versão de formato fora do intervalo aceito"},
    {"OwnNonceMissing", "nonce próprio ausente do contexto (sem prova de frescor)"},
    {"Replayed", "contexto repetido (nonce do par já visto nesta sessão)"},
    {"Downgrade", "rebaixamento recusado: {}"},
    {"IdentityMismatch", "identidade diverge da esperada: {}"},
    {"TranscriptMismatch", "transcrito diverge do recalculado"},
}};

constexpr std::array<Entry, 7> kAuthzTable{{
    {"Malformed", "CBOR/COSE malformado"},
    {"NotCanonical", "CBOR não determinístico"},
    {"Contract", "autorização inválida: {}"},
    {"BadSignature", "assinatura inválida"},
    {"KidUnknown", "kid desconhecido ou não ativo na lista de chaves"},
    {"ListExpired", "lista de chaves vencida ou fora da janela"},
    {"Version", "versão de formato fora do intervalo aceito"},
}};

constexpr std::array<Entry, 30> kIdentityTable{{
    {"Malformed", "COSE/CBOR malformado"},
    {"NotCanonical", "CBOR não determinístico"},
    {"InvalidFormat", "formato do payload inválido: {}"},
    {"WrongPurpose", "purpose diferente do esperado para a rota"},
    {"BadSignature", "assinatura inválida"},
    {"KidMismatch", "kid do cabeçalho, do payload ou da chave divergem"},
    {"Challenge", "desafio: {}"},
    {"ChallengeMismatch", "nonce ou vínculo do desafio diverge do emitido"},
    {"KeyUnknown", "chave desconhecida"},
    {"KeyNotActive", "chave não está ativa"},
    {"WeakKey", "chave pública fraca (ordem pequena) ou inválida"},
    {"DeviceMismatch", "dispositivo diverge do token ou do desafio"},
    {"TenantMismatch", "contratante diverge do vínculo"},
    {"DeviceRevoked", "dispositivo revogado"},
    {"NotAccepted", "dispositivo aguardando aceite local (só token restrito)"},
    {"NotAwaitingAcceptance", "dispositivo não está aguardando aceite local"},
    {"AcceptanceExpired", "prazo do aceite local esgotado"},
    {"StaleToken", "token de dispositivo de época anterior ou de escopo errado"},
    {"KeySeq", "key_seq fora de sequência"},
    {"KeyReused", "chave pública já usada (ativa, histórica ou pendente)"},
    {"InvalidCode", "código de pareamento inválido"},
    {"CodePolicy", "código abaixo da entropia mínima ou fora do alfabeto"},
    {"InvalidAudience", "audiência inválida"},
    {"PairingUnknown", "pareamento desconhecido ou expirado"},
    {"PairingClosed", "código de pareamento já fechado"},
    {"PairingContested", "código de pareamento contestado"},
    {"FingerprintMismatch", "impressão digital não confere"},
    {"PolicyOutOfBounds", "política fora dos pisos de engenharia"},
    {"Conflict", "conflito de estado (compare-and-set perdido)"},
    {"Rng", "falha do gerador aleatório do sistema"},
}};

std::string render(const Entry& entry, bool carries, std::string_view text) {
  if (!carries) return std::string(entry.text);
  return fmt::format(fmt::runtime(entry.text), text);
}

std::string render_debug(const Entry& entry, bool carries, std::string_view text) {
  if (!carries) return std::string(entry.name);
  return fmt::format("{}({})", entry.name, text);
}

bool carries_text(ContextError::Kind k) {
  return k == ContextError::Kind::InvalidFormat || k == ContextError::Kind::Downgrade ||
         k == ContextError::Kind::IdentityMismatch;
}
bool carries_text(IdentityError::Kind k) {
  return k == IdentityError::Kind::InvalidFormat || k == IdentityError::Kind::Challenge;
}

}  // namespace

std::string_view kind_name(ContextError::Kind kind) noexcept { return kContextTable[static_cast<int>(kind)].name; }
std::string_view kind_name(AuthzError::Kind kind) noexcept { return kAuthzTable[static_cast<int>(kind)].name; }
std::string_view kind_name(IdentityError::Kind kind) noexcept { return kIdentityTable[static_cast<int>(kind)].name; }

std::string ContextError::display() const {
  return render(kContextTable[static_cast<int>(kind_)], carries_text(kind_), text_);
}
std::string ContextError::debug() const {
  return render_debug(kContextTable[static_cast<int>(kind_)], carries_text(kind_), text_);
}

std::string AuthzError::display() const {
  return render(kAuthzTable[static_cast<int>(kind_)], kind_ == Kind::Contract, text_);
}
std::string AuthzError::debug() const {
  return render_debug(kAuthzTable[static_cast<int>(kind_)], kind_ == Kind::Contract, text_);
}

IdentityError IdentityError::from(const ContextError& e) {
  switch (e.kind()) {
    case ContextError::Kind::Malformed: return IdentityError(Kind::Malformed);
    case ContextError::Kind::NotCanonical: return IdentityError(Kind::NotCanonical);
    case ContextError::Kind::InvalidFormat: return invalid_format(e.text());
    case ContextError::Kind::BadSignature: return IdentityError(Kind::BadSignature);
    case ContextError::Kind::SignerKeyMismatch: return IdentityError(Kind::KidMismatch);
    default: return IdentityError(Kind::Malformed);
  }
}

std::string IdentityError::display() const {
  return render(kIdentityTable[static_cast<int>(kind_)], carries_text(kind_), text_);
}
std::string IdentityError::debug() const {
  return render_debug(kIdentityTable[static_cast<int>(kind_)], carries_text(kind_), text_);
}

}  // namespace kz::identity
