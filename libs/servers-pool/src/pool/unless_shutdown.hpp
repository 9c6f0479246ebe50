#pragma once
// The pool manager's waits on its cluster back end (a primary search, a
// rebuild, a reload's new back end) have no limit of their own: discovery
// waits for an answer from the cluster, a Patroni search for a primary.
// Each is raced against the shutdown watch, so that a cluster that does not
// answer never keeps the pooler from stopping.
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/error.hpp"
#include "rt/error.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "servers_pool/pool/pool_manager.hpp"

namespace servers_pool::pool {

// `work`'s result, or none when the shutdown watch fires (or loses its
// sender) first, or when `work` is cancelled (the runtime stopping). On
// shutdown `work` is aborted and joined before this returns, since it may
// refer to the caller's state; the shutdown stays unseen for the next wait
// on the watch. When `work` throws, so does this, as if the caller had run
// it itself: a failure must not pass for a shutdown.
template <typename T>
rt::Task<std::optional<T>> unless_shutdown(rt::Task<T> work, ShutdownReceiver& shutdown) {
  auto task = rt::spawn(std::move(work));
  auto first = co_await rt::select(rt::joined(task), rt::changed(shutdown));
  if (first.index() == 0) {
    auto& joined = std::get<0>(first);
    if (joined) co_return std::move(*joined);
    if (joined.error().kind == rt::JoinErrorKind::Panicked) {
      throw std::runtime_error(base::chain_form(joined.error()));
    }
    co_return std::nullopt;
  }
  shutdown.mark_changed();
  task.abort();
  (void)co_await task.join();
  co_return std::nullopt;
}

}  // namespace servers_pool::pool
