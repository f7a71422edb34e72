#include "kz/encode/media_error.hpp"

#include <gtest/gtest.h>

namespace kz::encode {
namespace {

// The texts the session logs after "erro=": each pinned, since operators and
// log readers search for them.
TEST(MediaError, DisplayTexts) {
  struct Case {
    MediaError error;
    std::string_view text;
  };
  const Case cases[] = {
      {MediaError::capture("monitor 5 fora da tela"), "captura: monitor 5 fora da tela"},
      {MediaError::encoder("codificador: largura 3840 acima do limite"), "codificador: largura 3840 acima do limite"},
      {MediaError::capture_ended(), "captura encerrou"},
      {MediaError::monitors("XRandR ausente"), "monitores: XRandR ausente"},
      {MediaError::monitor_not_found(), "monitor não encontrado"},
      {MediaError::unavailable("captura de tela ainda não disponível (monitor 0)"),
       "captura de tela ainda não disponível (monitor 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(fmt::format("erro={}", c.error), fmt::format("erro={}", c.text));
  }
  EXPECT_EQ(MediaError::capture_ended().display(), kCaptureEnded);
}

}  // namespace
}  // namespace kz::encode
