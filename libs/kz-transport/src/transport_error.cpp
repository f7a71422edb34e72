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

std::expected<DtlsFingerprint, TransportError> parse_dtls_fingerprint(std::string_view algorithm,
                                                                      std::span<const std::uint8_t> digest) {
  constexpr std::string_view kSha256 = "sha-256";
  bool same = algorithm.size() == kSha256.size();
  for (std::size_t i = 0; same && i < kSha256.size(); ++i) {
    char c = algorithm[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == kSha256[i];
  }
  if (!same)
    return std::unexpected(TransportError::Sdp{fmt::format("fingerprint DTLS com algoritmo não aceito: {}", algorithm)});
  DtlsFingerprint out;
  if (digest.size() != out.bytes.size())
    return std::unexpected(TransportError::Sdp{"fingerprint sha-256 com tamanho inválido"});
  std::copy(digest.begin(), digest.end(), out.bytes.begin());
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_fingerprint_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (piece.size() != 2) return std::nullopt;
    // Integer reading rules: an optional leading '+', then hexadecimal digits.
    int value = 0;
    if (piece[0] == '+') {
      value = digit(piece[1]);
    } else {
      const int hi = digit(piece[0]), lo = digit(piece[1]);
      value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    if (value < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

TransportError engine_error(kz::rtc::RtcError&& error) {
  TransportError out = TransportError::Engine{fmt::format("{}", error.display())};
  error.text.clear();
  return out;
}

}  // namespace kz::transport
