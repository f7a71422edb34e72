#include "kz/core/session_events.hpp"

#include <string_view>

#include "kz/proto/json.hpp"

namespace kz::core {
namespace {

constexpr std::string_view kNames[] = {
    "SessionRequested",      "UnsupportedScope",   "AuthorizationIgnored", "AuthorizationRejected",
    "AuthorizationAccepted", "ConsentShown",       "ConsentAccepted",      "ConsentRejected",
    "ConsentTimeout",        "ContextRejected",    "FingerprintMismatch",  "SessionActive",
    "InputBlocked",          "MediaPaused",        "ReauthorizationRequested", "Revoked",
    "SessionEnded",          "PakeAuthorized",     "PakeSucceeded",        "PakeFailed",
    "KeyListUpdated",        "KeyListRejected",
};
static_assert(std::size(kNames) == kSessionEventKinds);

// "ended_by_agent" -> "EndedByAgent", the variant's own name.
std::string camel(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  Fields& text(std::string_view field, std::string_view value) {
    open(field);
    out_ += kz::proto::json::quote_for_display(value);
    return *this;
  }
  Fields& flag(std::string_view field, bool value) {
    open(field);
    out_ += value ? "true" : "false";
    return *this;
  }
  Fields& list(std::string_view field, const std::vector<std::string>& values) {
    open(field);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_ += ", ";
      out_ += kz::proto::json::quote_for_display(values[i]);
    }
    out_ += ']';
    return *this;
  }
  Fields& raw(std::string_view field, std::string_view value) {
    open(field);
    out_ += value;
    return *this;
  }
  std::string done() && {
    if (any_) out_ += " }";
    return std::move(out_);
  }

 private:
  void open(std::string_view field) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += field;
    out_ += ": ";
  }
  std::string out_;
  bool any_ = false;
};

}  // namespace

std::string_view SessionEvent::name() const noexcept { return kNames[value.index()]; }

std::string SessionEvent::debug_string() const {
  using E = SessionEvent;
  Fields f(name());
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (requires { e.session_id; }) f.text("session_id", e.session_id);
        if constexpr (std::is_same_v<T, E::AuthorizationAccepted>) f.flag("renewal", e.renewal);
        if constexpr (std::is_same_v<T, E::ConsentAccepted> || std::is_same_v<T, E::SessionActive>)
          f.list("permissions", e.permissions);
        if constexpr (std::is_same_v<T, E::InputBlocked>) f.text("permission", e.permission);
        if constexpr (std::is_same_v<T, E::SessionEnded>) {
          f.raw("reason", camel(kz::proto::to_string(e.reason)));
          f.flag("by_agent", e.by_agent);
        }
        if constexpr (std::is_same_v<T, E::PakeFailed>) f.flag("code_locked", e.code_locked);
        if constexpr (requires { e.why; }) f.text("why", e.why);
      },
      value);
  return std::move(f).done();
}

}  // namespace kz::core
