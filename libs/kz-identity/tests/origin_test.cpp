#include "kz/identity/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kz::identity {
namespace {

TEST(CanonicalOrigin, Table) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 253 bytes: three labels of 63 and one of 61.
  const std::string host253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  ASSERT_EQ(host253.size(), 253u);
  const std::string host254 = host253 + "d";
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"HTTPS://A.B/", "https://a.b"},
      {"https://a.b", "https://a.b"},
      {"https://a.b:443", "https://a.b"},
      {"https://a.b:443/", "https://a.b"},
      {"https://a.b:8443/", "https://a.b:8443"},
      {"https://a.b:65535", "https://a.b:65535"},
      {"https://10.0.0.1:8080", "https://10.0.0.1:8080"},
      {"https://api.kovra.example", "https://api.kovra.example"},
      {"https://a-b.c", "https://a-b.c"},
      {"https://localhost:1", "https://localhost:1"},
      {"https://" + label63 + ".x", "https://" + label63 + ".x"},
      {"https://" + host253, "https://" + host253},
      {"https://a.b//", std::nullopt},
      {"https://a.b:", std::nullopt},
      {"https://a.b:0443", std::nullopt},
      {"https://a.b:0", std::nullopt},
      {"https://a.b:+443", std::nullopt},
      {"https://a.b:65536", std::nullopt},
      {"https://a.b:99999999999", std::nullopt},
      {"https://a.b.", std::nullopt},
      {"https://.a.b", std::nullopt},
      {"https://a..b", std::nullopt},
      {"https://" + label64 + ".x", std::nullopt},
      {"https://" + host254, std::nullopt},
      {"https://-a.b", std::nullopt},
      {"https://a-.b", std::nullopt},
      {"http://a.b", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https:/", std::nullopt},
      {"", std::nullopt},
      {"https://user@a.b", std::nullopt},
      {"https://a.b/path", std::nullopt},
      {"https://a.b?q", std::nullopt},
      {"https://a.b#f", std::nullopt},
      {"https://a_b.c", std::nullopt},
      {"https://[::1]", std::nullopt},
      {"https://[::1]:443", std::nullopt},
      {"https://a.b:44:3", std::nullopt},
      {"https://\xC3\xA1.b", std::nullopt},
      {"https://a.b\x80", std::nullopt},
      {" https://a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = canonical_origin(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.out);
      // A canonical text is a fixed point.
      EXPECT_EQ(canonical_origin(*r), r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), IdentityError::Kind::InvalidAudience);
      EXPECT_EQ(r.error().display(), "audiência inválida");
    }
  }
}

}  // namespace
}  // namespace kz::identity
