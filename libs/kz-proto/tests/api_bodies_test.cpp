#include "kz/proto/api_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kz::proto {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

const std::string kToken = "tok_0123456789abcdef";

ProblemRaw problem() {
  ProblemRaw p;
  p.type = "about:blank";
  p.title = "Bad request";
  p.code = "request.invalid";
  p.trace_id = "trace-0001";
  p.status = 400;
  return p;
}

TEST(ApiBodies, ProblemDocumentBounds) {
  struct Case {
    const char* name;
    void (*edit)(ProblemRaw&);
    bool ok;
  };
  const std::vector<Case> cases = {
      {"status 399", [](ProblemRaw& p) { p.status = 399; }, false},
      {"status 400", [](ProblemRaw& p) { p.status = 400; }, true},
      {"status 599", [](ProblemRaw& p) { p.status = 599; }, true},
      {"status 600", [](ProblemRaw& p) { p.status = 600; }, false},
      {"title of 200 characters", [](ProblemRaw& p) { p.title = repeat("é", 200); }, true},
      {"title of 201 characters", [](ProblemRaw& p) { p.title = repeat("a", 201); }, false},
      {"detail of 1000 characters", [](ProblemRaw& p) { p.detail = repeat("é", 1000); }, true},
      {"detail of 1001 characters", [](ProblemRaw& p) { p.detail = repeat("a", 1001); }, false},
      {"other texts unbounded",
       [](ProblemRaw& p) {
         p.type = repeat("t", 5000);
         p.instance = repeat("i", 5000);
         p.code = "Not.A.Code";
       },
       true},
      {"50 items", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>(50, {"field", "required"}); }, true},
      {"51 items", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>(51, {"field", "required"}); }, false},
      {"empty item list", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{}; }, true},
      {"item code with a dot", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{"f", "a.b"}}; }, false},
      {"item code not snake", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{"f", "Required"}}; }, false},
      {"item code empty", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{"f", ""}}; }, false},
      {"item code of 100 bytes", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{"f", repeat("a", 100)}}; }, true},
      {"item code of 101 bytes", [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{"f", repeat("a", 101)}}; }, false},
      {"item name of 201 characters",
       [](ProblemRaw& p) { p.invalid_params = std::vector<InvalidParam>{{repeat("n", 201), "x"}}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemRaw p = problem();
    c.edit(p);
    auto checked = validate_problem(p);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "Problem fora do contrato");
    }
  }
}

TEST(ApiBodies, TenantDisplayRule) {
  struct Case {
    bool restricted;
    bool display;
    bool ok;
  };
  for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true},
                        Case{false, false, true}}) {
    SCOPED_TRACE(fmt::format("restricted={} display={}", c.restricted, c.display));
    DeviceTokenRaw raw;
    raw.access_token = kz::base::SecretString(kToken);
    raw.tenant_id = "tenant-1";
    if (c.display) raw.tenant_display = "Acme";
    raw.restricted = c.restricted;
    auto checked = validate_device_token(std::move(raw));
    EXPECT_EQ(checked.has_value(), c.ok);
    if (checked) {
      EXPECT_EQ(checked->access_token.view(), kToken);
    } else {
      EXPECT_EQ(checked.error().display(), "tenant_display existe se e só se restricted = true");
    }
  }
}

TEST(ApiBodies, ProtocolVersionRule) {
  EXPECT_EQ(validate_status_report({"d", "1.0", 0}).error().display(), "protocol_version < 1");
  EXPECT_TRUE(validate_status_report({"d", "1.0", 1}));
  RotationResponseRaw rotation{kz::base::SecretString(kToken), "kid-1", 0};
  EXPECT_EQ(validate_rotation_response(std::move(rotation)).error().display(), "protocol_version < 1");
  RotationResponseRaw short_token{kz::base::SecretString("short"), "kid-1", 1};
  EXPECT_EQ(validate_rotation_response(std::move(short_token)).error().display(), "access_token fora de 16..=4096");
}

template <class Body>
void expect_round_trip(const Body& body, std::string_view json) {
  SCOPED_TRACE(json);
  auto text = write_body(body);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, json);
  auto back = read_body<Body>(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == body);
}

TEST(ApiBodies, EveryBodyWritesAndReadsBack) {
  expect_round_trip(DeviceAuthChallengeBody{"dev-1", "AQID"}, R"({"device_id":"dev-1","public_key":"AQID"})");
  expect_round_trip(EmptyBody{}, "{}");
  expect_round_trip(TokenChallengeRequest{"dev-1", TokenChallengePurpose::Rotation},
                    R"({"device_id":"dev-1","purpose":"rotation"})");
  expect_round_trip(ChallengeResponse{"c-1", "AQID", "2024-01-31T10:00:00Z"},
                    R"({"challenge_id":"c-1","nonce":"AQID","expires_at":"2024-01-31T10:00:00Z"})");
  expect_round_trip(StatusReportRaw{"dev-1", "0.1.0", 1},
                    R"({"device_id":"dev-1","agent_version":"0.1.0","protocol_version":1})");
  ProblemRaw p = problem();
  p.detail = "campo ausente";
  p.invalid_params = std::vector<InvalidParam>{{"name", "required"}};
  p.locale = Locale::Es;
  expect_round_trip(p, R"({"type":"about:blank","title":"Bad request","code":"request.invalid","trace_id":"trace-0001",)"
                       R"("detail":"campo ausente","status":400,"invalid_params":[{"name":"name","code":"required"}],)"
                       R"("locale":"es"})");
  expect_round_trip(TokenRequest{"dev-1", "c-1", "c2ln"}, R"({"device_id":"dev-1","challenge_id":"c-1","signature":"c2ln"})");
  expect_round_trip(DeviceTokenRaw{kz::base::SecretString(kToken), "t-1", "Acme", TokenType::Bearer, 3600, true},
                    R"({"access_token":"tok_0123456789abcdef","tenant_id":"t-1","tenant_display":"Acme",)"
                    R"("token_type":"bearer","expires_in":3600,"restricted":true})");
  expect_round_trip(PairingRequest{kz::base::SecretString("123-456"), "Sala 3"},
                    R"({"pairing_code":"123-456","device_name":"Sala 3"})");
  expect_round_trip(PairingAccepted{"p-1", "2024-01-31T10:00:00Z"},
                    R"({"pairing_id":"p-1","expires_at":"2024-01-31T10:00:00Z"})");
  expect_round_trip(PairingStatusResponse{"p-1", PairingState::Expired}, R"({"pairing_id":"p-1","state":"expired"})");
  expect_round_trip(AcceptanceRequest{"p-1", true}, R"({"pairing_id":"p-1","accept":true})");
  expect_round_trip(RotationRequest{"dev-1", "AQID"}, R"({"device_id":"dev-1","public_key":"AQID"})");
  expect_round_trip(RotationResponseRaw{kz::base::SecretString(kToken), "kid-1", 2},
                    R"({"access_token":"tok_0123456789abcdef","kid":"kid-1","protocol_version":2})");
  expect_round_trip(PoliciesResponse{{*Permission::make("view"), *Permission::make("input")}, 90},
                    R"({"allowed_permissions":["view","input"],"consent_timeout_secs":90})");
  expect_round_trip(UpdateManifestResponse{"1.2.3-rc+7", "https://u.example/a", "AQID"},
                    R"({"version":"1.2.3-rc+7","url":"https://u.example/a","sha256":"AQID"})");
}

TEST(ApiBodies, StrictReading) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"pairing_id":"p","accept":true,"x":1})",
       "unknown field `x`, expected `pairing_id` or `accept` at line 1 column 35"},
      {R"({"pairing_id":"p"})", "missing field `accept` at line 1 column 18"},
      {R"({"pairing_id":"p","accept":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"pairing_id":"p","accept":true} true)", "trailing characters at line 1 column 34"},
      {"null", "invalid type: null, expected struct AcceptanceRequest at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_body<AcceptanceRequest>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(read_body<EmptyBody>(R"({"a":1})").error().display(),
            "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(read_body<DeviceTokenRaw>(R"({"access_token":"short"})").error().display(),
            "access_token fora de 16..=4096 at line 1 column 23");
  EXPECT_EQ(read_body<PairingStatusResponse>(R"({"pairing_id":"p","state":"done"})").error().message(),
            "unknown variant `done`, expected one of `pending`, `accepted`, `rejected`, `expired`");
  EXPECT_EQ(read_body<ProblemRaw>(R"({"status":70000})").error().message(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_body<ProblemRaw>(R"({"invalid_params":[{"name":"a"}]})").error().display(),
            "missing field `code` at line 1 column 31");
  EXPECT_EQ(read_body<PoliciesResponse>(R"({"allowed_permissions":["View"]})").error().display(),
            "Permission fora do formato do contrato at line 1 column 30");
}

TEST(ApiBodies, SecretTextsAreRedacted) {
  DeviceTokenRaw raw{kz::base::SecretString(kToken), "t-1", std::nullopt, TokenType::Bearer, 1, false};
  EXPECT_EQ(fmt::format("{}", raw.access_token), "[REDIGIDO]");
  EXPECT_EQ(fmt::format("{}", Redacted<std::string>{raw.tenant_id}), "[REDIGIDO]");
}

}  // namespace
}  // namespace kz::proto
