#include "kz/tools/operator_play.hpp"

#include <sodium.h>

#include <thread>

#include <fmt/format.h>

#include "kz/net/signaling.hpp"
#include "kz/proto/base64url.hpp"
#include "kz/proto/json.hpp"

namespace kz::tools {

namespace proto = kz::proto;

std::optional<kz::identity::PublicKey> agent_key_from_request(std::string_view body) {
  auto doc = proto::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const auto& m : doc->get_object()) {
    if (m.key != "agent_pk" || !m.value.is_string()) continue;
    kz::identity::PublicKey pk{};
    if (!proto::decode_base64url_exact(m.value.get_string(), pk)) return std::nullopt;
    return pk;
  }
  return std::nullopt;
}

namespace {

std::uint64_t system_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Bytes16 random16() {
  Bytes16 b{};
  randombytes_buf(b.data(), b.size());
  return b;
}

class Play {
 public:
  Play(SignalingLink& link, const ControlPlaneKeys& keys, const OperatorSettings& settings, const PlayScript& script)
      : link_(link),
        keys_(keys),
        settings_(settings),
        script_(script),
        deadline_(std::chrono::steady_clock::now() + script.timeout) {}

  int run() {
    // The agent is there once its signalling connection has said hello.
    while (received_count() == 0) {
      if (!wait_a_little()) return fail("o agente não apareceu a tempo");
    }
    say("agente conectado");
    seen_ = received_count();  // hello and anything before this engagement
    for (unsigned attempt = 1; attempt <= script_.attempts; ++attempt) {
      say(fmt::format("tentativa {}", attempt));
      auto r = play_session();
      if (r != kAgain) return r;
    }
    say("tentativas esgotadas");
    return 0;
  }

 private:
  static constexpr int kAgain = -1;

  void say(const std::string& line) const {
    if (script_.say) script_.say(line);
  }
  int fail(const std::string& why) const {
    say("erro: " + why);
    return 1;
  }
  std::uint64_t now() const { return script_.now ? script_.now() : system_now(); }
  std::size_t received_count() {
    auto t = link_.received();
    return t ? t->size() : 0;
  }
  bool wait_a_little() const {
    if (std::chrono::steady_clock::now() >= deadline_) return false;
    std::this_thread::sleep_for(script_.poll);
    return true;
  }
  bool send(const proto::Message& m) {
    auto text = proto::encode_message(m, kz::net::kSignalingMaxMessageSize);
    if (!text || !link_.send(*text)) return false;
    say(fmt::format("operador: {}", proto::message_tag(m)));
    return true;
  }

  // One session request to its end; kAgain when the code was refused and
  // another attempt may follow.
  int play_session() {
    OperatorDouble op(keys_, settings_, random16());
    if (!send(op.session_request())) return fail("o serviço não aceitou o pedido de sessão");
    std::optional<std::string> last_refusal;
    bool consent_told = false;
    bool offer_sent = false;
    for (;;) {
      auto texts = link_.received();
      if (!texts) return fail("canal de teste indisponível");
      if (texts->size() < seen_) seen_ = 0;  // a new connection of the agent
      for (; seen_ < texts->size(); ++seen_) {
        auto m = proto::decode_message((*texts)[seen_], kz::net::kSignalingMaxMessageSize);
        if (!m) return fail("mensagem do agente ilegível");
        say(fmt::format("agente: {}", proto::message_tag(*m)));
        for (const auto& reply : op.on_agent_message(*m, now())) {
          if (!send(reply)) return fail("o serviço não aceitou uma resposta");
          if (std::holds_alternative<proto::SdpOffer>(reply)) offer_sent = true;
        }
        if (script_.peer) {
          if (const auto* a = std::get_if<proto::SdpAnswer>(&*m)) script_.peer->on_answer(a->sdp.text());
          if (const auto* c = std::get_if<proto::IceCandidate>(&*m)) script_.peer->on_agent_candidate(*c);
        }
        const auto& p = op.progress();
        if (p.refusal && p.refusal != last_refusal) {
          last_refusal = p.refusal;
          say("recusa: " + *p.refusal);
        }
        if (!consent_told && (p.consent_accepted || p.consent_rejected)) {
          consent_told = true;
          std::string perms;
          for (const auto& a : p.accepted_permissions) perms += (perms.empty() ? "" : ",") + a;
          say(p.consent_accepted ? "consentimento aceito: " + perms : "consentimento recusado");
        }
        if (p.ended) {
          say(fmt::format("fim: {}", proto::to_string(*p.ended)));
          ++seen_;
          return p.pake_failed ? kAgain : 0;
        }
        if (auto r = end_if_due(op); r) return *r;
      }
      if (script_.peer && offer_sent) {
        for (const auto& c : script_.peer->take_candidates()) {
          if (!send(op.ice_candidate(c.candidate, c.mid, c.mline_index))) {
            return fail("o serviço não aceitou um candidato");
          }
        }
        script_.peer->step(op.progress());
      }
      // Also between messages: what ends the session may come from elsewhere.
      if (auto r = end_if_due(op); r) return *r;
      if (!wait_a_little()) return fail("tempo esgotado");
    }
  }

  std::optional<int> end_if_due(const OperatorDouble& op) {
    if (!script_.end_when || !script_.end_when(op.progress())) return std::nullopt;
    if (!send(op.session_end(script_.end_reason))) return fail("o serviço não aceitou o fim");
    say(fmt::format("fim: {}", proto::to_string(script_.end_reason)));
    return 0;
  }

  SignalingLink& link_;
  const ControlPlaneKeys& keys_;
  const OperatorSettings& settings_;
  const PlayScript& script_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t seen_ = 0;
};

}  // namespace

int play_engagement(SignalingLink& link, const ControlPlaneKeys& keys, const OperatorSettings& settings,
                    const PlayScript& script) {
  return Play(link, keys, settings, script).run();
}

}  // namespace kz::tools
