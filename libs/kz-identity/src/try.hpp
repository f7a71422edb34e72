// Early return for std::expected chains inside this library.
#pragma once

#define KZ_ID_CONCAT_(a, b) a##b
#define KZ_ID_CONCAT(a, b) KZ_ID_CONCAT_(a, b)

// Assigns the value of `expr` to `lhs`, or returns its error unchanged.
#define KZ_TRY_ASSIGN(lhs, expr) KZ_TRY_ASSIGN_(KZ_ID_CONCAT(kz_try_, __LINE__), lhs, expr)
#define KZ_TRY_ASSIGN_(tmp, lhs, expr)                          \
  auto tmp = (expr);                                            \
  if (!tmp) return std::unexpected(std::move(tmp).error());     \
  lhs = std::move(*tmp)

// Evaluates `expr` (an expected<void, E>) and returns its error if any.
#define KZ_TRY(expr) KZ_TRY_(KZ_ID_CONCAT(kz_try_, __LINE__), expr)
#define KZ_TRY_(tmp, expr)                                      \
  auto tmp = (expr);                                            \
  if (!tmp) return std::unexpected(std::move(tmp).error())
