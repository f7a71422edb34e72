#include "kz/core/trust_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

namespace kz::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using kz::identity::AuthzKeyList;
using kz::identity::KeyState;
using kz::identity::SigningKey;

constexpr std::uint64_t kNow = 1'700'000'000;

struct RecordingObserver final : SessionObserver {
  std::vector<std::string> seen;
  void on_event(SessionEvent event) override { seen.push_back(event.debug_string()); }
};

// Hands out scripted fetch results and counts the calls.
struct ScriptedFetcher final : kz::net::KeyListFetcher {
  std::deque<std::expected<std::vector<std::uint8_t>, std::string>> replies;
  int calls = 0;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch() override {
    ++calls;
    if (replies.empty()) co_return std::unexpected(std::string("sem resposta"));
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
};

struct MemoryPersistence final : KeyListPersistence {
  std::optional<std::vector<std::uint8_t>> held;
  int stores = 0;
  std::optional<std::vector<std::uint8_t>> load() override { return held; }
  void store(std::span<const std::uint8_t> bytes) override {
    held.emplace(bytes.begin(), bytes.end());
    ++stores;
  }
};

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}
void run(asio::awaitable<void> a) {
  asio::io_context io;
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

class TrustStoreTest : public ::testing::Test {
 protected:
  SigningKey root = SigningKey::generate();
  SigningKey control = SigningKey::generate();
  ManualClock clock{kNow};
  RecordingObserver observer;
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();

  std::vector<std::uint8_t> list(std::uint64_t issued_at, std::uint64_t not_after, const SigningKey* signer = nullptr,
                                 KeyState state = KeyState::Active) {
    AuthzKeyList l;
    l.issued_at = issued_at;
    l.not_after = not_after;
    l.entries.push_back(kz::identity::new_key_entry(control.public_key(), state, not_after));
    return kz::identity::encode_key_list_payload(l, signer ? *signer : root);
  }
  TrustStore store(std::shared_ptr<KeyListPersistence> p = nullptr) {
    return TrustStore(root.public_key(), fetcher, std::move(p));
  }
};

TEST_F(TrustStoreTest, InstallsAVerifiedListAndHandsItOutWhileValid) {
  auto s = store();
  EXPECT_FALSE(s.current_key_list(clock).has_value());
  ASSERT_TRUE(s.install_key_list(list(kNow - 10, kNow + 3600), clock, observer));
  EXPECT_EQ(observer.seen, std::vector<std::string>{"KeyListUpdated"});
  auto current = s.current_key_list(clock);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->issued_at, kNow - 10);
  EXPECT_EQ(s.installed_at(), clock.instant_now());
  auto kid = kz::identity::sha256(control.public_key());
  EXPECT_TRUE(kz::identity::find_active_key(*current, kid, kNow).has_value());
  // Not handed out from not_after on, but still kept as the floor for issued_at.
  clock.set_unix_seconds(kNow + 3599);
  EXPECT_TRUE(s.current_key_list(clock).has_value());
  clock.set_unix_seconds(kNow + 3600);
  EXPECT_FALSE(s.current_key_list(clock).has_value());
  EXPECT_TRUE(s.installed().has_value());
}

TEST_F(TrustStoreTest, RefusedListsLeaveThePreviousOneInForce) {
  auto good = list(kNow - 10, kNow + 3600);
  auto tampered = list(kNow - 5, kNow + 3600);
  tampered.back() ^= 1;  // last signature byte
  SigningKey stranger = SigningKey::generate();
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string why;
  };
  const Row rows[] = {
      {"bad signature", tampered, "assinatura inválida"},
      {"signed by another key", list(kNow - 5, kNow + 3600, &stranger),
       "kid desconhecido ou não ativo na lista de chaves"},
      {"expired", list(kNow - 7200, kNow), "lista de chaves vencida ou fora da janela"},
      {"issued too far ahead", list(kNow + 301, kNow + 3600), "lista de chaves vencida ou fora da janela"},
      {"valid over 30 days", list(kNow - 5, kNow - 5 + 2'592'001), "autorização inválida: validade da lista fora do limite"},
      {"not a signed object", {0x01, 0x02}, "CBOR/COSE malformado"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = store();
    ASSERT_TRUE(s.install_key_list(good, clock, observer));
    observer.seen.clear();
    EXPECT_FALSE(s.install_key_list(row.bytes, clock, observer));
    EXPECT_EQ(observer.seen, std::vector<std::string>{"KeyListRejected { why: \"" + row.why + "\" }"});
    auto current = s.current_key_list(clock);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->issued_at, kNow - 10);
  }
}

TEST_F(TrustStoreTest, IssuedAtNeverGoesBackwards) {
  auto s = store();
  ASSERT_TRUE(s.install_key_list(list(kNow - 10, kNow + 3600), clock, observer));
  observer.seen.clear();
  // Older: dropped without a word.
  EXPECT_FALSE(s.install_key_list(list(kNow - 11, kNow + 7200), clock, observer));
  EXPECT_TRUE(observer.seen.empty());
  EXPECT_EQ(s.current_key_list(clock)->not_after, kNow + 3600);
  // Same issued_at: replaces.
  EXPECT_TRUE(s.install_key_list(list(kNow - 10, kNow + 7200), clock, observer));
  EXPECT_EQ(observer.seen, std::vector<std::string>{"KeyListUpdated"});
  EXPECT_EQ(s.current_key_list(clock)->not_after, kNow + 7200);
  // After expiry the old list still sets the floor.
  clock.set_unix_seconds(kNow + 7200);
  observer.seen.clear();
  EXPECT_FALSE(s.install_key_list(list(kNow - 20, kNow + 8000), clock, observer));
  EXPECT_TRUE(observer.seen.empty());
  EXPECT_FALSE(s.current_key_list(clock).has_value());
}

TEST_F(TrustStoreTest, RetiredKeyIsInstalledButNeverActive) {
  auto s = store();
  ASSERT_TRUE(s.install_key_list(list(kNow - 10, kNow + 3600, nullptr, KeyState::Retired), clock, observer));
  auto current = s.current_key_list(clock);
  ASSERT_TRUE(current.has_value());
  auto kid = kz::identity::sha256(control.public_key());
  EXPECT_FALSE(kz::identity::find_active_key(*current, kid, kNow).has_value());
  EXPECT_FALSE(kz::identity::key_list_lacks_kid(*current, kid));
}

TEST_F(TrustStoreTest, FetchesArePacedUnlessForced) {
  auto s = store();
  fetcher->replies.push_back(list(kNow - 10, kNow + 3600));
  EXPECT_TRUE(run(s.check_key_list_time(clock, observer, false)));
  EXPECT_EQ(fetcher->calls, 1);
  EXPECT_EQ(s.last_fetch_attempt(), clock.instant_now());
  clock.advance(29s);
  EXPECT_FALSE(run(s.check_key_list_time(clock, observer, false)));
  EXPECT_EQ(fetcher->calls, 1);
  EXPECT_FALSE(run(s.check_key_list_time(clock, observer, true)));  // forced: fetches, scripted failure
  EXPECT_EQ(fetcher->calls, 2);
  EXPECT_EQ(observer.seen.back(), "KeyListRejected { why: \"sem resposta\" }");
  clock.advance(29s);  // 29 s after the forced attempt
  EXPECT_FALSE(run(s.check_key_list_time(clock, observer, false)));
  EXPECT_EQ(fetcher->calls, 2);
  clock.advance(1s);
  fetcher->replies.push_back(std::unexpected(std::string("limite de requisições excedido (429)")));
  EXPECT_FALSE(run(s.check_key_list_time(clock, observer, false)));
  EXPECT_EQ(fetcher->calls, 3);
  EXPECT_EQ(observer.seen.back(), "KeyListRejected { why: \"limite de requisições excedido (429)\" }");
  EXPECT_TRUE(s.current_key_list(clock).has_value());  // failures never clear the list
}

TEST_F(TrustStoreTest, EnsureFreshFetchesOnlyWhenMissingStaleOrExpired) {
  auto s = store();
  fetcher->replies.push_back(list(kNow - 10, kNow + 200'000));
  run(s.ensure_key_list_fresh(clock, observer));  // none installed
  EXPECT_EQ(fetcher->calls, 1);
  clock.advance(86'399s);
  run(s.ensure_key_list_fresh(clock, observer));  // valid and young
  EXPECT_EQ(fetcher->calls, 1);
  clock.advance(1s);
  fetcher->replies.push_back(list(kNow + 86'000, kNow + 200'000));
  run(s.ensure_key_list_fresh(clock, observer));  // a day old
  EXPECT_EQ(fetcher->calls, 2);
  EXPECT_EQ(s.current_key_list(clock)->issued_at, kNow + 86'000);

  auto expiring = store();
  fetcher->replies.push_back(list(clock.unix_seconds() - 10, clock.unix_seconds() + 60));
  run(expiring.ensure_key_list_fresh(clock, observer));
  EXPECT_EQ(fetcher->calls, 3);
  clock.advance(60s);  // unix now equals not_after
  run(expiring.ensure_key_list_fresh(clock, observer));
  EXPECT_EQ(fetcher->calls, 4);
}

TEST_F(TrustStoreTest, PersistenceFeedsTheFirstListAndKeepsEachAcceptedOne) {
  auto p = std::make_shared<MemoryPersistence>();
  p->held = list(kNow - 10, kNow + 3600);
  auto s = store(p);
  run(s.ensure_key_list_fresh(clock, observer));
  EXPECT_EQ(fetcher->calls, 0);
  EXPECT_EQ(observer.seen, std::vector<std::string>{"KeyListUpdated"});
  EXPECT_EQ(p->stores, 1);  // the stored bytes come back through install as well
  auto newer = list(kNow - 5, kNow + 3600);
  ASSERT_TRUE(s.install_key_list(newer, clock, observer));
  EXPECT_EQ(p->held, newer);
  // Already installed: the cache is not read again.
  p->held = list(kNow - 1, kNow + 3600);
  s.load_cached_key_list(clock, observer);
  EXPECT_EQ(s.current_key_list(clock)->issued_at, kNow - 5);
}

}  // namespace
}  // namespace kz::core
