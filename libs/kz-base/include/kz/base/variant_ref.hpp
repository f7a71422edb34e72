// The alternative a caller has already checked for, without std::get's
// exception: asking for another one is a programming error and stops the
// process, so no exception ever leaves a library through an accessor.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace kz::base {

[[noreturn]] inline void wrong_alternative() noexcept {
  std::fputs("variant accessed as an alternative it does not hold\n", stderr);
  std::abort();
}

template <typename T, typename Variant>
decltype(auto) variant_ref(Variant& v) noexcept {
  auto* p = std::get_if<T>(&v);
  if (p == nullptr) wrong_alternative();
  return *p;
}

template <std::size_t I, typename Variant>
decltype(auto) variant_ref(Variant& v) noexcept {
  auto* p = std::get_if<I>(&v);
  if (p == nullptr) wrong_alternative();
  return *p;
}

}  // namespace kz::base
