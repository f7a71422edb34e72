// Arbitrary `pake` messages against an agent run: no crash, no leak, and the
// attempt counter only ever moves forward within its legal values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kz/pake/access_code.hpp"
#include "kz/pake/exchange.hpp"

namespace {

using namespace kz::pake;

// Deterministic bytes, so that a crash reproduces.
class CountingRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 131 + 7);
    return true;
  }

 private:
  std::uint32_t next_ = 0;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  void bytes(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte();
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool legal(std::optional<std::uint8_t> c) { return c && (*c <= 3 || *c == kCounterUnusable); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PakeBinding binding;
  binding.public_id = "123456789";
  binding.origin = "https://api.kovra.example";
  binding.session_id.fill(1);
  binding.nonce_agent.fill(2);
  binding.operator_pk.fill(3);
  binding.agent_pk.fill(4);

  auto store = std::make_shared<MemoryAttemptStore>();
  std::array<std::uint8_t, 16> key{};
  (void)store->set(key, 0);
  AgentCode code = agent_code_from_text("0123456789", key, store);
  CountingRandom rng;
  auto run = new_agent_pake(binding, rng);
  if (!run) std::abort();

  Reader in(data, size);
  std::uint8_t last = 0;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    const std::uint8_t h = in.byte();
    kz::proto::Pake m;
    m.role = (h & 1) ? kz::proto::Role::Operator : kz::proto::Role::Agent;
    m.seq = (h >> 1) & 7;
    if (h & 0x20) {
      m.session_id = binding.session_id;
    } else {
      in.bytes(m.session_id.data(), 16);
    }
    if (h & 0x10) {
      Bytes16 n{};
      in.bytes(n.data(), 16);
      m.nonce_operator = n;
    }
    m.payload.resize(in.byte() % 130);
    in.bytes(m.payload.data(), m.payload.size());
    // Let the input reach the point checks: a well-formed head for this sid.
    if ((h & 0x40) && m.nonce_operator && m.payload.size() >= 18) {
      m.payload[0] = kCpaceVersion;
      m.payload[1] = kPartyOperator;
      Sid sid = derive_pake_sid(binding.session_id, *m.nonce_operator, binding.nonce_agent);
      std::memcpy(m.payload.data() + 2, sid.data(), sid.size());
    }
    if (h & 0x80) abort_agent_pake(*run, code);
    auto step = agent_pake_step(*run, code, m);
    auto count = *store->get(key);
    if (!legal(count)) std::abort();
    if (*count != kCounterUnusable && *count < last) std::abort();
    last = *count;
    if (step && std::holds_alternative<PakeOutcome>(*step) && *count != kCounterUnusable) std::abort();
    if (!step && run->state() != AgentRun::State::Finished) std::abort();
  }
  abort_agent_pake(*run, code);
  if (code.active()) std::abort();
  return 0;
}
