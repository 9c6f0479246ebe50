/*
 * Runs one connection attempt at a time and keeps the delay before the next, booking a failure
 * before it connects and taking it back on success.
 */
#include "metrics_collector/helper/attempt.hpp"

#include <algorithm>
#include <limits>

namespace metrics_collector::helper::attempt {

Outcome Attempt::try_run(Clock::time_point now, const ipc_spsc::domain_socket::UnixAddress& address) {
  if (!due(now)) return NotDue{};

  // Stays set after a success so that back_off can restore it: with delay_ at 20 s it becomes 30
  // s.
  grown_delay_ = std::min<Clock::duration>(delay_ + kDelayStep, kMaxDelay);
  delay_ = grown_delay_;
  last_ = now;
  const std::uint64_t number = counter_;
  if (counter_ != std::numeric_limits<std::uint64_t>::max()) ++counter_;

  auto sender = ipc::sender::Sender::open(address, now + kOpenTimeLimit);
  if (!sender) return Failed{std::move(sender.error()), number};
  delay_ = Clock::duration::zero();
  return Opened{std::move(*sender), number};
}

}  // namespace metrics_collector::helper::attempt
