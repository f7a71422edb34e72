// Early return for std::expected chains.
//
//   KZ_TRY_ASSIGN(auto key, parse_key(text));   // key is the value, or the error is returned
//   KZ_TRY_ASSIGN(out.size, take_unsigned(m, 4));
//   KZ_TRY(check_header(bytes));               // expected<void, E>
//
// The error is returned unchanged, so the function's error type must be
// constructible from it; wrap the expression to map between error types.
#pragma once

#include <expected>
#include <utility>

#define KZ_TRY_CONCAT_(a, b) a##b
#define KZ_TRY_CONCAT(a, b) KZ_TRY_CONCAT_(a, b)

// Assigns the value of `expr` to `lhs`, or returns its error.
#define KZ_TRY_ASSIGN(lhs, expr) KZ_TRY_ASSIGN_(KZ_TRY_CONCAT(kz_try_, __LINE__), lhs, expr)
#define KZ_TRY_ASSIGN_(tmp, lhs, expr)                      \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Evaluates `expr` (an expected<void, E>) and returns its error if any.
#define KZ_TRY(expr) KZ_TRY_(KZ_TRY_CONCAT(kz_try_, __LINE__), expr)
#define KZ_TRY_(tmp, expr) \
  auto tmp = (expr);       \
  if (!tmp) return std::unexpected(std::move(tmp).error())
