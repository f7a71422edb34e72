#include "kz/pake/error.hpp"

#include <sodium.h>

#include "kz/pake/random.hpp"
#include "kz/base/sodium.hpp"

namespace kz::pake {

std::string_view display(PakeError e) noexcept {
  switch (e) {
    case PakeError::Failed: return "PAKE falhou";
    case PakeError::CodeInvalid: return "código inválido ou expirado";
    case PakeError::CodeFormat: return "código em formato inválido";
    case PakeError::Binding: return "parâmetros de vínculo inválidos";
    case PakeError::Rng: return "gerador aleatório indisponível";
  }
  return "PAKE falhou";
}

namespace {
class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    kz::base::ensure_sodium();
    randombytes_buf(out.data(), out.size());
    return true;
  }
};
}  // namespace

RandomSource& system_random() noexcept {
  static SystemRandom source;
  return source;
}

}  // namespace kz::pake
