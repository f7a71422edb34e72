#include "outcome.hpp"

namespace kovra_wz {

EndEntry end_entry(RunOutcome outcome) noexcept {
  constexpr std::string_view kOther = "A sessão foi encerrada.";
  switch (static_cast<std::uint8_t>(outcome)) {
    case 0:
    case 1: return {"ended", 0, "Atendimento encerrado."};
    case 2:
    case 3: return {"other", 14, kOther};
    case 4: return {"revoked", 13, "Acesso revogado."};
    case 5:
    case 6: return {"refused", 10, "Acesso não permitido. Nada foi transmitido."};
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: return {"other", 14, kOther};
    case 13:
      return {"locked", 11,
              "Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, abra o Nimbrel de novo "
              "(novo ID e novo código)."};
    case 14: return {"expired", 12, "O código expirou. Para um novo atendimento, abra o Nimbrel de novo."};
    case 15: return {"user_closed", 0, "Nimbrel encerrado."};
    default: return {"lost", 1, "Conexão com o servidor perdida."};
  }
}

std::string_view session_end_label(SessionEndReason reason) noexcept {
  switch (reason) {
    case SessionEndReason::EndedByAgent: return "encerrada por você";
    case SessionEndReason::EndedByOperator: return "encerrada pelo operador";
    case SessionEndReason::EndedByAdmin: return "encerrada pela administração";
    case SessionEndReason::Expired: return "prazo da sessão esgotado";
    case SessionEndReason::Revoked: return "acesso revogado";
    case SessionEndReason::ConsentRejected: return "acesso recusado por você";
    case SessionEndReason::ConsentTimeout: return "sem resposta ao pedido de acesso";
    case SessionEndReason::NegotiationFailed:
    case SessionEndReason::ReconnectWindowExceeded: return "falha de conexão";
    case SessionEndReason::AuthorizationInvalid:
    case SessionEndReason::AuthorizationUnavailable: return "autorização inválida";
    case SessionEndReason::AuthorizationExpired: return "prazo da sessão esgotado";
    case SessionEndReason::CapacityExhausted: return "limite de sessões do operador";
  }
  return "falha de conexão";
}

}  // namespace kovra_wz
