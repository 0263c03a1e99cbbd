#pragma once
// One-line propagation of std::expected errors, in the manner of
// ARROW_ASSIGN_OR_RAISE. The error converts to the caller's error type
// through that type's converting constructor.
#include <expected>
#include <utility>

#define KESTRUM_CONCAT_INNER(a, b) a##b
#define KESTRUM_CONCAT(a, b) KESTRUM_CONCAT_INNER(a, b)

#define KESTRUM_TRY_IMPL(tmp, lhs, expr)                      \
  auto tmp = (expr);                                          \
  if (!tmp.has_value()) [[unlikely]]                          \
    return std::unexpected(std::move(tmp).error());           \
  lhs = std::move(*tmp)

// KESTRUM_TRY(auto x, f()): declares x from f()'s value or returns its error.
#define KESTRUM_TRY(lhs, expr) KESTRUM_TRY_IMPL(KESTRUM_CONCAT(kestrum_try_, __COUNTER__), lhs, expr)

#define KESTRUM_CHECK_IMPL(tmp, expr)                         \
  do {                                                        \
    auto tmp = (expr);                                        \
    if (!tmp.has_value()) [[unlikely]]                        \
      return std::unexpected(std::move(tmp).error());         \
  } while (false)

// KESTRUM_CHECK(f()): for std::expected<void, E>.
#define KESTRUM_CHECK(expr) KESTRUM_CHECK_IMPL(KESTRUM_CONCAT(kestrum_check_, __COUNTER__), expr)
