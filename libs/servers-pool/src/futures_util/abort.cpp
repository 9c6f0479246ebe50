/*
 * Pairs a handle with a receiver over one shared abort state.
 */
#include "servers_pool/futures_util/abort.hpp"

namespace servers_pool::futures_util::abort {

std::pair<AbortHandle, AbortReceiver> AbortHandle::create() {
  auto state = std::make_shared<detail::AbortState>();
  return {AbortHandle(state), AbortReceiver(state)};
}

void AbortHandle::abort() const {
  if (!state_) return;
  rt::AbortHandle task;
  {
    std::lock_guard lock(state_->mu);
    state_->aborted = true;
    // Copied out so that the abort below runs without the lock held.
    task = state_->task;
  }
  task.abort();
}

}  // namespace servers_pool::futures_util::abort
