// A failure that ends an engagement: a code the user can read out, a technical
// message for the log and a kind that picks the user's message; the
// classifiers that turn a failed support-ID request into one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kz/net/net_error.hpp"

namespace kovra_wz {

enum class ErrorKind : std::uint8_t { Clock = 0, Network = 1, Unavailable = 2, Error = 3 };

std::string_view reason_name(ErrorKind kind) noexcept;
std::string_view user_message(ErrorKind kind) noexcept;

struct AppError {
  std::string code;
  std::string message;
  ErrorKind kind = ErrorKind::Error;

  AppError(ErrorKind k, std::string c, std::string m) : code(std::move(c)), message(std::move(m)), kind(k) {}
  friend bool operator==(const AppError&, const AppError&) = default;
};

AppError init_error(std::string message);
AppError contract_error(std::string message);

// WZ-CLOCK when the local clock is more than 300 s ahead of or 60 s behind the
// IMF-fixdate in `date`; nothing when it agrees or the text is not that form.
std::optional<AppError> describe_clock_skew(std::string_view date, std::uint64_t local_unix);
AppError classify_http_status(std::uint16_t status);
AppError classify_request_error(const kz::net::RequestError& error);

// "YYYY-MM-DDTHH:MM:SS...Z" to Unix seconds; none for a bad form or a time before 1970.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
std::uint64_t unix_now();

// Proleptic Gregorian days since 1970-01-01 (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

}  // namespace kovra_wz
