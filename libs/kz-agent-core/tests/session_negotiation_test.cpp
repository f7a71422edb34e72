// Offer and answer, the agent's signed context, the operator's context and
// the binding of its fingerprint, TURN credentials and ICE-server lists.
#include "session_harness.hpp"

namespace kz::core::test {
namespace {

using proto::SessionEndReason;
using kz::transport::TransportEvent;

const std::string kOffer = "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=operator\r\n";

class Negotiation : public ::testing::Test {
 public:
  World w;
  SessionState s = w.stavel();

  void SetUp() override { prepare(s); }
  void prepare(SessionState& st) {
    auto t = w.cp.stavel_authz(w.sid, {}, w.clock->unix_seconds(), w.device->key.public_key(), w.device->device_id);
    t.token_digest = Bytes32{0x17};
    st.authorization = t;
    st.granted_permissions = {"keyboard", "view"};
    st.phase = SessionPhase::AwaitingOffer;
  }
  // Every offer carries a fresh operator nonce (the context replay cache keys on it).
  proto::SdpOffer offer(const std::string& sdp = kOffer) {
    Bytes16 nonce{0x0F, ++offers_};
    return {w.sid, *proto::Sdp::make(sdp), nonce};
  }
  std::uint8_t offers_ = 0;
  StepResult answer(SessionState& st, const proto::SdpOffer& o) { return run(w.io, session_transport(st, w.sig, o)); }

  // The operator signs the very claims the agent signed.
  proto::SessionContext operator_context(const proto::SessionContext& agent,
                                         std::function<void(identity::ContextRecord&)> change = {}) {
    auto parsed = identity::parse_signed_context(agent.cose_sign1);
    EXPECT_TRUE(parsed.has_value());
    auto claims = identity::decode_context_payload(parsed->payload);
    EXPECT_TRUE(claims.has_value());
    if (change) change(*claims);
    auto signed_ctx = identity::sign_session_context(*claims, identity::Role::Operator, w.cp.operator_key);
    EXPECT_TRUE(signed_ctx.has_value());
    return {w.sid, proto::Role::Operator, identity::signed_context_bytes(*signed_ctx)};
  }
  proto::SessionContext agent_context() {
    for (auto& m : w.sent())
      if (auto* c = std::get_if<proto::SessionContext>(&m)) return *c;
    ADD_FAILURE() << "no session_context sent";
    return {};
  }
};

TEST_F(Negotiation, AnswerThenContextThenConnected) {
  s.pending_candidates = {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "candidate:2 1 udp 1 127.0.0.1 5001 typ host"};
  ASSERT_EQ(answer(s, offer()), StepResult::Continue());
  EXPECT_EQ(s.phase, SessionPhase::OfferAnswered);
  EXPECT_EQ(*s.phase_deadline, w.clock->instant_now() + 60s);
  EXPECT_EQ(w.transport->log->commands,
            (std::vector<std::string>{"AcceptOffer", "AddRemoteCandidate", "AddRemoteCandidate", "SdpFingerprint"}));
  EXPECT_EQ(w.transport->log->candidates.at(1), "candidate:2 1 udp 1 127.0.0.1 5001 typ host");
  EXPECT_TRUE(s.pending_candidates.empty());
  const auto& config = w.transport->log->configs.at(0);
  EXPECT_EQ(config.offer_video, kz::transport::OfferVideoDirection::SendOnly);
  EXPECT_FALSE(config.initial_bitrate_bps);

  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& sdp_answer = std::get<proto::SdpAnswer>(sent[0]);
  EXPECT_EQ(sdp_answer.sdp.text(), w.transport->answer);
  const auto& ctx = std::get<proto::SessionContext>(sent[1]);
  EXPECT_EQ(ctx.role, proto::Role::Agent);

  // The agent's claims as the operator reads them.
  auto parsed = identity::parse_signed_context(ctx.cose_sign1);
  ASSERT_TRUE(parsed);
  auto claims = identity::decode_context_payload(parsed->payload);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->proto_ver, 1u);
  EXPECT_EQ(claims->exp, claims->iat + 300);
  EXPECT_EQ(claims->nonce_agent, sdp_answer.nonce_agent);
  EXPECT_EQ(claims->nonce_operator, (Bytes16{0x0F, 1}));
  EXPECT_EQ(claims->agent_pk, w.device->key.public_key());
  EXPECT_EQ(claims->permissions, s.granted_permissions);
  EXPECT_EQ(claims->authz_digest, (Bytes32{0x17}));
  EXPECT_EQ(claims->controlled_fingerprint, identity::dtls_fingerprint(w.transport->local.bytes));
  EXPECT_EQ(claims->controller_fingerprint, identity::dtls_fingerprint(*w.transport->announced));
  EXPECT_EQ(claims->transcript, identity::transcript_from_context(*claims, kOffer, w.transport->answer));
  ASSERT_TRUE(std::holds_alternative<identity::StavelContext>(claims->scope_part));
  EXPECT_EQ(std::get<identity::StavelContext>(claims->scope_part).device_id, w.device->device_id);

  // The operator's context binds its fingerprint.
  auto op = operator_context(ctx);
  {
    LogCapture logs;
    ASSERT_EQ(w.step(s, op), StepResult::Continue());
    EXPECT_TRUE(logs.has(fmt::format("contexto do operador verificado sessao={}", s.session_id_text)));
  }
  EXPECT_EQ(s.phase, SessionPhase::ContextVerified);
  EXPECT_EQ(w.transport->log->bound.at(0), *w.transport->announced);
  EXPECT_EQ(s.operator_fingerprint, *w.transport->announced);
  EXPECT_FALSE(s.media_active);

  // Connected starts media; input reaches the sink.
  std::optional<TransportEvent> connected = TransportEvent::Connected{w.transport->local};
  EXPECT_EQ(run(w.io, transport_event_step(s, w.sig, connected)), StepResult::Continue());
  EXPECT_EQ(s.phase, SessionPhase::Active);
  EXPECT_TRUE(s.media_active);
  std::string key = R"({"t":"k","down":true,"code":"KeyA"})";
  std::optional<TransportEvent> data =
      TransportEvent::ChannelData{kz::transport::ChannelKind::Ctl, {key.begin(), key.end()}};
  run(w.io, transport_event_step(s, w.sig, data));
  ASSERT_NE(w.media->sink, nullptr);
  EXPECT_EQ(w.media->sink->applied.size(), 1u);
  stop_media(s);
}

TEST_F(Negotiation, OperatorContextRefusals) {
  struct Row {
    const char* name;
    std::function<proto::SessionContext(Negotiation&, const proto::SessionContext&)> make;
    StepResult result;
    std::vector<std::string> events;
    std::string why;
  };
  std::vector<Row> rows = {
      {"malformed", [](Negotiation& n, const proto::SessionContext&) {
         return proto::SessionContext{n.w.sid, proto::Role::Operator, {0x01}};
       },
       StepResult::End(SessionEndReason::AuthorizationInvalid, true), {"ContextRejected"}, "contexto malformado"},
      {"signed by someone else",
       [](Negotiation& n, const proto::SessionContext& a) {
         auto parsed = identity::parse_signed_context(a.cose_sign1);
         auto claims = *identity::decode_context_payload(parsed->payload);
         auto stranger = identity::SigningKey::generate();
         claims.operator_pk = stranger.public_key();
         auto signed_ctx = identity::sign_session_context(claims, identity::Role::Operator, stranger);
         return proto::SessionContext{n.w.sid, proto::Role::Operator, identity::signed_context_bytes(*signed_ctx)};
       },
       StepResult::End(SessionEndReason::AuthorizationInvalid, true), {"ContextRejected"},
       "contexto do operador não verifica"},
      {"operator fingerprint of another algorithm",
       [](Negotiation& n, const proto::SessionContext& a) {
         return n.operator_context(a, [&](identity::ContextRecord& c) {
           c.controller_fingerprint = {"sha-384", identity::Bytes(48, 0x11)};
           c.transcript = identity::transcript_from_context(c, kOffer, n.w.transport->answer);
         });
       },
       StepResult::End(SessionEndReason::NegotiationFailed, true), {"FingerprintMismatch"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World fresh;
    w.observer->clear();
    auto st = w.stavel();
    prepare(st);
    ASSERT_EQ(answer(st, offer()), StepResult::Continue());
    auto op = row.make(*this, agent_context());
    w.observer->clear();
    EXPECT_EQ(w.step(st, op), row.result);
    EXPECT_EQ(w.observer->names(), row.events);
    if (!row.why.empty()) {
      EXPECT_EQ(w.observer->all<SessionEvent::ContextRejected>().at(0).why, row.why);
    }
  }
}

// Refusals that come from the session's own state or from a context that
// verifies but does not match what the agent has and signed.
TEST_F(Negotiation, OperatorContextRefusedByTheSessionState) {
  using Change = std::function<void(identity::ContextRecord&)>;
  struct Row {
    const char* name;
    bool nimbrel;
    std::function<void(SessionState&)> after_answer;
    Change change;  // applied to the claims the operator signs
    StepResult result;
    std::vector<std::string> events;
    std::string why;
  };
  const auto negotiation_failed = StepResult::End(SessionEndReason::NegotiationFailed, true);
  const auto invalid = StepResult::End(SessionEndReason::AuthorizationInvalid, true);
  std::vector<Row> rows = {
      {"no authorization", false, [](SessionState& st) { st.authorization.reset(); }, {}, negotiation_failed, {}, ""},
      {"no own answer", false, [](SessionState& st) { st.own_context.reset(); }, {}, negotiation_failed, {}, ""},
      {"operator key of small order", false,
       [](SessionState& st) { st.authorization->operator_info.operator_pk = identity::PublicKey{}; }, {}, invalid,
       {"ContextRejected"}, "operator_pk inválida"},
      {"code exchange without its confirmation", true, [](SessionState& st) { st.pake_confirm.reset(); }, {},
       negotiation_failed, {}, ""},
      {"transport gone", false, [](SessionState& st) { st.transport.reset(); }, {}, negotiation_failed, {}, ""},
      {"agent fingerprint differs", false, {},
       [](identity::ContextRecord& c) { c.controlled_fingerprint = {"sha-256", identity::Bytes(32, 0x5A)}; },
       negotiation_failed, {"FingerprintMismatch"}, ""},
      {"renegotiation with another operator fingerprint", false,
       [](SessionState& st) { st.operator_fingerprint = Bytes32{0x33}; }, {}, negotiation_failed,
       {"FingerprintMismatch"}, ""},
      {"payload differs from the agent's", false, {},
       [](identity::ContextRecord& c) {
         c.iat -= 1;
         c.exp -= 1;
       },
       invalid, {"ContextRejected"}, "payload do operador difere do assinado pelo agente"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.observer->clear();
    auto st = row.nimbrel ? w.nimbrel() : w.stavel();
    prepare(st);
    if (row.nimbrel) {
      st.authorization = w.cp.nimbrel_authz(w.sid, {}, w.clock->unix_seconds(), w.agent_key->public_key(), {});
      st.pake_confirm = Bytes32{0x44};
    }
    const std::size_t binds = w.transport->log->bound.size();
    ASSERT_EQ(answer(st, offer()), StepResult::Continue());
    auto op = operator_context(agent_context(), [&](identity::ContextRecord& c) {
      if (!row.change) return;
      row.change(c);
      c.transcript = identity::transcript_from_context(c, kOffer, w.transport->answer);
    });
    if (row.after_answer) row.after_answer(st);
    w.observer->clear();
    EXPECT_EQ(w.step(st, op), row.result);
    EXPECT_EQ(w.observer->names(), row.events);
    if (!row.why.empty()) {
      EXPECT_EQ(w.observer->all<SessionEvent::ContextRejected>().at(0).why, row.why);
    }
    EXPECT_NE(st.phase, SessionPhase::ContextVerified);
    if (row.events.empty() || row.events[0] == "FingerprintMismatch") {
      EXPECT_EQ(w.transport->log->bound.size(), binds);  // nothing bound on a refusal before the payload check
    }
    stop_media(st);
  }
}

TEST_F(Negotiation, BindRefusedByTheTransport) {
  w.transport->bind_error = kz::transport::TransportError::FingerprintMismatch{};
  ASSERT_EQ(answer(s, offer()), StepResult::Continue());
  EXPECT_EQ(w.step(s, operator_context(agent_context())), StepResult::End(SessionEndReason::NegotiationFailed, true));
  EXPECT_EQ(w.observer->names().back(), "FingerprintMismatch");

  World other;
  other.transport->bind_error = kz::transport::TransportError::Closed{};
  // Same world type, but a plain failure gives no event.
  w.observer->clear();
  w.transport->bind_error = kz::transport::TransportError::Closed{};
  auto st = w.stavel();
  prepare(st);
  ASSERT_EQ(answer(st, offer()), StepResult::Continue());
  EXPECT_EQ(w.step(st, operator_context(agent_context())), StepResult::End(SessionEndReason::NegotiationFailed, true));
  EXPECT_TRUE(w.observer->all<SessionEvent::FingerprintMismatch>().empty());
}

TEST_F(Negotiation, RenegotiationAfterRenewal) {
  ASSERT_EQ(answer(s, offer()), StepResult::Continue());
  ASSERT_EQ(w.step(s, operator_context(agent_context())), StepResult::Continue());
  std::optional<TransportEvent> connected = TransportEvent::Connected{w.transport->local};
  run(w.io, transport_event_step(s, w.sig, connected));
  ASSERT_TRUE(s.media_active);
  auto first_answer = *s.answer_sdp;

  // The same offer again: the running transport answers again, no new bind.
  s.phase = SessionPhase::AwaitingOffer;
  ASSERT_EQ(answer(s, offer()), StepResult::Continue());
  EXPECT_EQ(w.transport->log->starts, 1);
  EXPECT_EQ(w.transport->log->closes, 0);
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<proto::SdpAnswer>(sent[0]).sdp.text(), first_answer);
  ASSERT_EQ(w.step(s, operator_context(std::get<proto::SessionContext>(sent[1]))), StepResult::Continue());
  EXPECT_EQ(s.phase, SessionPhase::Active);  // media restarted at once
  EXPECT_EQ(w.transport->log->bound.size(), 1u);

  // A different offer closes the running transport first.
  s.phase = SessionPhase::AwaitingOffer;
  ASSERT_EQ(answer(s, offer(kOffer + "a=x\r\n")), StepResult::Continue());
  EXPECT_EQ(w.transport->log->starts, 2);
  EXPECT_EQ(w.transport->log->closes, 1);
  EXPECT_FALSE(s.media_active);
  stop_media(s);
}

TEST_F(Negotiation, TransportFailuresEndWithNegotiationFailed) {
  LogCapture logs;
  struct Row {
    const char* name;
    std::function<void(TransportDouble&)> set;
  };
  std::vector<Row> rows = {
      {"start refused", [](TransportDouble& t) { t.start_error = kz::transport::TransportError::Config{"x"}; }},
      {"offer refused", [](TransportDouble& t) { t.accept_error = kz::transport::TransportError::Sdp{"y"}; }},
      {"no fingerprint in the offer", [](TransportDouble& t) { t.announced.reset(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World x;
    row.set(*x.transport);
    auto st = x.stavel();
    auto t = x.cp.stavel_authz(x.sid, {}, 0, x.device->key.public_key(), x.device->device_id);
    st.authorization = t;
    st.phase = SessionPhase::AwaitingOffer;
    EXPECT_EQ(run(x.io, session_transport(st, x.sig, proto::SdpOffer{x.sid, *proto::Sdp::make(kOffer), {}})),
              StepResult::End(SessionEndReason::NegotiationFailed, true));
    EXPECT_TRUE(x.sent().empty());
  }
  EXPECT_TRUE(logs.has("transporte recusado erro=configuração: x"));

  // An offer over max_sdp bytes (multi-byte characters) is refused by the handle.
  World big;
  auto st = big.stavel();
  st.authorization = big.cp.stavel_authz(big.sid, {}, 0, big.device->key.public_key(), big.device->device_id);
  st.phase = SessionPhase::AwaitingOffer;
  std::string text;
  for (int i = 0; i < 65'536; ++i) text += "\xC3\xA9";  // 65,536 characters, 131,072 bytes
  EXPECT_EQ(run(big.io, session_transport(st, big.sig, proto::SdpOffer{big.sid, *proto::Sdp::make(text), {}})),
            StepResult::End(SessionEndReason::NegotiationFailed, true));
  EXPECT_TRUE(big.transport->log->commands.empty() || big.transport->log->commands == std::vector<std::string>{"Close"});
}

// ---- TURN and ICE servers -------------------------------------------------------

class ManualTurnFetch final : public TurnFetch {
 public:
  kz::base::TaskHandle handle = kz::base::TaskHandle::create();
  std::optional<TurnFetchResult> result;
  bool aborted = false;
  const kz::base::TaskHandle& task() const override { return handle; }
  std::optional<TurnFetchResult> take_result() override { return std::exchange(result, std::nullopt); }
  void abort() override { aborted = true; }
};

TurnServer turn_server(std::string url, bool credentials) {
  TurnServer t;
  t.urls = {std::move(url)};
  if (credentials) {
    t.username = "u";
    t.credential = kz::base::SecretString("p");
  }
  return t;
}

TEST_F(Negotiation, LateTurnCredentialsGoOnWithoutRelay) {
  LogCapture logs;
  World x;
  x.settings.turn_wait = 20ms;
  x.settings.ice_servers = {kz::transport::IceServer({"stun:stun.test"}, std::nullopt, std::nullopt)};
  auto st = x.stavel();
  st.authorization = x.cp.stavel_authz(x.sid, {}, 0, x.device->key.public_key(), x.device->device_id);
  st.renew_by = st.renewal_start = x.clock->instant_now() + 3600s;
  st.phase = SessionPhase::AwaitingOffer;
  auto fetch = std::make_unique<ManualTurnFetch>();
  auto* raw = fetch.get();
  st.turn.fetch = std::move(fetch);
  ASSERT_EQ(run(x.io, session_transport(st, x.sig, proto::SdpOffer{x.sid, *proto::Sdp::make(kOffer), {}})),
            StepResult::Continue());
  EXPECT_TRUE(logs.has("F7: credenciais TURN não chegaram a tempo; seguindo sem relay"));
  ASSERT_EQ(x.transport->log->configs.at(0).ice_servers.size(), 1u);
  EXPECT_EQ(st.turn.fetch.get(), raw);  // back in the slot, still running

  // The timer stores the result once the fetch has finished.
  TurnCredentials creds{{turn_server("turn:relay.test?transport=udp", true)}, x.clock->unix_seconds() + 600};
  raw->result = TurnFetchResult(std::move(creds));
  raw->handle.mark_finished();
  EXPECT_FALSE(x.tick(st).end);
  EXPECT_FALSE(st.turn.fetch);
  ASSERT_TRUE(st.turn.credentials);
  EXPECT_EQ(st.turn.credentials->servers.at(0).urls.at(0), "turn:relay.test?transport=udp");
  stop_media(st);
}

TEST_F(Negotiation, StoredCredentialsUsedOnlyBeforeTheirExpiry) {
  for (std::int64_t offset : {1, 0}) {
    SCOPED_TRACE(offset);
    World x;
    auto st = x.stavel();
    st.authorization = x.cp.stavel_authz(x.sid, {}, 0, x.device->key.public_key(), x.device->device_id);
    st.phase = SessionPhase::AwaitingOffer;
    st.turn.credentials =
        TurnCredentials{{turn_server("turn:relay.test", true)}, x.clock->unix_seconds() + std::uint64_t(offset)};
    ASSERT_FALSE(run(x.io, session_transport(st, x.sig, proto::SdpOffer{x.sid, *proto::Sdp::make(kOffer), {}})).end);
    EXPECT_EQ(x.transport->log->configs.at(0).ice_servers.size(), offset == 1 ? 1u : 0u);
  }
}

TEST(IceServers, ConfiguredPassUnfilteredFetchedAreFiltered) {
  std::vector<kz::transport::IceServer> configured = {
      kz::transport::IceServer({"turn:cfg.test"}, std::nullopt, std::nullopt)};  // the transport start refuses it
  std::vector<TurnServer> fetched = {
      turn_server("turn:no-credentials.test", false),
      turn_server("turns:tls.test", true),
      turn_server("stun:plain.test", false),
      turn_server("turn:ok.test?transport=udp", true),
  };
  fetched[0].urls.push_back("bogus");
  auto out = to_transport_ice_servers(configured, fetched);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"turn:cfg.test"});
  EXPECT_EQ(out[1].urls, std::vector<std::string>{"stun:plain.test"});
  EXPECT_EQ(out[2].urls, std::vector<std::string>{"turn:ok.test?transport=udp"});
  ASSERT_TRUE(out[2].credential);
  EXPECT_EQ(out[2].credential->view(), "p");
  EXPECT_EQ(out[2].debug_string().find("\"p\""), std::string::npos);
}

TEST(ContractBounds, SdpCandidateAndBase64) {
  EXPECT_FALSE(check_sdp_text(""));
  EXPECT_TRUE(check_sdp_text(std::string(65'536, 'a')));
  EXPECT_EQ(check_sdp_text(std::string(65'537, 'a')).error(), "Sdp fora do formato do contrato");
  EXPECT_TRUE(check_candidate_text(""));
  EXPECT_EQ(check_candidate_text(std::string(1'025, 'a')).error(), "Candidate fora do formato do contrato");
  EXPECT_FALSE(check_base64url_len(std::vector<std::uint8_t>{}));  // 0 characters
  EXPECT_TRUE(check_base64url_len(std::vector<std::uint8_t>(1)));   // 2 characters
  EXPECT_TRUE(check_base64url_len(std::vector<std::uint8_t>(6144)));
  EXPECT_EQ(check_base64url_len(std::vector<std::uint8_t>(6145)).error(), "tamanho base64url fora dos limites");
}

TEST(LocalCandidates, OnlyUpTo1024CharactersAreSent) {
  World w;
  auto s = w.stavel();
  for (std::size_t n : {1024u, 1025u}) {
    std::optional<TransportEvent> e = TransportEvent::LocalCandidate{std::string(n, 'c')};
    EXPECT_EQ(run(w.io, transport_event_step(s, w.sig, e)), StepResult::Continue());
  }
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& c = std::get<proto::IceCandidate>(sent[0]);
  EXPECT_EQ(c.candidate.text().size(), 1024u);
  EXPECT_FALSE(c.sdp_mid);
  EXPECT_EQ(c.sdp_mline_index, 0u);
}

TEST(TransportClosed, ReasonDecidesTheEnd) {
  struct Row {
    kz::transport::CloseReason reason;
    bool media;
    StepResult expected;
    bool mismatch_event;
  };
  std::vector<Row> rows = {
      {kz::transport::CloseReason::Remote{}, true, StepResult::End(SessionEndReason::EndedByOperator, false), false},
      {kz::transport::CloseReason::Remote{}, false, StepResult::End(SessionEndReason::NegotiationFailed, true), false},
      {kz::transport::CloseReason::FingerprintMismatch{}, true,
       StepResult::End(SessionEndReason::NegotiationFailed, true), true},
      {kz::transport::CloseReason::Failed{"ice"}, true, StepResult::End(SessionEndReason::NegotiationFailed, true),
       false},
      {kz::transport::CloseReason::EventBacklog{}, false, StepResult::End(SessionEndReason::NegotiationFailed, true),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason.debug_string());
    World w;
    auto s = w.stavel();
    s.media_active = row.media;
    std::optional<TransportEvent> e = TransportEvent::Closed{row.reason};
    EXPECT_EQ(run(w.io, transport_event_step(s, w.sig, e)), row.expected);
    EXPECT_EQ(w.observer->all<SessionEvent::FingerprintMismatch>().size(), row.mismatch_event ? 1u : 0u);
  }
  World w;
  auto s = w.stavel();
  std::optional<TransportEvent> end;
  EXPECT_EQ(run(w.io, transport_event_step(s, w.sig, end)), StepResult::End(SessionEndReason::NegotiationFailed, true));
}

}  // namespace
}  // namespace kz::core::test

namespace kz::core::test {
namespace {

TEST(TurnGrant, BecomesSessionCredentials) {
  kz::net::TurnGrant grant;
  grant.expires_at = 1'700'000'600;
  kz::net::TurnServer server;
  server.urls = {"turn:relay.test?transport=udp", "stun:relay.test"};
  server.username = kz::base::SecretString("usuario");
  server.credential = kz::base::SecretString("senha");
  grant.turn_servers.push_back(server);
  grant.turn_servers.push_back(kz::net::TurnServer{});
  auto creds = turn_credentials_from_grant(grant);
  EXPECT_EQ(creds.expires_at, 1'700'000'600u);
  ASSERT_EQ(creds.servers.size(), 2u);
  EXPECT_EQ(creds.servers[0].urls, server.urls);
  EXPECT_EQ(creds.servers[0].username, "usuario");
  EXPECT_EQ(creds.servers[0].credential->view(), "senha");
  EXPECT_FALSE(creds.servers[1].username);
  EXPECT_FALSE(creds.servers[1].credential);
}

}  // namespace
}  // namespace kz::core::test
