#pragma once
// A thread's connection attempts to the collector, spaced by a delay that
// grows by 10 s per failure up to 300 s, so a missing collector costs a
// worker thread at most one bounded attempt per delay period.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <variant>

#include "ipc_spsc/client.hpp"
#include "ipc_spsc/domain_socket.hpp"
#include "metrics_collector/ipc/sender.hpp"

namespace metrics_collector::helper::attempt {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDelayStep{10};
inline constexpr std::chrono::seconds kMaxDelay{300};
// Covers connecting, the handshake and mapping the ring.
inline constexpr std::chrono::seconds kOpenTimeLimit{5};

struct NotDue {};
struct Opened {
  ipc::sender::Sender sender;
  std::uint64_t attempt;
};
struct Failed {
  ipc_spsc::client::Error error;
  std::uint64_t attempt;
};
using Outcome = std::variant<NotDue, Opened, Failed>;

class Attempt {
 public:
  explicit Attempt(Clock::time_point now) noexcept : last_(now) {}

  // Whether the delay since the last attempt has passed.
  bool due(Clock::time_point now) const noexcept {
    return std::max(now - last_, Clock::duration::zero()) >= delay_;
  }
  // Opens a Sender if the attempt is due.
  Outcome try_run(Clock::time_point now, const ipc_spsc::domain_socket::UnixAddress& address);

  // The connection of the last successful attempt turned out unusable:
  // count that attempt as failed, so the next one waits out the delay.
  void back_off() noexcept { delay_ = grown_delay_; }

  std::uint64_t counter() const noexcept { return counter_; }
  Clock::duration delay() const noexcept { return delay_; }

 private:
  std::uint64_t counter_ = 1;
  Clock::duration delay_{0};
  Clock::duration grown_delay_{0};
  Clock::time_point last_;
};

}  // namespace metrics_collector::helper::attempt
