// The bridge without a window: what each side sees, the consent request's
// outcomes, and the lock rules (callbacks may call back in, the window side
// never waits for the agent).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "kz/gui/bridge.hpp"

namespace kz::gui {
namespace {

using namespace std::chrono_literals;

ConsentRequest request_of(std::vector<std::string> permissions) {
  return ConsentRequest{"Ana Souza", "ana@exemplo.com.br", "Suporte Ágil", std::move(permissions), false};
}

// Records every wake-up's snapshot.
struct Wakes {
  std::mutex mutex;
  std::vector<BridgeSnapshot> seen;
  WakeCallback callback() {
    return [this](const BridgeSnapshot& s) {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  BridgeSnapshot last() {
    std::lock_guard lock(mutex);
    return seen.back();
  }
};

// A consent request waiting on its own thread, as the run's blocking worker does.
struct Asked {
  std::future<std::optional<std::vector<std::string>>> result;
  static Asked start(const std::shared_ptr<GuiBridge>& b, ConsentRequest r, std::chrono::milliseconds timeout,
                     std::optional<std::chrono::seconds> shown = std::nullopt) {
    return Asked{std::async(std::launch::async, [b, r, timeout, shown] { return b->request_consent(r, timeout, shown); })};
  }
};

std::uint64_t wait_for_request(const std::shared_ptr<GuiBridge>& b, std::uint64_t after = 0) {
  for (int i = 0; i < 2000; ++i) {
    auto s = b->snapshot();
    if (s.consent && s.consent->request_id > after) return s.consent->request_id;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

TEST(BridgeGrouping, SupportIdAndCodeAsShown) {
  struct Case {
    std::string_view in;
    std::string_view id;
    std::string_view code;
  };
  const Case cases[] = {
      {"123456789", "123 456 789", "1234 5678 9"},
      {"1234567890", "123 456 789 0", "1234 5678 90"},
      {"12345678", "123 456 78", "1234 5678"},
      {" 123\t456\u00A0789\u2003", "123 456 789", "1234 5678 9"},
      {"12-34.56ab78", "12- 34. 56a b78", "1234 5678"},
      {"", "", ""},
      {"ção12", "ção 12", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_support_id_display(c.in), c.id) << c.in;
    EXPECT_EQ(group_code_display(c.in), c.code) << c.in;
  }
}

TEST(Bridge, ViewSettersRaiseTheRevisionAndWakeOnceEach) {
  auto b = create_bridge(false);
  Wakes w;
  b->attach_window(w.callback());
  ASSERT_EQ(w.count(), 1u);  // the window renders the current state at once
  EXPECT_EQ(w.last().revision, 0u);

  b->show_offer("123456789", "1234-5678-90", 10);
  b->post_notice("wrong_code", "2");
  b->set_command_sink([] {});  // no wake
  b->show_session_active({"view"});
  b->show_session_ended();
  b->show_finish("ended", 0, std::nullopt);
  ASSERT_EQ(w.count(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w.seen[i].revision, i);

  auto s = b->snapshot();
  EXPECT_EQ(s.revision, 5u);
  EXPECT_FALSE(s.offer);  // the finish clears offer, consent and session
  EXPECT_FALSE(s.session);
  ASSERT_TRUE(s.finish);
  EXPECT_EQ(s.finish->reason, "ended");
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->kind, "session_ended");  // the notice stays under the finish
  EXPECT_EQ(w.seen[1].offer->code_display, "1234 5678 90");
  EXPECT_EQ(w.seen[2].notice, (Notice{"wrong_code", "2"}));
  EXPECT_FALSE(w.seen[3].notice) << "the session start clears the notice";
}

TEST(Bridge, SessionEndedWithoutASessionSetsNoNotice) {
  auto b = create_bridge(false);
  b->post_notice("pake_ok", std::nullopt);
  b->show_session_ended();
  EXPECT_EQ(b->snapshot().notice, (Notice{"pake_ok", std::nullopt}));
}

struct DecisionCase {
  const char* decision;
  std::vector<std::string> requested;
  std::optional<std::vector<std::string>> result;
  std::optional<std::string> notice;
};

TEST(BridgeConsent, DecisionsFromTheWindow) {
  const DecisionCase cases[] = {
      {"allow", {"view", "keyboard"}, std::vector<std::string>{"view", "keyboard"}, std::nullopt},
      {"allow", {}, std::nullopt, std::nullopt},
      {"view_only", {"keyboard", "view"}, std::vector<std::string>{"view"}, std::nullopt},
      {"view_only", {"keyboard"}, std::nullopt, std::nullopt},
      {"deny", {"view"}, std::nullopt, "consent_rejected"},
  };
  for (const auto& c : cases) {
    auto b = create_bridge(false);
    auto asked = Asked::start(b, request_of(c.requested), 30s, 20s);
    auto id = wait_for_request(b);
    ASSERT_NE(id, 0u);
    auto shown = b->snapshot().consent;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->timeout_secs, 20u) << "the countdown shows the session's time-out";
    EXPECT_EQ(shown->wait_secs, 30u);
    EXPECT_EQ(shown->name, "Ana Souza");
    EXPECT_EQ(shown->permissions, c.requested);
    ASSERT_TRUE(b->apply_consent_decision(id, c.decision)) << c.decision;
    ASSERT_EQ(asked.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.result.get(), c.result) << c.decision;
    auto s = b->snapshot();
    EXPECT_FALSE(s.consent);
    EXPECT_EQ(s.notice ? std::optional(s.notice->kind) : std::nullopt, c.notice) << c.decision;
    // The second answer finds nothing.
    EXPECT_EQ(b->apply_consent_decision(id, c.decision).error(), GuiError::NoSuchRequest);
  }
}

TEST(BridgeConsent, AcceptedOperatorFeedsTheSessionUntilItEnds) {
  auto b = create_bridge(false);
  auto asked = Asked::start(b, request_of({"view"}), 30s);
  auto id = wait_for_request(b);
  ASSERT_TRUE(b->apply_consent_decision(id, "allow"));
  ASSERT_TRUE(asked.result.get());
  b->show_session_active({"view"});
  auto s = b->snapshot();
  ASSERT_TRUE(s.session && s.session->op);
  EXPECT_EQ(s.session->op->company, "Suporte Ágil");
  b->show_session_ended();
  b->show_session_active({"view"});
  EXPECT_FALSE(b->snapshot().session->op) << "the identity went with the first session";
}

TEST(BridgeConsent, UnknownDecisionTouchesNothing) {
  auto b = create_bridge(false);
  auto asked = Asked::start(b, request_of({"view"}), 30s);
  auto id = wait_for_request(b);
  auto before = b->snapshot();
  EXPECT_EQ(b->apply_consent_decision(id, "Allow").error(), GuiError::InvalidDecision);
  EXPECT_EQ(b->snapshot(), before);
  ASSERT_TRUE(b->apply_consent_decision(id, "deny"));
  EXPECT_FALSE(asked.result.get());
}

TEST(BridgeConsent, TimeOutRefusesAndALateDecisionFindsNothing) {
  auto b = create_bridge(false);
  Wakes w;
  b->attach_window(w.callback());
  auto result = b->request_consent(request_of({"view"}), 30ms);
  EXPECT_FALSE(result);
  auto s = b->snapshot();
  EXPECT_FALSE(s.consent);
  EXPECT_EQ(s.notice, (Notice{"consent_timeout", std::nullopt}));
  EXPECT_EQ(s.revision, 2u) << "both steps of the request count";
  EXPECT_EQ(w.count(), 3u);
  EXPECT_EQ(w.seen[1].consent->timeout_secs, 0u) << "whole seconds of a 30 ms wait";
  EXPECT_EQ(b->apply_consent_decision(1, "allow").error(), GuiError::NoSuchRequest);
  EXPECT_EQ(b->snapshot().notice, (Notice{"consent_timeout", std::nullopt}));
}

TEST(BridgeConsent, FinishDropsAWaitingRequestWithoutATimeOutNotice) {
  auto b = create_bridge(false);
  // A wait too long to add to the clock waits without limit; only the finish ends it.
  auto asked = Asked::start(b, request_of({"view"}), std::chrono::milliseconds::max());
  ASSERT_NE(wait_for_request(b), 0u);
  b->show_finish("lost", 1, std::nullopt);
  ASSERT_EQ(asked.result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(asked.result.get());
  auto s = b->snapshot();
  EXPECT_FALSE(s.notice) << "a finish is set: no consent_timeout";
  EXPECT_FALSE(s.consent);
}

TEST(BridgeConsent, SecondRequestReplacesTheViewAndTheFirstStillGetsItsAnswer) {
  auto b = create_bridge(false);
  auto first = Asked::start(b, request_of({"view"}), 30s);
  auto id1 = wait_for_request(b);
  auto second = Asked::start(b, request_of({"keyboard"}), 30s);
  auto id2 = wait_for_request(b, id1);
  ASSERT_GT(id2, id1);
  EXPECT_EQ(b->snapshot().consent->permissions, std::vector<std::string>{"keyboard"});
  ASSERT_TRUE(b->apply_consent_decision(id1, "allow"));
  EXPECT_EQ(first.result.get(), std::vector<std::string>{"view"});
  // The first one's end leaves the second's view alone.
  ASSERT_TRUE(b->snapshot().consent);
  EXPECT_EQ(b->snapshot().consent->request_id, id2);
  b->end_pending_consents();
  EXPECT_FALSE(second.result.get());
}

TEST(BridgeEnd, SinkIsReachedAfterPendingRequestsAreRefused) {
  auto b = create_bridge(false);
  EXPECT_EQ(b->request_end_session().error(), GuiError::NothingToEnd);
  auto asked = Asked::start(b, request_of({"view"}), 30s);
  ASSERT_NE(wait_for_request(b), 0u);
  std::atomic<int> calls{0};
  std::atomic<bool> answered_first{false};
  b->set_command_sink([&] {
    // The sink may call back into the bridge; the request was refused before it ran.
    answered_first = !b->snapshot().consent || asked.result.wait_for(5s) == std::future_status::ready;
    ++calls;
  });
  ASSERT_TRUE(b->request_end_session());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(answered_first.load());
  EXPECT_FALSE(asked.result.get());
}

TEST(BridgeLocks, CallbackMayTakeSnapshotsAndSinkMayCallBackIn) {
  auto b = create_bridge(false);
  std::atomic<std::uint64_t> seen{0};
  b->attach_window([&](const BridgeSnapshot& s) {
    auto again = b->snapshot();  // would deadlock if the wake ran under the view lock
    seen = std::max(s.revision, again.revision);
  });
  b->set_command_sink([&] { b->post_notice("revoked", std::nullopt); });
  ASSERT_TRUE(b->request_end_session());
  EXPECT_EQ(seen.load(), 1u);
}

// The agent writes from several threads while the window reads: every
// snapshot is one state the views were in (the offer's two texts always from
// the same call), and the revisions seen never go back.
TEST(BridgeLocks, SnapshotsStayConsistentUnderConcurrentWrites) {
  auto b = create_bridge(false);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string digits = std::to_string(100000000 + (i * 7 + t) % 900000000);
        b->show_offer(digits, digits + "0", static_cast<std::uint64_t>(i));
        b->post_notice("wrong_code", std::to_string(i));
        if (i % 5 == 0) b->show_session_active({"view"});
        if (i % 7 == 0) b->show_session_ended();
      }
    });
  }
  std::uint64_t last = 0;
  // Read until the writers have made many changes meanwhile (bounded).
  auto until = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; (i < 20000 || last < 3000) && std::chrono::steady_clock::now() < until; ++i) {
    auto s = b->snapshot();
    ASSERT_GE(s.revision, last);
    last = s.revision;
    if (s.offer) {
      auto id = s.offer->support_id_display;
      std::erase(id, ' ');
      auto code = s.offer->code_display;
      std::erase(code, ' ');
      ASSERT_EQ(code, id + "0") << "offer texts from two different calls";
    }
  }
  stop = true;
  writers.clear();
  EXPECT_GE(last, 3000u) << "the reads did not overlap the writes";
}

// The window thread's calls return at once while the agent's worker sits in
// request_consent and the sink only queues.
TEST(BridgeLocks, WindowCallsNeverWaitForTheAgent) {
  auto b = create_bridge(false);
  std::atomic<int> queued{0};
  b->set_command_sink([&] { ++queued; });
  auto asked = Asked::start(b, request_of({"view"}), 60s);
  auto id = wait_for_request(b);
  auto window = std::async(std::launch::async, [&] {
    (void)b->snapshot();
    EXPECT_TRUE(b->request_end_session());
    EXPECT_EQ(b->apply_consent_decision(id, "allow").error(), GuiError::NoSuchRequest);
    b->notify_window();
  });
  EXPECT_EQ(window.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.load(), 1);
  EXPECT_FALSE(asked.result.get());
}

TEST(Bridge, ExitCodeComesFromTheFinish) {
  auto b = create_bridge(false);
  EXPECT_EQ(gui_exit_code(b->snapshot()), 0);
  b->show_finish("refused", 10, std::nullopt);
  EXPECT_EQ(gui_exit_code(b->snapshot()), 10);
  EXPECT_EQ(display(GuiError::NoSuchRequest), "pedido de acesso inexistente ou já encerrado");
}

}  // namespace
}  // namespace kz::gui
