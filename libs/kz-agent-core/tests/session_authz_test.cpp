// The session's own checks of a session authorization, the two admissions
// on the wire (verification, refresh, challenge window, replay) and the
// renewal times they set.
#include <functional>

#include "kz/core/trust_store.hpp"
#include "session_harness.hpp"

namespace kz::core::test {
namespace {

using identity::SessionAuthz;

struct CheckRow {
  const char* name;
  std::function<void(SessionState&, SessionAuthz&)> change;
  std::optional<std::string_view> why;  // none: accepted; "" : revocation
};

class CheckTable : public ::testing::Test {
 protected:
  World w;
  Bytes16 nonce{0x4E};
  Bytes32 ref{0x3F};

  SessionState nimbrel_state() {
    auto s = w.nimbrel();
    s.pake_authz = w.cp.pake_authz(w.sid, nonce, w.clock->unix_seconds(), w.agent_key->public_key());
    s.pake_result_ref = ref;
    return s;
  }
  SessionAuthz nimbrel_token() {
    return w.cp.nimbrel_authz(w.sid, nonce, w.clock->unix_seconds(), w.agent_key->public_key(), ref);
  }
  SessionAuthz stavel_token() {
    return w.cp.stavel_authz(w.sid, nonce, w.clock->unix_seconds(), w.device->key.public_key(), w.device->device_id);
  }
  // An authorization is current and media runs: the next one is a renewal.
  static void renewal(SessionState& s, SessionAuthz& t) {
    SessionAuthz current = t;
    current.authz_id = Bytes16{0xC0};
    s.authorization = current;
    s.last_authz_id = current.authz_id;
    s.media_active = true;
    t.prev_authz_id = current.authz_id;
  }

  void run_rows(const std::vector<CheckRow>& rows, bool nimbrel) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto state = nimbrel ? nimbrel_state() : w.stavel();
      auto token = nimbrel ? nimbrel_token() : stavel_token();
      row.change(state, token);
      auto result = check_session_authorization(state, token, nonce);
      if (!row.why) {
        EXPECT_TRUE(result.has_value()) << (result ? "" : std::string(result.error().value_or("revogação")));
      } else if (row.why->empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().has_value()) << "expected a revocation, got " << *result.error();
      } else {
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().has_value()) << "expected a text, got a revocation";
        EXPECT_EQ(*result.error(), *row.why);
      }
    }
  }
};

TEST_F(CheckTable, NimbrelRowsInOrder) {
  std::vector<CheckRow> rows = {
      {"valid", [](auto&, auto&) {}, std::nullopt},
      {"scope stavel", [](auto&, auto& t) { t.scope = identity::Scope::Stavel; }, "escopo diferente de nimbrel"},
      {"access type unattended",
       [](auto&, auto& t) { t.access_type = identity::AccessType::Unattended; }, "escopo diferente de nimbrel"},
      {"other session", [](auto&, auto& t) { t.session_id[0] ^= 1; }, "session_id diverge"},
      {"other nonce", [](auto&, auto& t) { t.nonce_agent[0] ^= 1; }, "nonce_agent diverge do desafio pendente"},
      {"replayed authz_id", [](auto& s, auto& t) { s.authz_ids_seen.insert(t.authz_id); }, "authz_id repetido"},
      {"stavel device",
       [](auto&, auto& t) { t.device = identity::StavelDevice{}; }, "dispositivo não é Nimbrel"},
      {"other public_id",
       [](auto&, auto& t) { std::get<identity::NimbrelDevice>(t.device).public_id = "987654321"; },
       "public_id/agent_pk divergem dos do agente"},
      {"other agent_pk",
       [](auto&, auto& t) { std::get<identity::NimbrelDevice>(t.device).agent_pk[0] ^= 1; },
       "public_id/agent_pk divergem dos do agente"},
      {"no pake authorization", [](auto& s, auto&) { s.pake_authz.reset(); }, "session-authz antes do PAKE concluído"},
      {"pake_result not sent", [](auto& s, auto&) { s.pake_result_ref.reset(); },
       "session-authz antes do PAKE concluído"},
      {"token without pake_result_ref", [](auto&, auto& t) { t.pake_result_ref.reset(); },
       "pake_result_ref diverge do pake_result enviado"},
      {"other pake_result_ref", [](auto&, auto& t) { (*t.pake_result_ref)[31] ^= 1; },
       "pake_result_ref diverge do pake_result enviado"},
      {"other tenant", [](auto&, auto& t) { t.tenant_id[0] ^= 1; }, "contratante responsável diverge da wz-pake-authz"},
      {"other operator id", [](auto&, auto& t) { t.operator_info.operator_id[0] ^= 1; },
       "operador diverge da wz-pake-authz"},
      {"other operator key", [](auto&, auto& t) { t.operator_info.operator_pk[0] ^= 1; },
       "operador diverge da wz-pake-authz"},
      {"operator epoch below mark",
       [](auto& s, auto& t) {
         s.max_operator_authz_epoch = 5;
         t.operator_authz_epoch = 4;
       },
       "operator_authz_epoch abaixo da marca"},
      {"operator epoch at mark",
       [](auto& s, auto& t) {
         s.max_operator_authz_epoch = 5;
         t.operator_authz_epoch = 5;
       },
       std::nullopt},
      {"proto_ver_min 2", [](auto&, auto& t) { t.proto_ver_min = 2; }, "proto_ver_min acima do suportado"},
      {"method not offered", [](auto&, auto& t) { t.min_auth_method = "senha"; },
       "min_auth_method fora de offered_methods"},
      {"renewal without prev", [](auto& s, auto& t) { renewal(s, t); t.prev_authz_id.reset(); },
       "revalidação sem prev_authz_id da vigente"},
      {"renewal with other prev", [](auto& s, auto& t) { renewal(s, t); (*t.prev_authz_id)[0] ^= 1; },
       "revalidação sem prev_authz_id da vigente"},
      {"renewal with other operator name",
       [](auto& s, auto& t) { renewal(s, t); t.operator_info.display.name = "Outra Pessoa"; },
       "operador diverge na revalidação"},
      {"renewal", [](auto& s, auto& t) { renewal(s, t); }, std::nullopt},
      {"prev without earlier authorization", [](auto&, auto& t) { t.prev_authz_id = Bytes16{9}; },
       "prev_authz_id sem autorização anterior"},
      {"prev other than the last",
       [](auto& s, auto& t) {
         s.last_authz_id = Bytes16{8};
         t.prev_authz_id = Bytes16{9};
       },
       "prev_authz_id sem autorização anterior"},
      {"prev equal to the last",
       [](auto& s, auto& t) {
         s.last_authz_id = Bytes16{9};
         t.prev_authz_id = Bytes16{9};
       },
       std::nullopt},
  };
  run_rows(rows, true);
}

TEST_F(CheckTable, StavelRowsInOrder) {
  auto epoch = [](SessionAuthz& t) -> std::uint64_t& { return std::get<identity::StavelDevice>(t.device).device_epoch; };
  std::vector<CheckRow> rows = {
      {"valid", [](auto&, auto&) {}, std::nullopt},
      {"scope nimbrel", [](auto&, auto& t) { t.scope = identity::Scope::Nimbrel; }, "escopo diferente de stavel"},
      {"other session", [](auto&, auto& t) { t.session_id[0] ^= 1; }, "session_id diverge"},
      {"other nonce", [](auto&, auto& t) { t.nonce_agent[0] ^= 1; }, "nonce_agent diverge do desafio pendente"},
      {"replayed authz_id", [](auto& s, auto& t) { s.authz_ids_seen.insert(t.authz_id); }, "authz_id repetido"},
      {"nimbrel device", [](auto&, auto& t) { t.device = identity::NimbrelDevice{}; }, "dispositivo não é Stavel"},
      {"other device id", [](auto&, auto& t) { std::get<identity::StavelDevice>(t.device).device_id[0] ^= 1; },
       "device_id diverge"},
      {"other device kid", [](auto&, auto& t) { std::get<identity::StavelDevice>(t.device).device_kid[0] ^= 1; },
       "device_kid diverge"},
      {"other tenant", [](auto&, auto& t) { t.tenant_id[0] ^= 1; }, "tenant diverge"},
      {"device epoch below mark",
       [&](auto& s, auto& t) {
         (void)s.env->epoch_store->set({3, 0});
         epoch(t) = 2;
       },
       "device_epoch abaixo da marca"},
      {"tenant epoch below mark",
       [](auto& s, auto& t) {
         (void)s.env->epoch_store->set({0, 3});
         t.tenant_epoch = 2;
       },
       "tenant_epoch abaixo da marca"},
      {"operator epoch below mark",
       [](auto& s, auto& t) {
         s.max_operator_authz_epoch = 1;
         t.operator_authz_epoch = 0;
       },
       "operator_authz_epoch abaixo da marca"},
      {"proto_ver_min 2", [](auto&, auto& t) { t.proto_ver_min = 2; }, "proto_ver_min acima do suportado"},
      {"method not offered", [](auto&, auto& t) { t.min_auth_method = "senha"; },
       "min_auth_method fora de offered_methods"},
      {"prev without earlier authorization", [](auto&, auto& t) { t.prev_authz_id = Bytes16{9}; },
       "prev_authz_id sem autorização anterior"},
      {"renewal without prev", [](auto& s, auto& t) { renewal(s, t); t.prev_authz_id.reset(); },
       "renovação sem prev_authz_id da vigente"},
      {"renewal by another operator",
       [](auto& s, auto& t) { renewal(s, t); t.operator_info.operator_pk[0] ^= 1; }, "operador diverge na renovação"},
      {"renewal with another access type",
       [](auto& s, auto& t) { renewal(s, t); t.access_type = identity::AccessType::Unattended; },
       "access_type diverge na renovação"},
      {"renewal raising the device epoch",
       [&](auto& s, auto& t) {
         renewal(s, t);
         epoch(t) = 1;
       },
       ""},
      {"renewal", [](auto& s, auto& t) { renewal(s, t); }, std::nullopt},
  };
  // Reset the epoch store between rows: rows write it.
  for (auto& row : rows) {
    auto change = row.change;
    row.change = [change](SessionState& s, SessionAuthz& t) {
      (void)s.env->epoch_store->set({0, 0});
      change(s, t);
    };
  }
  run_rows(rows, false);
}

// ---- the admissions on the wire ------------------------------------------

class Admission : public ::testing::Test {
 public:
  World w;
  LogCapture logs;

  // A stavel session with a pending challenge.
  SessionState challenged_stavel() {
    auto s = w.stavel();
    w.challenge(s);
    (void)w.sent();
    return s;
  }
  proto::Authorization stavel_message(const SessionState& s, std::function<void(SessionAuthz&)> change = {}) {
    auto t = w.cp.stavel_authz(w.sid, s.challenge->nonce_agent, w.clock->unix_seconds(), w.device->key.public_key(),
                               w.device->device_id);
    if (change) change(t);
    return w.cp.sign(w.sid, t);
  }
  std::vector<std::string> rejections() {
    std::vector<std::string> out;
    for (const auto& e : w.observer->all<SessionEvent::AuthorizationRejected>()) out.push_back(e.why);
    return out;
  }
};

TEST_F(Admission, ChallengeWindowIsInclusiveOf120Seconds) {
  struct Row {
    Duration after;
    bool accepted;
  };
  for (auto row : {Row{120s, true}, Row{120s + 1ms, false}}) {
    SCOPED_TRACE(row.after.count());
    World fresh;
    auto s = fresh.stavel();
    fresh.challenge(s);
    auto message = [&] {
      auto t = fresh.cp.stavel_authz(fresh.sid, s.challenge->nonce_agent, fresh.clock->unix_seconds(),
                                     fresh.device->key.public_key(), fresh.device->device_id);
      return fresh.cp.sign(fresh.sid, t);
    }();
    fresh.clock->advance(row.after);
    auto r = fresh.step(s, message);
    if (row.accepted) {
      EXPECT_FALSE(r.end);
      EXPECT_EQ(s.phase, SessionPhase::ConsentPending);
    } else {
      EXPECT_EQ(r, StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
      auto rejected = fresh.observer->all<SessionEvent::AuthorizationRejected>();
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].why, "fora da janela de 120 s do desafio");
    }
  }
}

TEST_F(Admission, SecondAuthorizationWithoutChallengeIsIgnored) {
  auto s = challenged_stavel();
  auto first = stavel_message(s);
  auto second = stavel_message(s);
  EXPECT_FALSE(w.step(s, first).end);
  EXPECT_FALSE(w.step(s, second).end);
  auto ignored = w.observer->all<SessionEvent::AuthorizationIgnored>();
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].why, "sem authorization_challenge pendente");
  EXPECT_EQ(w.observer->all<SessionEvent::AuthorizationAccepted>().size(), 1u);
}

TEST_F(Admission, VerificationFailuresByKind) {
  struct Row {
    const char* name;
    std::function<proto::Authorization(Admission&, SessionState&)> make;
    std::string_view why;
  };
  std::vector<Row> rows = {
      {"tampered signature",
       [](Admission& a, SessionState& s) {
         auto m = a.stavel_message(s);
         m.cose_sign1.back() ^= 1;
         return m;
       },
       "assinatura/audiência inválida"},
      {"other audience",
       [](Admission& a, SessionState& s) {
         auto t = a.w.cp.stavel_authz(a.w.sid, s.challenge->nonce_agent, a.w.clock->unix_seconds(),
                                      a.w.device->key.public_key(), a.w.device->device_id);
         auto bytes = identity::sign_session_authz(t, a.w.cp.key, std::string_view("https://other.test"));
         return proto::Authorization{a.w.sid, *bytes};
       },
       "assinatura/audiência inválida"},
      {"unknown key",
       [](Admission& a, SessionState& s) {
         auto t = a.w.cp.stavel_authz(a.w.sid, s.challenge->nonce_agent, a.w.clock->unix_seconds(),
                                      a.w.device->key.public_key(), a.w.device->device_id);
         auto stranger = identity::SigningKey::generate();
         return proto::Authorization{a.w.sid, *identity::sign_session_authz(t, stranger, kAudience)};
       },
       "kid fora da lista ativa"},
      {"not a token", [](Admission& a, SessionState&) { return proto::Authorization{a.w.sid, {0x01, 0x02}}; },
       "autorização malformada ou fora do CDDL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.observer->clear();
    auto s = challenged_stavel();
    auto r = w.step(s, row.make(*this, s));
    EXPECT_EQ(r, StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
    EXPECT_EQ(rejections(), std::vector<std::string>{std::string(row.why)});
  }
}

TEST_F(Admission, PakeVerificationFailuresByKind) {
  struct Row {
    const char* name;
    std::function<proto::Authorization(Admission&, SessionState&)> make;
    std::string_view why;
  };
  auto token = [](Admission& a, SessionState& s) {
    return a.w.cp.pake_authz(a.w.sid, s.challenge->nonce_agent, a.w.clock->unix_seconds(),
                             a.w.agent_key->public_key());
  };
  std::vector<Row> rows = {
      {"tampered signature",
       [&](Admission& a, SessionState& s) {
         auto m = a.w.cp.sign(a.w.sid, token(a, s));
         m.cose_sign1.back() ^= 1;
         return m;
       },
       "assinatura/audiência inválida"},
      {"other audience",
       [&](Admission& a, SessionState& s) {
         auto bytes = identity::sign_pake_authz(token(a, s), a.w.cp.key, std::string_view("https://other.test"));
         return proto::Authorization{a.w.sid, *bytes};
       },
       "assinatura/audiência inválida"},
      {"unknown key",
       [&](Admission& a, SessionState& s) {
         auto stranger = identity::SigningKey::generate();
         return proto::Authorization{a.w.sid, *identity::sign_pake_authz(token(a, s), stranger, kAudience)};
       },
       "kid fora da lista ativa"},
      {"not a token", [](Admission& a, SessionState&) { return proto::Authorization{a.w.sid, {0x01, 0x02}}; },
       "wz-pake-authz malformada ou fora do CDDL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.observer->clear();
    auto s = w.nimbrel();
    w.challenge(s);
    (void)w.sent();
    ASSERT_EQ(s.phase, SessionPhase::AwaitingPakeAuthz);
    auto r = w.step(s, row.make(*this, s));
    EXPECT_EQ(r, StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
    EXPECT_EQ(rejections(), std::vector<std::string>{std::string(row.why)});
    EXPECT_FALSE(s.pake_run);
    EXPECT_NE(s.phase, SessionPhase::CodeExchange);
  }
}

// A key-exchange message in the exchange's phase with no exchange running is
// a failed exchange, not a message to ignore.
TEST_F(Admission, PakeMessageWithoutARunFailsTheExchange) {
  auto s = w.nimbrel();
  s.phase = SessionPhase::CodeExchange;
  ASSERT_FALSE(s.pake_run);
  EXPECT_EQ(w.step(s, proto::Pake{w.sid, proto::Role::Operator, 0, Bytes16{}, {1}}),
            StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
  EXPECT_EQ(w.sent_tags(), std::vector<std::string>{"pake_failed"});
  EXPECT_EQ(w.observer->all<SessionEvent::PakeFailed>().size(), 1u);
}

// Each accepted session authorization asks for TURN credentials with itself
// as the bearer; a fetch still running for the one before is aborted.
TEST_F(Admission, AcceptedAuthorizationStartsTheTurnFetch) {
  auto client = std::make_shared<RecordingTurnClient>();
  // A refused authorization starts nothing.
  auto s = challenged_stavel();
  s.turn.client = client;
  auto refused = stavel_message(s);
  refused.cose_sign1.back() ^= 1;
  EXPECT_TRUE(w.step(s, refused).end);
  EXPECT_TRUE(client->calls.empty());

  // A fetch still running from an earlier authorization is replaced.
  auto t = challenged_stavel();
  t.turn.client = client;
  auto earlier = std::make_unique<RecordedTurnFetch>();
  auto earlier_aborted = earlier->aborted;
  t.turn.fetch = std::move(earlier);
  auto accepted = stavel_message(t);
  ASSERT_FALSE(w.step(t, accepted).end);
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].session_id, w.sid);
  EXPECT_EQ(client->calls[0].bearer, accepted.cose_sign1);
  EXPECT_TRUE(*earlier_aborted);
  EXPECT_FALSE(*client->calls[0].fetch->aborted);
  EXPECT_EQ(t.turn.fetch.get(), client->calls[0].fetch);
}

TEST_F(Admission, UnknownKidRefreshesOnceAndRetries) {
  auto s = challenged_stavel();
  auto m = stavel_message(s);
  auto known = *w.keys->current;
  w.keys->current->entries.clear();  // the list in force lacks the signer
  w.keys->on_refresh = known;
  EXPECT_FALSE(w.step(s, m).end);
  EXPECT_EQ(w.keys->refreshes, 1);
  EXPECT_EQ(w.observer->all<SessionEvent::AuthorizationAccepted>().size(), 1u);

  // A kid the list holds (a retired key) is not a reason to fetch.
  World other;
  auto s2 = other.stavel();
  other.challenge(s2);
  auto t = other.cp.stavel_authz(other.sid, s2.challenge->nonce_agent, other.clock->unix_seconds(),
                                 other.device->key.public_key(), other.device->device_id);
  other.keys->current->entries[0].state = identity::KeyState::Retired;
  EXPECT_TRUE(other.step(s2, other.cp.sign(other.sid, t)).end);
  EXPECT_EQ(other.keys->refreshes, 0);
}

TEST_F(Admission, NoListFetchesAndRefusesWhenNothingArrives) {
  auto s = challenged_stavel();
  auto m = stavel_message(s);
  w.keys->current.reset();
  EXPECT_TRUE(w.step(s, m).end);
  EXPECT_EQ(w.keys->refreshes, 1);
  EXPECT_EQ(rejections(), std::vector<std::string>{"kid fora da lista ativa"});
}

TEST_F(Admission, ReplayedAuthzIdOfEitherKindIsRefused) {
  auto s = challenged_stavel();
  auto t = w.cp.stavel_authz(w.sid, s.challenge->nonce_agent, w.clock->unix_seconds(), w.device->key.public_key(),
                             w.device->device_id);
  s.authz_ids_seen.insert(t.authz_id);
  EXPECT_TRUE(w.step(s, w.cp.sign(w.sid, t)).end);
  EXPECT_EQ(rejections(), std::vector<std::string>{"authz_id repetido"});

  World n;
  auto ns = n.nimbrel();
  n.challenge(ns);
  auto pt = n.cp.pake_authz(n.sid, ns.challenge->nonce_agent, n.clock->unix_seconds(), n.agent_key->public_key());
  ns.authz_ids_seen.insert(pt.authz_id);
  EXPECT_TRUE(n.step(ns, n.cp.sign(n.sid, pt)).end);
  auto rejected = n.observer->all<SessionEvent::AuthorizationRejected>();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].why, "authz_id repetido");
}

TEST_F(Admission, PakeAdmissionRows) {
  struct Row {
    const char* name;
    std::function<void(identity::PakeAuthz&)> change;
    std::string_view why;
  };
  std::vector<Row> rows = {
      {"other session", [](auto& t) { t.session_id[0] ^= 1; }, "session_id diverge"},
      {"other nonce", [](auto& t) { t.nonce_agent[0] ^= 1; }, "nonce_agent diverge do desafio pendente"},
      {"other public_id", [](auto& t) { t.public_id = "987654321"; }, "public_id/agent_pk divergem dos do agente"},
      {"other agent_pk", [](auto& t) { t.agent_pk[0] ^= 1; }, "public_id/agent_pk divergem dos do agente"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World n;
    auto s = n.nimbrel();
    n.challenge(s);
    auto t = n.cp.pake_authz(n.sid, s.challenge->nonce_agent, n.clock->unix_seconds(), n.agent_key->public_key());
    row.change(t);
    EXPECT_EQ(n.step(s, n.cp.sign(n.sid, t)), StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
    auto rejected = n.observer->all<SessionEvent::AuthorizationRejected>();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].why, row.why);
  }

  // The binding is checked by the exchange itself: an audience that is no origin.
  World b;
  b.settings.audience = "https://API.example";  // upper case: not the binding's form
  auto s = b.nimbrel();
  b.challenge(s);
  auto t = b.cp.pake_authz(b.sid, s.challenge->nonce_agent, b.clock->unix_seconds(), b.agent_key->public_key());
  auto bytes = identity::sign_pake_authz(t, b.cp.key, std::string_view("https://API.example"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(b.step(s, proto::Authorization{b.sid, *bytes}).end);
  auto rejected = b.observer->all<SessionEvent::AuthorizationRejected>();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].why, "vínculo do PAKE inválido");

  // A stavel session in the code-exchange admission has no code context.
  World st;
  auto ss = st.stavel();
  ss.phase = SessionPhase::AwaitingPakeAuthz;
  st.challenge(ss);
  auto pt = st.cp.pake_authz(st.sid, ss.challenge->nonce_agent, st.clock->unix_seconds(), st.agent_key->public_key());
  EXPECT_TRUE(st.step(ss, st.cp.sign(st.sid, pt)).end);
  ASSERT_EQ(st.observer->all<SessionEvent::AuthorizationRejected>().size(), 1u);
  EXPECT_EQ(st.observer->all<SessionEvent::AuthorizationRejected>()[0].why, "sessão sem Nimbrel");
}

TEST_F(Admission, PakeAdmissionEntersCodeExchange) {
  World n;
  n.settings.negotiation_deadline = 200s;  // capped at 90 s for the code exchange
  auto s = n.nimbrel();
  n.challenge(s);
  auto t = n.cp.pake_authz(n.sid, s.challenge->nonce_agent, n.clock->unix_seconds(), n.agent_key->public_key());
  EXPECT_FALSE(n.step(s, n.cp.sign(n.sid, t)).end);
  EXPECT_EQ(s.phase, SessionPhase::CodeExchange);
  EXPECT_EQ(*s.phase_deadline, n.clock->instant_now() + 90s);
  EXPECT_TRUE(s.pake_run.has_value());
  EXPECT_TRUE(s.authz_ids_seen.contains(t.authz_id));
  EXPECT_EQ(n.observer->names().back(), "PakeAuthorized");
  // An authorization during the exchange is dropped without an event.
  n.observer->clear();
  EXPECT_FALSE(n.step(s, n.cp.sign(n.sid, t)).end);
  EXPECT_TRUE(n.observer->events().empty());
}

TEST_F(Admission, RevocationStoresMarksAndEnds) {
  auto s = challenged_stavel();
  auto current = w.cp.stavel_authz(w.sid, {}, w.clock->unix_seconds(), w.device->key.public_key(), w.device->device_id);
  s.authorization = current;
  s.last_authz_id = current.authz_id;
  s.media_active = true;
  auto m = stavel_message(s, [&](SessionAuthz& t) {
    t.prev_authz_id = current.authz_id;
    std::get<identity::StavelDevice>(t.device).device_epoch = 4;
    t.tenant_epoch = 2;
  });
  EXPECT_EQ(w.step(s, m), StepResult::End(proto::SessionEndReason::Revoked, true));
  EXPECT_EQ(w.observer->names(), std::vector<std::string>{"Revoked"});
  EXPECT_EQ(w.epochs->get(), (EpochMarks{4, 2}));
}

TEST_F(Admission, EpochMarksNeverGoDown) {
  auto s = w.stavel();
  (void)w.epochs->set({7, 9});
  auto t = w.cp.stavel_authz(w.sid, {}, w.clock->unix_seconds(), w.device->key.public_key(), w.device->device_id);
  std::get<identity::StavelDevice>(t.device).device_epoch = 3;
  t.tenant_epoch = 11;
  ASSERT_TRUE(persist_epoch_marks(s, t).has_value());
  EXPECT_EQ(w.epochs->get(), (EpochMarks{7, 11}));
  // A nimbrel token leaves the device mark alone.
  auto n = w.cp.nimbrel_authz(w.sid, {}, w.clock->unix_seconds(), w.agent_key->public_key(), {});
  n.tenant_epoch = 12;
  ASSERT_TRUE(persist_epoch_marks(s, n).has_value());
  EXPECT_EQ(w.epochs->get(), (EpochMarks{7, 12}));
}

TEST_F(Admission, FailingEpochStoreRefusesStavel) {
  struct Failing final : EpochStore {
    EpochMarks get() override { return {}; }
    std::expected<void, EpochError> set(EpochMarks) override { return std::unexpected(EpochError("disco cheio")); }
  };
  w.epochs.reset();
  auto env = std::const_pointer_cast<SessionEnv>(w.env());
  env->epoch_store = std::make_shared<Failing>();
  auto s = new_session_state(env, w.keys, w.sid, std::nullopt);
  w.challenge(s);
  EXPECT_TRUE(w.step(s, stavel_message(s)).end);
  EXPECT_EQ(rejections(), std::vector<std::string>{"falha ao persistir marcas de epoch"});
}

// ---- renewal times ----------------------------------------------------------

TEST_F(Admission, RenewalTimesByScopeAndAccess) {
  struct Row {
    const char* name;
    bool nimbrel;
    identity::AccessType access;
    std::uint64_t token_span;
    Duration renew_in;
    Duration lead;
  };
  std::vector<Row> rows = {
      {"stavel, token longer than the policy", false, identity::AccessType::Supervised, 3600, 1800s, 120s},
      {"stavel, short token", false, identity::AccessType::Supervised, 400, 400s, 100s},
      {"stavel unattended", false, identity::AccessType::Unattended, 3600, 300s, 75s},
      {"stavel, odd span divides exactly", false, identity::AccessType::Supervised, 301, 301s, 75250ms},
      {"nimbrel", true, identity::AccessType::Nimbrel, 3600, 1800s, 0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World x;
    auto s = row.nimbrel ? x.nimbrel() : x.stavel();
    Bytes32 ref{0x3F};
    if (row.nimbrel) {
      s.pake_authz = x.cp.pake_authz(x.sid, {}, x.clock->unix_seconds(), x.agent_key->public_key());
      s.pake_result_ref = ref;
      s.phase = SessionPhase::AwaitingSessionAuthz;
    }
    x.challenge(s);
    auto now = x.clock->unix_seconds();
    auto t = row.nimbrel ? x.cp.nimbrel_authz(x.sid, s.challenge->nonce_agent, now, x.agent_key->public_key(), ref)
                         : x.cp.stavel_authz(x.sid, s.challenge->nonce_agent, now, x.device->key.public_key(),
                                             x.device->device_id);
    t.access_type = row.access;
    t.renew_by = t.iat + row.token_span;
    ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, t)).end);
    EXPECT_EQ(s.renew_by, x.clock->instant_now() + row.renew_in);
    EXPECT_EQ(s.renewal_start, s.renew_by - row.lead);
  }
}

TEST_F(Admission, NimbrelRenewalNeverMovesRenewByLater) {
  World x;
  auto s = x.nimbrel();
  Bytes32 ref{0x3F};
  s.pake_authz = x.cp.pake_authz(x.sid, {}, x.clock->unix_seconds(), x.agent_key->public_key());
  s.pake_result_ref = ref;
  s.phase = SessionPhase::AwaitingSessionAuthz;
  x.challenge(s);
  auto first = x.cp.nimbrel_authz(x.sid, s.challenge->nonce_agent, x.clock->unix_seconds(), x.agent_key->public_key(), ref);
  first.renew_by = first.iat + 600;
  ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, first)).end);
  Instant renew_by = s.renew_by;

  x.clock->advance(100s);
  s.media_active = true;
  s.phase = SessionPhase::AwaitingSessionAuthz;
  x.challenge(s);
  auto second = x.cp.nimbrel_authz(x.sid, s.challenge->nonce_agent, x.clock->unix_seconds(), x.agent_key->public_key(), ref);
  second.prev_authz_id = first.authz_id;
  second.renew_by = second.iat + 600;
  ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, second)).end);
  EXPECT_EQ(s.renew_by, renew_by);
  EXPECT_EQ(s.renewal_start, renew_by);
}

TEST_F(Admission, AcceptanceByCase) {
  // Renewal: permissions only shrink, no consent is asked.
  {
    World x;
    auto s = x.stavel();
    auto current = x.cp.stavel_authz(x.sid, {}, x.clock->unix_seconds(), x.device->key.public_key(), x.device->device_id);
    s.authorization = current;
    s.last_authz_id = current.authz_id;
    s.media_active = true;
    s.granted_permissions = {"keyboard", "view"};
    x.challenge(s);
    auto t = x.cp.stavel_authz(x.sid, s.challenge->nonce_agent, x.clock->unix_seconds(), x.device->key.public_key(),
                               x.device->device_id);
    t.prev_authz_id = current.authz_id;
    t.permissions_max = {"files", "view"};
    ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, t)).end);
    EXPECT_EQ(s.granted_permissions, std::vector<std::string>{"view"});
    EXPECT_EQ(s.phase, SessionPhase::AwaitingOffer);
    EXPECT_EQ(*s.phase_deadline, x.clock->instant_now() + 60s);
    EXPECT_FALSE(s.consent);
    auto accepted = x.observer->all<SessionEvent::AuthorizationAccepted>();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].renewal);
  }
  // Unattended with auto-accept: straight to the offer.
  {
    World x;
    x.settings.policy.auto_accept_unattended = true;
    auto s = x.stavel();
    x.challenge(s);
    auto t = x.cp.stavel_authz(x.sid, s.challenge->nonce_agent, x.clock->unix_seconds(), x.device->key.public_key(),
                               x.device->device_id);
    t.access_type = identity::AccessType::Unattended;
    ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, t)).end);
    EXPECT_EQ(s.phase, SessionPhase::AwaitingOffer);
    EXPECT_EQ(s.granted_permissions, (std::vector<std::string>{"keyboard", "mouse", "view"}));
    EXPECT_EQ(x.observer->names(), std::vector<std::string>{"AuthorizationAccepted"});
  }
  // Otherwise consent is asked with the offered permissions the policy allows.
  {
    World x;
    x.settings.policy.allowed_permissions = std::vector<std::string>{"view", "mouse"};
    auto s = x.stavel();
    x.challenge(s);
    auto t = x.cp.stavel_authz(x.sid, s.challenge->nonce_agent, x.clock->unix_seconds(), x.device->key.public_key(),
                               x.device->device_id);
    ASSERT_FALSE(x.step(s, x.cp.sign(x.sid, t)).end);
    EXPECT_EQ(s.phase, SessionPhase::ConsentPending);
    EXPECT_FALSE(s.phase_deadline);
    EXPECT_EQ(s.granted_permissions, (std::vector<std::string>{"mouse", "view"}));
    EXPECT_EQ(x.observer->names(), (std::vector<std::string>{"AuthorizationAccepted", "ConsentShown"}));
    ASSERT_TRUE(s.consent);
  }
}

}  // namespace
}  // namespace kz::core::test

namespace kz::core::test {
namespace {

// With the run's trust store: an unknown kid fetches once; a second one
// within the pacing fetches nothing and is refused.
TEST(AdmissionWithTrustStore, UnknownKidFetchPacing) {
  struct CountingFetcher final : kz::net::KeyListFetcher {
    int fetches = 0;
    identity::Bytes list;
    asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch() override {
      ++fetches;
      co_return list;
    }
  };
  World w;
  auto root = identity::SigningKey::generate();
  auto fetcher = std::make_shared<CountingFetcher>();
  fetcher->list = identity::encode_key_list_payload(w.cp.list(w.clock->unix_seconds()), root);
  auto store = std::make_shared<TrustStore>(root.public_key(), fetcher);
  auto other = identity::SigningKey::generate();
  identity::AuthzKeyList first = w.cp.list(w.clock->unix_seconds() - 5);
  first.entries = {identity::new_key_entry(other.public_key(), identity::KeyState::Active, w.clock->unix_seconds() + 99)};
  first.issued_at = w.clock->unix_seconds() - 20;
  ASSERT_TRUE(store->install_key_list(identity::encode_key_list_payload(first, root), *w.clock, *w.observer));

  auto env = w.env();
  auto attempt = [&](const identity::SigningKey& signer) {
    auto s = new_session_state(env, store, w.sid, std::nullopt);
    w.challenge(s);
    auto t = w.cp.stavel_authz(w.sid, s.challenge->nonce_agent, w.clock->unix_seconds(), w.device->key.public_key(),
                               w.device->device_id);
    auto bytes = identity::sign_session_authz(t, signer, kAudience);
    return w.step(s, proto::Authorization{w.sid, *bytes});
  };
  EXPECT_FALSE(attempt(w.cp.key).end);  // fetched, installed, verified again
  EXPECT_EQ(fetcher->fetches, 1);
  w.clock->advance(29s);
  auto stranger = identity::SigningKey::generate();
  EXPECT_EQ(attempt(stranger), StepResult::End(proto::SessionEndReason::AuthorizationInvalid, true));
  EXPECT_EQ(fetcher->fetches, 1);
  EXPECT_EQ(w.observer->all<SessionEvent::AuthorizationRejected>().back().why, "kid fora da lista ativa");
}

}  // namespace
}  // namespace kz::core::test
