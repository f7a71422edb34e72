#include <gtest/gtest.h>

#include "kz/capture/capture_error.hpp"

namespace kz::capture {
namespace {

TEST(CaptureError, DisplayTextsAndKinds) {
  struct Case {
    CaptureError error;
    std::string text;
    CaptureErrorKind kind;
  };
  const Case cases[] = {
      {CaptureError::NotWindows{}, "captura só é suportada no Windows", CaptureErrorKind::Unsupported},
      {CaptureError::windows("monitor 3 não encontrado"), "erro do Windows: monitor 3 não encontrado",
       CaptureErrorKind::Other},
      {CaptureError::api(CaptureErrorKind::AccessLost, "perdido"), "captura (AccessLost): perdido",
       CaptureErrorKind::AccessLost},
      {CaptureError::api(CaptureErrorKind::NotCurrentlyAvailable, "GetDC da tela falhou"),
       "captura (NotCurrentlyAvailable): GetDC da tela falhou", CaptureErrorKind::NotCurrentlyAvailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CaptureError, ResultCodesClassifiedByKind) {
  struct Case {
    std::uint32_t code;
    CaptureErrorKind kind;
  };
  const Case cases[] = {
      {0x887A0004, CaptureErrorKind::Unsupported},
      {0x887A0005, CaptureErrorKind::AccessLost},
      {0x887A0007, CaptureErrorKind::AccessLost},
      {0x887A0026, CaptureErrorKind::AccessLost},
      {0x887A0022, CaptureErrorKind::NotCurrentlyAvailable},
      {0x887A0028, CaptureErrorKind::NotCurrentlyAvailable},
      {0x887A002B, CaptureErrorKind::AccessDenied},
      {0x80070005, CaptureErrorKind::AccessDenied},
      {0x887A0027, CaptureErrorKind::Other},  // a wait time-out is no failure kind of its own
      {0x80004005, CaptureErrorKind::Other},
      {0x00000000, CaptureErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto e = capture_error_from_hresult(c.code);
    EXPECT_EQ(e.kind(), c.kind) << std::hex << c.code;
    ASSERT_TRUE(std::holds_alternative<CaptureError::Api>(e.value()));
  }
}

TEST(CaptureError, ResultMessageCarriesDescriptionAndCode) {
  EXPECT_EQ(capture_error_from_hresult(0x887A0026, "tela mudou").display(),
            "captura (AccessLost): tela mudou (0x887A0026)");
  EXPECT_EQ(capture_error_from_hresult(0x80004005).display(), "captura (Other): 0x80004005");
  EXPECT_EQ(capture_error_from_hresult(0xabcdef01).display(), "captura (Other): 0xABCDEF01");
}

}  // namespace
}  // namespace kz::capture
