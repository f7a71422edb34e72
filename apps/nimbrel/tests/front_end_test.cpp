// The console front end with a pop-up double: screens, session course, flags,
// consent and the end commands typed on standard input.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "boost/asio/io_context.hpp"
#include "front_end.hpp"

namespace kovra_wz {
namespace {

class FakeIndicator final : public SessionIndicator {
 public:
  explicit FakeIndicator(int* hidden) : hidden_(hidden) {}
  void hide() override { ++*hidden_; }

 private:
  int* hidden_;
};

class FakePopups final : public ConsolePopups {
 public:
  std::expected<bool, std::string> ask_yes_no(std::string_view text) override {
    asked.emplace_back(text);
    return answer;
  }
  std::expected<void, std::string> show_notice_box(std::string_view text) override {
    std::lock_guard lock(mutex);
    notices.emplace_back(text);
    events.emplace_back("notice");
    return {};
  }
  std::expected<std::unique_ptr<SessionIndicator>, std::string> show_session_indicator(
      std::string label, std::function<void()> on_end) override {
    labels.push_back(label);
    end_action = std::move(on_end);
    return std::make_unique<FakeIndicator>(&hidden);
  }
  // A box that stays up until its closer closes it (or 10 s pass: then "Sim",
  // so that a box nobody closed shows in the result).
  std::expected<bool, std::string> ask_closable_yes_no(std::string_view text,
                                                       const std::shared_ptr<QuestionCloser>& closer) override {
    if (!stay_up) return ask_yes_no(text);
    std::unique_lock lock(mutex);
    asked.emplace_back(text);
    if (!closer->on_close([this] {
          std::lock_guard l(mutex);
          close_requested = true;
          ++closes;
          changed.notify_all();
        })) {
      return false;
    }
    ++up;
    changed.notify_all();
    bool closed = changed.wait_for(lock, std::chrono::seconds(10), [this] { return close_requested; });
    close_requested = false;
    --up;
    events.emplace_back("box gone");
    return !closed;
  }
  std::expected<bool, std::string> answer = false;
  bool stay_up = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool close_requested = false;
  int up = 0;  // boxes on screen
  int closes = 0;
  std::vector<std::string> events;
  std::vector<std::string> asked, notices, labels;
  std::function<void()> end_action;
  int hidden = 0;
};

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<CommandChannel> channel = std::make_shared<CommandChannel>(io.get_executor());
  std::shared_ptr<FakePopups> popups = std::make_shared<FakePopups>();
  std::vector<std::string> printed;
  std::shared_ptr<FrontEnd> fe;
  ExchangeFlags flags;

  Harness() {
    FrontEndOptions o;
    o.print_line = [this](std::string_view t) { printed.emplace_back(t); };
    o.finish_pause = std::chrono::milliseconds(0);
    o.popups = popups;
    fe = FrontEnd::create(CommandSender(channel), nullptr, o);
  }
};

TEST(FrontEnd, OfferScreen) {
  Harness h;
  h.fe->print_offer_screen("1234567890", "123 456 7890", 10);
  const std::vector<std::string> want = {
      "",
      "================ KOVRA ZOLT — Nimbrel ================",
      "  ID:      123 456 789 0",
      "  Código:  123 456 7890",
      "  Válidos por até 10 min e para um único atendimento.",
      std::string(60, '='),
      "ATENÇÃO: a KOVRA nunca liga pedindo acesso ao seu computador. Só informe o ID e o código a quem VOCÊ "
      "chamou para atendê-lo.",
      "Digite  e + Enter  a qualquer momento para encerrar.",
      "",
  };
  EXPECT_EQ(h.printed, want);
}

TEST(FrontEnd, SessionAnnouncedOnceUntilItEnds) {
  Harness h;
  ConsentQuestion q{"Ana\u202E", "ana@x.example", "Acme\x01", {"view", "control"}};
  h.popups->answer = true;
  EXPECT_EQ(h.fe->prompt_consent(q), std::optional<std::vector<std::string>>({"view", "control"}));
  h.printed.clear();
  h.fe->on_session_active({"view"});
  const std::vector<std::string> want = {
      "", "*** SESSÃO EM ANDAMENTO | Operador: Ana <ana@x.example> — Acme | Permissões: view ***",
      "Digite  e + Enter  para ENCERRAR a sessão."};
  EXPECT_EQ(h.printed, want);
  ASSERT_EQ(h.popups->labels.size(), 1U);
  EXPECT_EQ(h.popups->labels[0], "SESSÃO EM ANDAMENTO\nOperador: Ana <ana@x.example> — Acme\nPermissões: view");

  // A renewal prints nothing and shows no second indicator.
  h.printed.clear();
  h.fe->on_session_active({"view"});
  EXPECT_TRUE(h.printed.empty());
  EXPECT_EQ(h.popups->labels.size(), 1U);

  // The indicator's end button ends the engagement.
  h.popups->end_action();
  EXPECT_EQ(h.channel->try_receive(), RunCommand::Close);

  h.fe->on_session_ended(SessionEndReason::EndedByOperator);
  EXPECT_EQ(h.popups->hidden, 1);
  EXPECT_EQ(h.printed, std::vector<std::string>{"Sessão encerrada (encerrada pelo operador)."});

  h.printed.clear();
  h.fe->on_session_active({"view"});
  EXPECT_EQ(h.printed.size(), 3U);
  EXPECT_EQ(h.popups->labels.size(), 2U);
}

TEST(FrontEnd, EndWithoutActiveSessionPrintsNothing) {
  Harness h;
  h.fe->on_session_ended(SessionEndReason::ConsentRejected);
  EXPECT_TRUE(h.printed.empty());
  EXPECT_EQ(h.popups->hidden, 0);
}

TEST(FrontEnd, UnknownOperatorShownAsQuestionMarks) {
  Harness h;
  h.fe->on_session_active({"view", "control"});
  ASSERT_EQ(h.printed.size(), 3U);
  EXPECT_EQ(h.printed[1], "*** SESSÃO EM ANDAMENTO | Operador: ? <?> — ? | Permissões: view, control ***");
}

TEST(FrontEnd, ExchangeFlags) {
  Harness h;
  h.fe->on_pake_failed(h.flags, false);
  EXPECT_FALSE(h.flags.code_locked);
  EXPECT_FALSE(h.flags.code_confirmed);
  h.fe->on_pake_failed(h.flags, true);
  EXPECT_TRUE(h.flags.code_locked);
  h.fe->on_pake_succeeded(h.flags);
  EXPECT_TRUE(h.flags.code_confirmed);
  EXPECT_EQ(h.printed.back(), "Código confirmado pelo técnico. Aguardando o pedido de acesso...");
}

TEST(FrontEnd, EventTexts) {
  Harness h;
  h.fe->on_consent_rejected();
  h.fe->on_consent_timeout();
  h.fe->on_revoked();
  const std::vector<std::string> want = {"Acesso recusado.", "Pedido de acesso expirou sem resposta.",
                                         "Acesso revogado pelo servidor."};
  EXPECT_EQ(h.printed, want);
}

TEST(FrontEnd, ConsentBoxTextAndAnswers) {
  Harness h;
  ConsentQuestion q{"Ana", "ana@x.example", "Acme", {"view", "control"}};
  h.popups->answer = false;
  EXPECT_EQ(h.fe->prompt_consent(q), std::nullopt);
  ASSERT_EQ(h.popups->asked.size(), 1U);
  EXPECT_EQ(h.popups->asked[0],
            "Pedido de acesso remoto a este computador (Nimbrel).\n\nOperador: Ana\nE-mail: ana@x.example\nEmpresa: "
            "Acme\n\nPermissões solicitadas: view, control\n\nATENÇÃO: a KOVRA nunca liga pedindo acesso ao seu "
            "computador. Só informe o ID e o código a quem VOCÊ chamou para atendê-lo.\n\nPermitir o acesso?");
  // No display: refused.
  h.popups->answer = std::unexpected(std::string("sem tela"));
  EXPECT_EQ(h.fe->prompt_consent(q), std::nullopt);
}

// A consent box still up when its session ends is closed (refused); the
// finish never comes up over one.
TEST(FrontEnd, ASessionsEndClosesItsConsentBox) {
  struct Asked {
    Harness& h;
    std::stop_source stop;
    std::future<std::optional<std::vector<std::string>>> answer;
    Asked(Harness& harness, std::string session)
        : h(harness), answer(std::async(std::launch::async, [this, session] {
            return h.fe->prompt_consent(ConsentQuestion{"Ana", "a@x.example", "Acme", {"view"}, false, session},
                                        std::chrono::seconds(65), stop.get_token());
          })) {}
    bool up() {
      std::unique_lock lock(h.popups->mutex);
      return h.popups->changed.wait_for(lock, std::chrono::seconds(10), [&] { return h.popups->up == 1; });
    }
    bool answered() { return answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  };

  {
    SCOPED_TRACE("its own session ends; another one's end leaves it up");
    Harness h;
    h.popups->stay_up = true;
    Asked asked(h, "S1");
    ASSERT_TRUE(asked.up());
    h.fe->on_session_ended(SessionEndReason::EndedByAgent, "S0");
    {
      std::lock_guard lock(h.popups->mutex);
      EXPECT_EQ(h.popups->closes, 0);  // a close runs within on_session_ended
    }
    h.fe->on_session_ended(SessionEndReason::EndedByAgent, "S1");
    ASSERT_TRUE(asked.answered());
    EXPECT_EQ(asked.answer.get(), std::nullopt);
  }
  {
    SCOPED_TRACE("the session stops waiting: its box closes");
    Harness h;
    h.popups->stay_up = true;
    Asked asked(h, "S1");
    ASSERT_TRUE(asked.up());
    asked.stop.request_stop();
    ASSERT_TRUE(asked.answered());
    EXPECT_EQ(asked.answer.get(), std::nullopt);
    std::lock_guard lock(h.popups->mutex);
    EXPECT_EQ(h.popups->closes, 1);
  }
  {
    SCOPED_TRACE("its session ended before the question came: no box at all");
    Harness h;
    h.popups->stay_up = true;
    h.fe->on_session_ended(SessionEndReason::ConsentTimeout, "S1");
    Asked asked(h, "S1");
    ASSERT_TRUE(asked.answered());
    EXPECT_EQ(asked.answer.get(), std::nullopt);
    EXPECT_TRUE(h.popups->asked.empty());
  }
  {
    SCOPED_TRACE("the finish closes a box still up, then shows its notice");
    Harness h;
    h.popups->stay_up = true;
    Asked asked(h, "S1");
    ASSERT_TRUE(asked.up());
    h.fe->present_finish("user_closed", 0, "Nimbrel encerrado.", std::nullopt);
    ASSERT_TRUE(asked.answered());
    EXPECT_EQ(asked.answer.get(), std::nullopt);
    EXPECT_EQ(h.popups->events, (std::vector<std::string>{"box gone", "notice"}));
  }
}

TEST(FrontEnd, FinishShowsTheNoticeBox) {
  Harness h;
  h.fe->present_finish("user_closed", 0, "Nimbrel encerrado.", std::nullopt);
  EXPECT_EQ(h.printed, std::vector<std::string>{"Nimbrel encerrado."});
  EXPECT_EQ(h.popups->notices, std::vector<std::string>{"Nimbrel encerrado."});
}

TEST(DisplayText, Sanitized) {
  struct Case {
    std::string in;
    std::size_t cap;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Ana Souza", 128, "Ana Souza"},
      {"A\nB\tC\x7f" "D", 128, "ABCD"},
      {"x\xc2\x85y\xc2\x9fz", 128, "xyz"},                         // C1 controls
      {"a\u202Eb\u2066c\u200Fd\u061Ce", 128, "abcde"},             // bidi controls
      {"José Ñ", 128, "José Ñ"},
      {"ááááá", 3, "ááá"},                                         // cap counts characters
      {"ok\xff" "bad", 128, "okbad"},                              // broken UTF-8 dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_display_text(c.in, c.cap), c.out);
  }
}

TEST(ConsoleCommands, Table) {
  struct Case {
    std::string line;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"e", true},          {"E", true},           {"  sair  ", true},       {"SAIR", true},
      {"Encerrar", true},   {"\tencerrar\r", true}, {"\u3000e\u00a0", true}, {"ee", false},
      {"sai r", false},     {"", false},           {"encerrar agora", false}, {"é", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    EXPECT_EQ(h.fe->handle_console_line(c.line), c.ends);
    EXPECT_EQ(h.channel->try_receive().has_value(), c.ends);
    EXPECT_EQ(h.printed.size(), c.ends ? 1U : 0U);
  }
}

TEST(ConsoleCommands, ReadLoopEndsQuietlyAtEndOfInputAndOnBadUtf8) {
  struct Case {
    std::string input;
    int closes;
  };
  const std::vector<Case> cases = {
      {"hello\nsair\n", 1},
      {"e", 1},                       // a last line without a line feed counts
      {"x\r\ne\r\n", 1},
      {"", 0},                        // closing standard input sends nothing
      {"\xff\ne\n", 0},               // not UTF-8: the loop ends there
      {"e\ne\n", 2},
      {std::string(1 << 20, 'x') + "\ne\n", 1},       // a huge line is skipped, the next one read
      {"e" + std::string(kConsoleLineLimit, ' ') + "x\ne\n", 1},  // its kept start alone is no command
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Harness h;
    std::FILE* f = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    if (c.input.empty()) f = std::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    h.fe->console_command_loop(f);
    std::fclose(f);
    int closes = 0;
    while (h.channel->try_receive()) ++closes;
    EXPECT_EQ(closes, c.closes);
  }
}

// A line without end on standard input is not held in memory whole.
TEST(ConsoleCommands, LineKeptWithinTheLimit) {
  for (std::size_t size : {kConsoleLineLimit, kConsoleLineLimit + 1, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    std::string input = std::string(size, 'a') + "\r\nnext";
    std::FILE* f = ::fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(f, nullptr);
    auto first = read_console_line(f);
    auto second = read_console_line(f);
    std::fclose(f);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), size <= kConsoleLineLimit ? size : 0U);
    EXPECT_EQ(second, "next");
  }
}

}  // namespace
}  // namespace kovra_wz
