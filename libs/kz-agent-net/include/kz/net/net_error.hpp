// Error kinds shared by the service clients, and the neutral description of a
// failed HTTPS exchange that the run's classifier reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kz::net {

// The operating-system side of a failed read, write or connect.
enum class IoErrorKind {
  TimedOut,
  WouldBlock,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrNotAvailable,
  AddrInUse,
  HostUnreachable,
  NetworkUnreachable,
  Other,
};

// Why a peer certificate failed verification.
enum class CertVerifyReason {
  Expired,
  NotYetValid,
  UnknownIssuer,
  Other,
};

// One error of a failure chain, with its display text.
struct ErrorCause {
  enum class Kind {
    Plain,       // neither a TLS nor an I/O error
    Tls,         // a TLS error other than certificate verification
    CertVerify,  // a certificate that failed verification (cert_reason)
    Io,          // an operating-system I/O error (io_kind, optional wrapped errors)
  };
  Kind kind = Kind::Plain;
  std::string text;
  CertVerifyReason cert_reason = CertVerifyReason::Other;
  IoErrorKind io_kind = IoErrorKind::Other;
  // For Io only: the wrapped error and, behind it, that error's own cause.
  // Their texts are already part of `text`.
  std::vector<ErrorCause> wrapped;

  static ErrorCause plain(std::string text);
  static ErrorCause tls(std::string text);
  static ErrorCause cert(CertVerifyReason reason, std::string text);
  static ErrorCause io(IoErrorKind kind, std::string text, std::vector<ErrorCause> wrapped = {});
};

// A failed request or body read: what the HTTP client reports as facts, and
// the chain of causes from the outermost to the innermost.
struct RequestError {
  bool timeout = false;  // the client reports a time-out
  bool connect = false;  // the client reports a failure to connect
  std::vector<ErrorCause> chain;

  // The chain's texts joined with ": ".
  std::string display() const;
};

struct NetError {
  struct Config { std::string text; };
  struct Unauthorized {};
  struct BadRequest { std::optional<std::string> code; };
  struct RateLimited { std::optional<std::chrono::seconds> retry_after; };
  struct Server { std::uint16_t status; };
  struct UnexpectedStatus { std::uint16_t status; };
  struct Protocol { std::string text; };
  struct TooLarge {};
  struct Transport { std::string text; };
  struct Timeout {};
  // Carries the display text of the identity error (only the device client builds it).
  struct Identity { std::string text; };
  struct WrongTokenScope {};
  struct LocallyRefused {};
  struct VersionRejected {};
  struct Closed { std::uint16_t code; };

  using Value = std::variant<Config, Unauthorized, BadRequest, RateLimited, Server, UnexpectedStatus,
                             Protocol, TooLarge, Transport, Timeout, Identity, WrongTokenScope,
                             LocallyRefused, VersionRejected, Closed>;
  Value value;

  // Constrained, so that std::expected<T, NetError> can still ask whether a
  // NetError is constructible from T without instantiating this.
  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  NetError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from each variant

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  // The Portuguese text shown to the user's side.
  std::string display() const;
  // Variant name with its value, e.g. "Server(503)", "RateLimited { retry_after: Some(30s) }".
  std::string debug_string() const;

  friend bool operator==(const NetError& a, const NetError& b);
};

// Turns a failed exchange into Timeout (any time-out in the chain) or Transport
// with the chain text. The texts never hold the request URL.
NetError map_http_error(const RequestError& error);

}  // namespace kz::net
