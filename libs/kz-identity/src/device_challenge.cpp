#include "kz/identity/device_challenge.hpp"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "kz/base/secret.hpp"
#include "kz/identity/device_messages.hpp"

namespace kz::identity {

std::string_view display(ChallengeError e) noexcept {
  switch (e) {
    case ChallengeError::Unknown: return "desafio desconhecido";
    case ChallengeError::Expired: return "desafio expirado";
    case ChallengeError::PurposeMismatch: return "finalidade do desafio não confere";
    case ChallengeError::Consumed: return "desafio já consumido";
    case ChallengeError::InvalidValidity: return "validade do desafio fora de (0, 120] s";
    case ChallengeError::Duplicate: return "challenge_id duplicado";
    case ChallengeError::Rng: return "falha do gerador aleatório do sistema";
  }
  return "desafio";
}

IdentityError challenge_error(ChallengeError e) { return IdentityError::challenge(std::string(display(e))); }

std::string debug_string(const ChallengeBinding& binding) {
  struct Visitor {
    std::string operator()(const DeviceAuthBinding& b) const {
      return fmt::format("DeviceAuth {{ kid: {} }}", hex_lower(b.kid));
    }
    std::string operator()(const PairingBinding&) const { return "Pairing"; }
    std::string operator()(const PairingAcceptBinding& b) const {
      return fmt::format("PairingAccept {{ device_id: {}, kid: {} }}", hex_lower(b.device_id), hex_lower(b.kid));
    }
    std::string operator()(const RotationBinding& b) const {
      return fmt::format("Rotation {{ device_id: {}, kid: {} }}", hex_lower(b.device_id), hex_lower(b.kid));
    }
  };
  return std::visit(Visitor{}, binding);
}

Challenge::~Challenge() { wipe_nonce(); }

void Challenge::wipe_nonce() noexcept { base::wipe(nonce.data(), nonce.size()); }

std::string debug_string(const Challenge& c) {
  return fmt::format("Challenge {{ challenge_id: {}, binding: {}, issued_at: {}, exp: {} }}",
                     hex_lower(c.challenge_id), debug_string(c.binding), c.issued_at, c.exp);
}

bool fill_system_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<Challenge, ChallengeError> new_challenge(ChallengeBinding binding, std::uint64_t now,
                                                       std::uint64_t validity) {
  if (validity < 1 || validity > kMaxChallengeValidity) return std::unexpected(ChallengeError::InvalidValidity);
  Challenge c;
  if (!fill_system_random(c.challenge_id) || !fill_system_random(c.nonce)) {
    return std::unexpected(ChallengeError::Rng);  // the destructor wipes the nonce
  }
  if (now > UINT64_MAX - validity) return std::unexpected(ChallengeError::InvalidValidity);
  c.binding = std::move(binding);
  c.issued_at = now;
  c.exp = now + validity;
  return c;
}

}  // namespace kz::identity
