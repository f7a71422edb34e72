// What a session reports to the front end, and the two front-end interfaces
// the session calls: the observer of its events and the consent prompt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kz/proto/message.hpp"

namespace kz::core {

// `session_id` is always the 22-character unpadded base64url text of the id;
// `why` is one of the session's fixed texts (an error text in KeyListRejected).
struct SessionEvent {
  struct SessionRequested { std::string session_id; };
  struct UnsupportedScope { std::string session_id; };
  struct AuthorizationIgnored { std::string session_id; std::string why; };
  struct AuthorizationRejected { std::string session_id; std::string why; };
  struct AuthorizationAccepted { std::string session_id; bool renewal = false; };
  struct ConsentShown { std::string session_id; };
  struct ConsentAccepted { std::string session_id; std::vector<std::string> permissions; };
  struct ConsentRejected { std::string session_id; };
  struct ConsentTimeout { std::string session_id; };
  struct ContextRejected { std::string session_id; std::string why; };
  struct FingerprintMismatch { std::string session_id; };
  struct SessionActive { std::string session_id; std::vector<std::string> permissions; };
  struct InputBlocked { std::string session_id; std::string permission; };
  struct MediaPaused { std::string session_id; std::string why; };
  struct ReauthorizationRequested { std::string session_id; std::string why; };
  struct Revoked { std::string session_id; };
  struct SessionEnded {
    std::string session_id;
    kz::proto::SessionEndReason reason = kz::proto::SessionEndReason::EndedByAgent;
    bool by_agent = false;
  };
  struct PakeAuthorized { std::string session_id; };
  struct PakeSucceeded { std::string session_id; };
  struct PakeFailed { std::string session_id; bool code_locked = false; };
  struct KeyListUpdated {};
  struct KeyListRejected { std::string why; };

  // Alternatives in the order of the event numbers 0 to 21.
  using Value = std::variant<SessionRequested, UnsupportedScope, AuthorizationIgnored, AuthorizationRejected,
                             AuthorizationAccepted, ConsentShown, ConsentAccepted, ConsentRejected, ConsentTimeout,
                             ContextRejected, FingerprintMismatch, SessionActive, InputBlocked, MediaPaused,
                             ReauthorizationRequested, Revoked, SessionEnded, PakeAuthorized, PakeSucceeded,
                             PakeFailed, KeyListUpdated, KeyListRejected>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  SessionEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant

  template <typename T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const noexcept { return std::get_if<T>(&value); }

  // The variant's name ("SessionRequested").
  std::string_view name() const noexcept;
  // Diagnostic form: the name, then the fields by name in declared order, e.g.
  // `PakeFailed { session_id: "AAAA…", code_locked: true }`, `KeyListUpdated`.
  std::string debug_string() const;
};

inline constexpr std::size_t kSessionEventKinds = std::variant_size_v<SessionEvent::Value>;
static_assert(kSessionEventKinds == 22);

// Implemented by the front end; runs on the session's thread and must return promptly.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void on_event(SessionEvent event) = 0;
};

// What the user is asked: who asks, for which permissions, and for which session.
struct ConsentRequest {
  std::string name;
  std::string email;
  std::string company;
  std::vector<std::string> permissions;
  std::array<std::uint8_t, 16> session_id{};
  bool unattended = false;
};

// Implemented by the front end. Called on a thread of the run's thread owner,
// never on the session's; may block until the user answers. Returns the
// accepted permission names, or nothing for a refusal. An answer that comes
// after the session stopped waiting is discarded.
class ConsentPrompt {
 public:
  virtual ~ConsentPrompt() = default;
  virtual std::optional<std::vector<std::string>> ask(ConsentRequest request) = 0;
  // The form the session calls: `stop` is requested when the session no longer
  // waits (it ended, or the run is ending), so a prompt that can should give
  // up then. By default the prompt cannot and runs to its own end.
  virtual std::optional<std::vector<std::string>> ask(ConsentRequest request, std::stop_token stop) {
    (void)stop;
    return ask(std::move(request));
  }
};

}  // namespace kz::core

template <>
struct fmt::formatter<kz::core::SessionEvent> : fmt::formatter<std::string_view> {
  auto format(const kz::core::SessionEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug_string(), ctx);
  }
};
