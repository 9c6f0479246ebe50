#pragma once
// Blocking work (name resolution, file reads) off the worker threads.
//
//   auto addrs = co_await rt::spawn_blocking([host] { return resolve(host); });
//
// `f` runs on the runtime's blocking pool; the awaiting task resumes on its
// own executor with the result, or the exception `f` threw. Cancelling the wait
// (abort, timeout) stops waiting at once; `f` itself runs to its end and its
// result is dropped. Bound every such wait with a time limit when `f` talks to
// a peer.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/detail/wait.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace rt {

namespace detail {

template <typename R>
using BlockingOutcome = std::variant<Stored<R>, std::exception_ptr>;

template <typename R>
Task<R> await_blocking(oneshot::Receiver<BlockingOutcome<R>> rx) {
  auto r = co_await rx.recv();
  // Closed: the pool dropped the job because the runtime is shutting down.
  if (!r) throw_cancelled();
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
}

}  // namespace detail

// Note for g++ 12: a lambda with captures written as a temporary inside a
// co_await expression is destroyed twice by that compiler. Name it first:
//   auto job = [path] { return read_file(path); };
//   auto text = co_await rt::spawn_blocking(std::move(job));
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto [tx, rx] = oneshot::channel<Outcome>();
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("rt: spawn_blocking outside a runtime");
  bool queued = runtime->submit_blocking([tx = std::move(tx), f = std::move(f)]() mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        (void)tx.send(Outcome(std::in_place_index<0>));
      } else {
        (void)tx.send(Outcome(std::in_place_index<0>, f()));
      }
      return;
    } catch (...) {
      error = std::current_exception();
    }
    // Sent after the handler has ended: the awaiting task then holds the
    // exception alone, and it goes when that task is done with it, not
    // when this thread leaves a catch block.
    (void)tx.send(Outcome(std::in_place_index<1>, std::move(error)));
  });
  if (!queued) detail::throw_cancelled();
  return detail::await_blocking<R>(std::move(rx));
}

}  // namespace rt
