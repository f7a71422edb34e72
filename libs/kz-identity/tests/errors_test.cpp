#include "kz/identity/errors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kz::identity {
namespace {

using CK = ContextError::Kind;
using AK = AuthzError::Kind;
using IK = IdentityError::Kind;

TEST(Errors, ContextErrorTextsInCaseOrder) {
  const struct {
    ContextError error;
    int number;
    std::string_view display;
    std::string_view debug;
  } cases[] = {
      {ContextError::malformed(), 0, "CBOR malformado ou com tipo não suportado", "Malformed"},
      {ContextError::not_canonical(), 1, "CBOR não está na forma determinística", "NotCanonical"},
      {ContextError::invalid_format("campo obrigatório ausente"), 2, "contexto inválido: campo obrigatório ausente",
       "InvalidFormat(campo obrigatório ausente)"},
      {ContextError::bad_signature(), 3, "assinatura inválida", "BadSignature"},
      {ContextError::expired(), 4, "contexto expirado", "Expired"},
      {ContextError::not_yet_valid(), 5, "contexto ainda não válido", "NotYetValid"},
      {ContextError::signer_key_mismatch(), 6, "chave do signatário difere da declarada para o papel (ou do kid)",
       "SignerKeyMismatch"},
      {ContextError::fingerprint_mismatch(), 7, "fingerprint DTLS negociado difere do contexto assinado",
       "FingerprintMismatch"},
      {ContextError::version(), 8, "versão de formato fora do intervalo aceito", "Version"},
      {ContextError::own_nonce_missing(), 9, "nonce próprio ausente do contexto (sem prova de frescor)",
       "OwnNonceMissing"},
      {ContextError::replayed(), 10, "contexto repetido (nonce do par já visto nesta sessão)", "Replayed"},
      {ContextError::downgrade("proto_ver abaixo do mínimo"), 11, "rebaixamento recusado: proto_ver abaixo do mínimo",
       "Downgrade(proto_ver abaixo do mínimo)"},
      {ContextError::identity_mismatch("scope"), 12, "identidade diverge da esperada: scope",
       "IdentityMismatch(scope)"},
      {ContextError::transcript_mismatch(), 13, "transcrito diverge do recalculado", "TranscriptMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Errors, AuthzErrorTextsAndTheContextMapping) {
  const struct {
    AuthzError error;
    int number;
    std::string_view display;
  } texts[] = {
      {AuthzError::malformed(), 0, "CBOR/COSE malformado"},
      {AuthzError::not_canonical(), 1, "CBOR não determinístico"},
      {AuthzError::contract("escopo desconhecido"), 2, "autorização inválida: escopo desconhecido"},
      {AuthzError::bad_signature(), 3, "assinatura inválida"},
      {AuthzError::kid_unknown(), 4, "kid desconhecido ou não ativo na lista de chaves"},
      {AuthzError::list_expired(), 5, "lista de chaves vencida ou fora da janela"},
      {AuthzError::version(), 6, "versão de formato fora do intervalo aceito"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
    EXPECT_EQ(c.error.display(), c.display);
  }

  const struct {
    ContextError from;
    std::string_view display;
  } mapping[] = {
      {ContextError::malformed(), "CBOR/COSE malformado"},
      {ContextError::not_canonical(), "CBOR não determinístico"},
      {ContextError::invalid_format("campo obrigatório ausente"), "autorização inválida: campo obrigatório ausente"},
      {ContextError::bad_signature(), "assinatura inválida"},
      {ContextError::signer_key_mismatch(), "assinatura inválida"},
      {ContextError::version(), "versão de formato fora do intervalo aceito"},
      {ContextError::expired(), "autorização inválida: autorização inválida"},
      {ContextError::not_yet_valid(), "autorização inválida: autorização inválida"},
      {ContextError::fingerprint_mismatch(), "autorização inválida: autorização inválida"},
      {ContextError::replayed(), "autorização inválida: autorização inválida"},
      {ContextError::downgrade("x"), "autorização inválida: autorização inválida"},
      {ContextError::identity_mismatch("x"), "autorização inválida: autorização inválida"},
      {ContextError::transcript_mismatch(), "autorização inválida: autorização inválida"},
  };
  for (const auto& c : mapping) {
    SCOPED_TRACE(c.from.debug());
    EXPECT_EQ(AuthzError::from(c.from).display(), c.display);
  }
}

TEST(Errors, IdentityErrorTextsAndTheEnvelopeMapping) {
  const std::string_view texts[] = {
      "COSE/CBOR malformado",
      "CBOR não determinístico",
      "formato do payload inválido: {}",
      "purpose diferente do esperado para a rota",
      "assinatura inválida",
      "kid do cabeçalho, do payload ou da chave divergem",
      "desafio: {}",
      "nonce ou vínculo do desafio diverge do emitido",
      "chave desconhecida",
      "chave não está ativa",
      "chave pública fraca (ordem pequena) ou inválida",
      "dispositivo diverge do token ou do desafio",
      "contratante diverge do vínculo",
      "dispositivo revogado",
      "dispositivo aguardando aceite local (só token restrito)",
      "dispositivo não está aguardando aceite local",
      "prazo do aceite local esgotado",
      "token de dispositivo de época anterior ou de escopo errado",
      "key_seq fora de sequência",
      "chave pública já usada (ativa, histórica ou pendente)",
      "código de pareamento inválido",
      "código abaixo da entropia mínima ou fora do alfabeto",
      "audiência inválida",
      "pareamento desconhecido ou expirado",
      "código de pareamento já fechado",
      "código de pareamento contestado",
      "impressão digital não confere",
      "política fora dos pisos de engenharia",
      "conflito de estado (compare-and-set perdido)",
      "falha do gerador aleatório do sistema",
  };
  for (int i = 0; i < 30; ++i) {
    const auto kind = static_cast<IK>(i);
    SCOPED_TRACE(kind_name(kind));
    if (kind == IK::InvalidFormat) {
      EXPECT_EQ(IdentityError::invalid_format("tipo inesperado").display(),
                "formato do payload inválido: tipo inesperado");
      EXPECT_EQ(IdentityError::invalid_format("tipo inesperado").debug(), "InvalidFormat(tipo inesperado)");
    } else if (kind == IK::Challenge) {
      EXPECT_EQ(IdentityError::challenge("desafio expirado").display(), "desafio: desafio expirado");
      EXPECT_EQ(IdentityError::challenge("desafio expirado").debug(), "Challenge(desafio expirado)");
    } else {
      EXPECT_EQ(IdentityError(kind).display(), texts[i]);
      EXPECT_EQ(IdentityError(kind).debug(), kind_name(kind));
    }
  }
  EXPECT_EQ(kind_name(IK::Rng), "Rng");

  const struct {
    ContextError from;
    IdentityError to;
  } mapping[] = {
      {ContextError::malformed(), IdentityError(IK::Malformed)},
      {ContextError::not_canonical(), IdentityError(IK::NotCanonical)},
      {ContextError::invalid_format("rótulo ausente"), IdentityError::invalid_format("rótulo ausente")},
      {ContextError::bad_signature(), IdentityError(IK::BadSignature)},
      {ContextError::signer_key_mismatch(), IdentityError(IK::KidMismatch)},
      {ContextError::version(), IdentityError(IK::Malformed)},
      {ContextError::replayed(), IdentityError(IK::Malformed)},
      {ContextError::expired(), IdentityError(IK::Malformed)},
  };
  for (const auto& c : mapping) {
    SCOPED_TRACE(c.from.debug());
    EXPECT_EQ(IdentityError::from(c.from), c.to);
  }
}

}  // namespace
}  // namespace kz::identity
