// Error values of the signed-object layer. Kind numbers are part of the
// contract: other components map them case by case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kz::identity {

// Errors of the CBOR codec, the COSE_Sign1 envelope, the payload readers and
// the session contexts.
class ContextError {
 public:
  enum class Kind : std::uint8_t {
    Malformed = 0,
    NotCanonical = 1,
    InvalidFormat = 2,  // carries a static text
    BadSignature = 3,
    Expired = 4,
    NotYetValid = 5,
    SignerKeyMismatch = 6,
    FingerprintMismatch = 7,
    Version = 8,
    OwnNonceMissing = 9,
    Replayed = 10,
    Downgrade = 11,         // carries a static text
    IdentityMismatch = 12,  // carries a static field name
    TranscriptMismatch = 13,
  };

  constexpr explicit ContextError(Kind kind, std::string_view text = {}) noexcept
      : kind_(kind), text_(text) {}

  static constexpr ContextError malformed() noexcept { return ContextError(Kind::Malformed); }
  static constexpr ContextError not_canonical() noexcept { return ContextError(Kind::NotCanonical); }
  // `text` must outlive the error: pass string literals.
  static constexpr ContextError invalid_format(std::string_view text) noexcept {
    return ContextError(Kind::InvalidFormat, text);
  }
  static constexpr ContextError bad_signature() noexcept { return ContextError(Kind::BadSignature); }
  static constexpr ContextError expired() noexcept { return ContextError(Kind::Expired); }
  static constexpr ContextError not_yet_valid() noexcept { return ContextError(Kind::NotYetValid); }
  static constexpr ContextError signer_key_mismatch() noexcept {
    return ContextError(Kind::SignerKeyMismatch);
  }
  static constexpr ContextError fingerprint_mismatch() noexcept {
    return ContextError(Kind::FingerprintMismatch);
  }
  static constexpr ContextError version() noexcept { return ContextError(Kind::Version); }
  static constexpr ContextError own_nonce_missing() noexcept { return ContextError(Kind::OwnNonceMissing); }
  static constexpr ContextError replayed() noexcept { return ContextError(Kind::Replayed); }
  static constexpr ContextError downgrade(std::string_view text) noexcept {
    return ContextError(Kind::Downgrade, text);
  }
  static constexpr ContextError identity_mismatch(std::string_view field) noexcept {
    return ContextError(Kind::IdentityMismatch, field);
  }
  static constexpr ContextError transcript_mismatch() noexcept {
    return ContextError(Kind::TranscriptMismatch);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The text carried by InvalidFormat, Downgrade and IdentityMismatch; empty otherwise.
  constexpr std::string_view text() const noexcept { return text_; }

  std::string display() const;
  // Case name, with the carried text in parentheses where there is one.
  std::string debug() const;

  friend constexpr bool operator==(const ContextError& a, const ContextError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string_view text_;
};

// Errors of the key-list and authorization-token verifiers.
class AuthzError {
 public:
  enum class Kind : std::uint8_t {
    Malformed = 0,
    NotCanonical = 1,
    Contract = 2,  // carries a static text
    BadSignature = 3,
    KidUnknown = 4,
    ListExpired = 5,
    Version = 6,
  };

  constexpr explicit AuthzError(Kind kind, std::string_view text = {}) noexcept
      : kind_(kind), text_(text) {}

  static constexpr AuthzError malformed() noexcept { return AuthzError(Kind::Malformed); }
  static constexpr AuthzError not_canonical() noexcept { return AuthzError(Kind::NotCanonical); }
  static constexpr AuthzError contract(std::string_view text) noexcept {
    return AuthzError(Kind::Contract, text);
  }
  static constexpr AuthzError bad_signature() noexcept { return AuthzError(Kind::BadSignature); }
  static constexpr AuthzError kid_unknown() noexcept { return AuthzError(Kind::KidUnknown); }
  static constexpr AuthzError list_expired() noexcept { return AuthzError(Kind::ListExpired); }
  static constexpr AuthzError version() noexcept { return AuthzError(Kind::Version); }

  // The fixed ContextError -> AuthzError table of the verifiers.
  static constexpr AuthzError from(const ContextError& e) noexcept {
    switch (e.kind()) {
      case ContextError::Kind::Malformed: return malformed();
      case ContextError::Kind::NotCanonical: return not_canonical();
      case ContextError::Kind::InvalidFormat: return contract(e.text());
      case ContextError::Kind::BadSignature:
      case ContextError::Kind::SignerKeyMismatch: return bad_signature();
      case ContextError::Kind::Version: return version();
      default: return contract("autorização inválida");
    }
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view text() const noexcept { return text_; }

  std::string display() const;
  std::string debug() const;

  friend constexpr bool operator==(const AuthzError& a, const AuthzError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string_view text_;
};

// General error of the identity library: device statements, pairing, origins.
class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    Malformed = 0,
    NotCanonical = 1,
    InvalidFormat = 2,  // carries a static text
    WrongPurpose = 3,
    BadSignature = 4,
    KidMismatch = 5,
    Challenge = 6,  // carries the challenge store's error text
    ChallengeMismatch = 7,
    KeyUnknown = 8,
    KeyNotActive = 9,
    WeakKey = 10,
    DeviceMismatch = 11,
    TenantMismatch = 12,
    DeviceRevoked = 13,
    NotAccepted = 14,
    NotAwaitingAcceptance = 15,
    AcceptanceExpired = 16,
    StaleToken = 17,
    KeySeq = 18,
    KeyReused = 19,
    InvalidCode = 20,
    CodePolicy = 21,
    InvalidAudience = 22,
    PairingUnknown = 23,
    PairingClosed = 24,
    PairingContested = 25,
    FingerprintMismatch = 26,
    PolicyOutOfBounds = 27,
    Conflict = 28,
    Rng = 29,
  };

  explicit IdentityError(Kind kind) : kind_(kind) {}
  static IdentityError invalid_format(std::string_view text) {
    return IdentityError(Kind::InvalidFormat, std::string(text));
  }
  // `inner_display` is the display text of the challenge store's error.
  static IdentityError challenge(std::string inner_display) {
    return IdentityError(Kind::Challenge, std::move(inner_display));
  }

  // Envelope result reported as an IdentityError: Malformed, NotCanonical,
  // InvalidFormat and BadSignature keep their case, SignerKeyMismatch becomes
  // KidMismatch, everything else Malformed.
  static IdentityError from(const ContextError& e);

  Kind kind() const noexcept { return kind_; }
  // Text of InvalidFormat or Challenge; empty otherwise.
  const std::string& text() const noexcept { return text_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const IdentityError& a, const IdentityError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  IdentityError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(ContextError::Kind kind) noexcept;
std::string_view kind_name(AuthzError::Kind kind) noexcept;
std::string_view kind_name(IdentityError::Kind kind) noexcept;

}  // namespace kz::identity

// The fmt form of each error is its display text.
template <>
struct fmt::formatter<kz::identity::ContextError> : fmt::formatter<std::string_view> {
  auto format(const kz::identity::ContextError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
template <>
struct fmt::formatter<kz::identity::AuthzError> : fmt::formatter<std::string_view> {
  auto format(const kz::identity::AuthzError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
template <>
struct fmt::formatter<kz::identity::IdentityError> : fmt::formatter<std::string_view> {
  auto format(const kz::identity::IdentityError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
