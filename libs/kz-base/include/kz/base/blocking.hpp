// Runs a blocking call on the run's blocking pool and awaits its result from
// a coroutine, so no io_context thread ever blocks.
//
//   auto start = [media] { return media->start_frame_source(); };
//   auto source = co_await kz::base::run_blocking(pool, std::move(start));
//
// Pass a named callable, not a lambda written in the co_await expression:
// g++ 12 may destroy such a temporary twice.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kz::base {

namespace detail {
// Plain coroutine functions, not capturing lambdas, and no temporaries in
// the co_await expressions below: g++ 12 destroys some of those twice.
template <typename F>
boost::asio::awaitable<void> call_void(F call) {
  call();
  co_return;
}
template <typename F, typename R>
boost::asio::awaitable<std::optional<R>> call_wrapped(F call) {
  co_return call();
}
}  // namespace detail

// `call` runs on a thread of `pool`; the coroutine resumes on its own
// executor. What `call` throws is rethrown in the coroutine.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F call) {
  if constexpr (std::is_void_v<R>) {
    auto done = boost::asio::co_spawn(pool, detail::call_void(std::move(call)), boost::asio::use_awaitable);
    co_await std::move(done);
  } else {
    // Wrapped, so results that cannot be default-made pass as well.
    auto done = boost::asio::co_spawn(pool, detail::call_wrapped<F, R>(std::move(call)), boost::asio::use_awaitable);
    auto out = co_await std::move(done);
    co_return std::move(*out);
  }
}

}  // namespace kz::base
