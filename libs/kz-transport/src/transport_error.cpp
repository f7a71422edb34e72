#include "kz/transport/transport_error.hpp"

#include <fmt/format.h>

namespace kz::transport {

std::string TransportError::display() const {
  struct V {
    std::string operator()(const Io& e) const { return fmt::format("E/S: {}", e.error.message()); }
    std::string operator()(const Config& e) const { return fmt::format("configuração: {}", e.text); }
    std::string operator()(const Sdp& e) const { return fmt::format("SDP: {}", e.text); }
    std::string operator()(const IceCandidate& e) const { return fmt::format("candidato ICE: {}", e.text); }
    std::string operator()(const Engine& e) const { return fmt::format("motor WebRTC: {}", e.text); }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("{} com {} bytes excede o limite de {}", e.what, e.size, e.limit);
    }
    std::string operator()(const FingerprintNotBound&) const {
      return "fingerprint DTLS remoto ainda não vinculado ao contexto assinado";
    }
    std::string operator()(const FingerprintMismatch&) const {
      return "fingerprint DTLS remoto diverge do esperado; sessão abortada";
    }
    std::string operator()(const InvalidState& e) const { return fmt::format("estado inválido: {}", e.text); }
    std::string operator()(const Backpressure&) const { return "buffer de envio cheio; tente de novo"; }
    std::string operator()(const Closed&) const { return "sessão encerrada"; }
  };
  return std::visit(V{}, value);
}

std::string DtlsFingerprint::text() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string DtlsFingerprint::debug_string() const { return "DtlsFingerprint(" + text() + ")"; }

}  // namespace kz::transport
