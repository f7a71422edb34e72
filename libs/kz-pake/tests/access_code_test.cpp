// The access code: generation, display and typed forms, and the attempt
// bookkeeping over the counter store.
#include <cstring>

#include <gtest/gtest.h>

#include "kz/pake/access_code.hpp"
#include "test_support.hpp"

namespace kz::pake {
namespace {

using test::ByteVec;

ByteVec u64_bytes(std::uint64_t v) {
  ByteVec out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

const ByteVec kKey(16, 0x7a);

// A store whose reads or writes can be made to fail.
class FaultyStore final : public AttemptStore {
 public:
  std::expected<std::optional<std::uint8_t>, std::string> get(CounterKey key) override {
    if (fail_get) return std::unexpected(std::string("leitura falhou"));
    if (no_entry) return std::optional<std::uint8_t>{};
    return inner.get(key);
  }
  std::expected<void, std::string> set(CounterKey key, std::uint8_t count) override {
    ++sets;
    if (fail_set) return std::unexpected(std::string("escrita falhou"));
    return inner.set(key, count);
  }
  MemoryAttemptStore inner;
  bool fail_get = false;
  bool fail_set = false;
  bool no_entry = false;
  int sets = 0;
};

TEST(AccessCodeGeneration, DrawsUniformlyWithLeadingZerosAndCountsFromZero) {
  constexpr std::uint64_t kLimit = 18'446'744'069'999'999'999ull;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> draws;  // the last one is kept
    const char* digits;
  };
  const Case cases[] = {
      {"small number keeps its leading zeros", {42}, "0000000042"},
      {"the largest accepted draw", {kLimit}, "9999999999"},
      {"draws above the limit are drawn again", {UINT64_MAX, kLimit + 1, 1234567890}, "1234567890"},
      {"zero", {kLimit + 1, 0}, "0000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedRandom rng;
    for (auto d : c.draws) rng.push(u64_bytes(d));
    rng.push(kKey);
    auto store = std::make_shared<MemoryAttemptStore>();
    auto code = generate_access_code(rng, store);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->digits().view(), c.digits);
    EXPECT_EQ(rng.left(), 0u);
    EXPECT_EQ(ByteVec(code->counter_key().begin(), code->counter_key().end()), kKey);
    EXPECT_EQ(*store->get(code->counter_key()), std::optional<std::uint8_t>(0));
    EXPECT_TRUE(code->code_usable());
    EXPECT_EQ(code->remaining_attempts(), 3);
    EXPECT_FALSE(code->active());
    EXPECT_FALSE(code->invalid());
  }
}

TEST(AccessCodeGeneration, FailuresGiveNoCode) {
  {
    test::ScriptedRandom rng;  // empty: the first draw fails
    EXPECT_EQ(generate_access_code(rng, std::make_shared<MemoryAttemptStore>()).error(), PakeError::Rng);
  }
  {
    test::ScriptedRandom rng{u64_bytes(5)};  // the counter key's draw fails
    EXPECT_EQ(generate_access_code(rng, std::make_shared<MemoryAttemptStore>()).error(), PakeError::Rng);
  }
  {
    test::ScriptedRandom rng{u64_bytes(5), kKey};
    auto store = std::make_shared<FaultyStore>();
    store->fail_set = true;
    EXPECT_EQ(generate_access_code(rng, store).error(), PakeError::CodeInvalid);
  }
  EXPECT_EQ(display(PakeError::CodeInvalid), "código inválido ou expirado");
  EXPECT_EQ(fmt::format("{}", PakeError::Rng), "gerador aleatório indisponível");
}

TEST(AccessCodeText, DisplayFormAndTypedForms) {
  EXPECT_EQ(format_access_code("0000000000").view(), "000 000 0000");
  EXPECT_EQ(format_access_code("0123456789").view(), "012 345 6789");

  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "0123456789", true},
      {"space and hyphen", "012 345-6789", true},
      {"full stops", "012.345.6789", true},
      {"no-break spaces", "012\u00a0345\u00a06789", true},
      {"the display form", "012 345 6789", true},
      {"nine digits", "012345678", false},
      {"eleven digits", "01234567890", false},
      {"a letter", "012345678a", false},
      {"a full-width digit", "012345678\uff19", false},
      {"a tab", "01234\t56789", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_access_code(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(parsed->view(), "0123456789");
    else
      EXPECT_EQ(parsed.error(), PakeError::CodeFormat);
  }
  EXPECT_EQ(normalize_access_code("a-b.c d\u00a0e\u00a1").view(), "abcde\u00a1");
}

TEST(AttemptCounter, ThreeFailedAttemptsLockTheCode) {
  auto store = std::make_shared<MemoryAttemptStore>();
  test::ScriptedRandom rng{u64_bytes(77), kKey};
  AgentCode code = *generate_access_code(rng, store);
  auto count = [&] { return *store->get(code.counter_key()); };

  for (std::uint8_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(code.register_code_attempt());
    EXPECT_EQ(count(), attempt);
    EXPECT_TRUE(code.active());
    // While the third attempt runs the code is already spent.
    EXPECT_EQ(code.code_usable(), attempt < 3);
    EXPECT_EQ(code.remaining_attempts(), 3 - attempt);
    // No second attempt while one is running, and the counter is left alone.
    EXPECT_EQ(code.register_code_attempt().error(), PakeError::CodeInvalid);
    EXPECT_EQ(count(), attempt);
    EXPECT_FALSE(code.invalid());

    code.release_code_attempt();
    EXPECT_FALSE(code.active());
    EXPECT_EQ(code.code_usable(), attempt < 3);
    EXPECT_EQ(code.remaining_attempts(), 3 - attempt);
  }
  EXPECT_EQ(count(), kCounterUnusable);
  EXPECT_TRUE(code.invalid());
  EXPECT_EQ(code.register_code_attempt().error(), PakeError::CodeInvalid);
  EXPECT_EQ(count(), kCounterUnusable);
}

TEST(AttemptCounter, SuccessAndWithdrawalMakeTheCodeUnusable) {
  struct Case {
    const char* name;
    void (*end)(AgentCode&);
  };
  const Case cases[] = {
      {"success", [](AgentCode& c) { ASSERT_TRUE(c.register_code_attempt()); c.consume_code(); }},
      {"withdrawn before any attempt", [](AgentCode& c) { c.invalidate_code(); }},
      {"withdrawn during an attempt", [](AgentCode& c) { ASSERT_TRUE(c.register_code_attempt()); c.invalidate_code(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryAttemptStore>();
    test::ScriptedRandom rng{u64_bytes(77), kKey};
    AgentCode code = *generate_access_code(rng, store);
    c.end(code);
    EXPECT_FALSE(code.code_usable());
    EXPECT_EQ(code.remaining_attempts(), 0);
    EXPECT_EQ(*store->get(code.counter_key()), std::optional<std::uint8_t>(kCounterUnusable));
    // The in-object flag holds even if the store is reset behind its back.
    ASSERT_TRUE(store->set(code.counter_key(), 0));
    EXPECT_FALSE(code.code_usable());
    EXPECT_EQ(code.register_code_attempt().error(), PakeError::CodeInvalid);
  }
}

TEST(AttemptCounter, StoreFailuresNeverGiveAttemptsBack) {
  struct Case {
    const char* name;
    bool fail_get, fail_set, no_entry;
  };
  const Case cases[] = {
      {"unreadable counter", true, false, false},
      {"counter that cannot be raised", false, true, false},
      {"no entry for the key", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FaultyStore>();
    test::ScriptedRandom rng{u64_bytes(77), kKey};
    AgentCode code = *generate_access_code(rng, store);
    store->fail_get = c.fail_get;
    store->fail_set = c.fail_set;
    store->no_entry = c.no_entry;
    EXPECT_EQ(code.code_usable(), c.fail_set);  // a write failure is not seen until a write
    EXPECT_EQ(code.register_code_attempt().error(), PakeError::CodeInvalid);
    EXPECT_TRUE(code.invalid());
    EXPECT_FALSE(code.active());
    // The code tried to record the lock; a store that recovers does not bring it back.
    store->fail_get = store->fail_set = store->no_entry = false;
    EXPECT_EQ(*store->get(code.counter_key()), c.fail_set ? std::optional<std::uint8_t>(0)
                                                          : std::optional<std::uint8_t>(kCounterUnusable));
    EXPECT_FALSE(code.code_usable());
    EXPECT_EQ(code.remaining_attempts(), 0);
  }
  EXPECT_EQ(attempt_store_failure_text("disco cheio"), "contador do código indisponível: disco cheio");
}

TEST(AttemptCounter, CodeFromTypedTextFollowsTheStore) {
  auto store = std::make_shared<MemoryAttemptStore>();
  auto key = test::to_array<16>(kKey);
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint8_t> count;
    bool invalid;
    std::uint8_t remaining;
  };
  const Case cases[] = {
      {"fresh", "012 345 6789", 0, false, 3},
      {"one attempt used", "0123456789", 1, false, 2},
      {"three attempts begun", "0123456789", 3, true, 0},
      {"locked", "0123456789", kCounterUnusable, true, 0},
      {"unreadable text", "01234", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->set(key, *c.count));
    AgentCode code = agent_code_from_text(c.text, key, store);
    EXPECT_EQ(code.invalid(), c.invalid);
    EXPECT_EQ(code.remaining_attempts(), c.remaining);
    if (c.invalid && c.count == 0) {
      EXPECT_TRUE(code.digits().empty());
    }
  }
}

TEST(AttemptCounter, SessionIdsAreUsedOnceAndTheDebugFormHidesTheCode) {
  auto store = std::make_shared<MemoryAttemptStore>();
  test::ScriptedRandom rng{u64_bytes(1234567890), kKey};
  AgentCode code = *generate_access_code(rng, store);
  PakeSid a{}, b{};
  b[15] = 1;
  EXPECT_TRUE(code.mark_pake_sid_used(a));
  EXPECT_TRUE(code.mark_pake_sid_used(b));
  EXPECT_FALSE(code.mark_pake_sid_used(a));

  ASSERT_TRUE(code.register_code_attempt());
  std::string debug = fmt::format("{}", code);
  EXPECT_EQ(debug, "AgentCode { active: true, invalid: false }");
  EXPECT_EQ(fmt::format("{}", format_access_code(code)), "[REDIGIDO]");
  EXPECT_EQ(debug.find("1234567890"), std::string::npos);

  std::array<std::uint8_t, 16> unknown{};
  EXPECT_EQ(*MemoryAttemptStore().get(unknown), std::nullopt);
}

}  // namespace
}  // namespace kz::pake
