#include "kz/platform/ws_error.hpp"

namespace kz::platform {

std::string WsError::display() const {
  std::string_view head;
  switch (kind) {
    case WsErrorKind::NoDisplay: head = "sem tela disponível"; break;
    case WsErrorKind::ConnectionLost: head = "conexão com a tela perdida"; break;
    case WsErrorKind::Unsupported: head = "tela não suportada"; break;
    case WsErrorKind::CreateFailed: head = "janela não criada"; break;
  }
  if (detail.empty()) return std::string(head);
  return fmt::format("{} ({})", head, detail);
}

}  // namespace kz::platform
