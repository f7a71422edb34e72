// The session's events reach the console as the front end's texts and flags.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "session_ui.hpp"

namespace kovra_wz {
namespace {

using kz::core::SessionEvent;

TEST(FrontEndObserver, EventTable) {
  struct Case {
    const char* name;
    SessionEvent event;
    std::vector<std::string> printed;
    bool confirmed;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"consent rejected", SessionEvent::ConsentRejected{"s"}, {"Acesso recusado."}, false, false},
      {"consent timeout", SessionEvent::ConsentTimeout{"s"}, {"Pedido de acesso expirou sem resposta."}, false, false},
      {"revoked", SessionEvent::Revoked{"s"}, {"Acesso revogado pelo servidor."}, false, false},
      {"pake ok", SessionEvent::PakeSucceeded{"s"},
       {"Código confirmado pelo técnico. Aguardando o pedido de acesso..."}, true, false},
      {"pake failed, usable", SessionEvent::PakeFailed{"s", false}, {}, false, false},
      {"pake failed, locked", SessionEvent::PakeFailed{"s", true}, {}, false, true},
      {"ended before active", SessionEvent::SessionEnded{"s", kz::proto::SessionEndReason::Expired, false}, {}, false,
       false},
      {"key list update is quiet", SessionEvent::KeyListUpdated{}, {}, false, false},
      {"consent shown is quiet", SessionEvent::ConsentShown{"s"}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::vector<std::string> printed;
    FrontEndOptions o;
    o.print_line = [&](std::string_view t) { printed.emplace_back(t); };
    auto fe = FrontEnd::create(CommandSender(std::make_shared<CommandChannel>(io.get_executor())), nullptr, o);
    auto flags = std::make_shared<ExchangeFlags>();
    FrontEndObserver observer(fe, flags);
    observer.on_event(c.event);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(flags->code_confirmed.load(), c.confirmed);
    EXPECT_EQ(flags->code_locked.load(), c.locked);
  }
}

TEST(FrontEndObserver, ActiveThenEnded) {
  boost::asio::io_context io;
  std::vector<std::string> printed;
  FrontEndOptions o;
  o.print_line = [&](std::string_view t) { printed.emplace_back(t); };
  auto fe = FrontEnd::create(CommandSender(std::make_shared<CommandChannel>(io.get_executor())), nullptr, o);
  FrontEndObserver observer(fe, std::make_shared<ExchangeFlags>());
  FrontEndPrompt prompt(fe, std::chrono::seconds(65));
  // No display: the prompt refuses, but the operator is remembered for the announcement.
  EXPECT_EQ(prompt.ask(kz::core::ConsentRequest{"Ana", "a@x.example", "Acme", {"view"}}), std::nullopt);
  observer.on_event(SessionEvent::SessionActive{"s", {"view"}});
  observer.on_event(SessionEvent::SessionEnded{"s", kz::proto::SessionEndReason::AuthorizationExpired, true});
  ASSERT_EQ(printed.size(), 4U);
  EXPECT_EQ(printed[1], "*** SESSÃO EM ANDAMENTO | Operador: Ana <a@x.example> — Acme | Permissões: view ***");
  EXPECT_EQ(printed[3], "Sessão encerrada (prazo da sessão esgotado).");
}

// The window's side of window mode, as far as the consent goes.
class ConsentBridge final : public GuiBridge {
 public:
  void set_command_sink(std::function<void()>) override {}
  void post_notice(std::string_view, std::optional<std::string_view>) override {}
  void show_offer(std::string_view, std::string_view, std::uint64_t) override {}
  void show_session_active(const std::vector<std::string>&) override {}
  void show_session_ended() override {}
  void show_finish(std::string_view, std::uint8_t, std::optional<std::string_view>) override {}
  std::optional<std::vector<std::string>> request_consent(const ConsentQuestion& question,
                                                          std::chrono::milliseconds wait_limit) override {
    asked.push_back(question);
    limits.push_back(wait_limit);
    return answer;
  }
  std::optional<std::vector<std::string>> answer;
  std::vector<ConsentQuestion> asked;
  std::vector<std::chrono::milliseconds> limits;
};

TEST(FrontEndPrompt, WindowModeHandsTheRequestToTheBridge) {
  boost::asio::io_context io;
  auto bridge = std::make_shared<ConsentBridge>();
  auto fe = FrontEnd::create(CommandSender(std::make_shared<CommandChannel>(io.get_executor())), bridge, {});
  FrontEndPrompt prompt(fe, std::chrono::seconds(65), std::chrono::seconds(60));
  for (bool unattended : {false, true}) {
    SCOPED_TRACE(unattended);
    bridge->answer = std::vector<std::string>{"view"};
    kz::core::ConsentRequest request{"Ana\u202E", "a@x.example", "Acme\x01", {"view", "mouse"}, {}, unattended};
    EXPECT_EQ(prompt.ask(request), std::optional<std::vector<std::string>>({"view"}));
    bridge->answer.reset();
    EXPECT_EQ(prompt.ask(request), std::nullopt);  // no decision reads as a refusal
    ASSERT_EQ(bridge->asked.size(), 2U);
    for (const auto& q : bridge->asked) {
      // The service's texts arrive cleaned; the flag and the wait as given.
      EXPECT_EQ(q.name, "Ana");
      EXPECT_EQ(q.company, "Acme");
      EXPECT_EQ(q.permissions, (std::vector<std::string>{"view", "mouse"}));
      EXPECT_EQ(q.unattended, unattended);
      EXPECT_EQ(q.shown_timeout, std::chrono::seconds(60)) << "the countdown shows the session's own time-out";
    }
    EXPECT_EQ(bridge->limits, (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(65))));
    bridge->asked.clear();
    bridge->limits.clear();
  }
}

}  // namespace
}  // namespace kovra_wz
